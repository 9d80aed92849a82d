// The general settings in force. They live in their components as
// process-wide values: UpdateGeneral writes a General record into them and
// GetGeneral reads them back into a new one (the control API's
// configuration read). The settings no component of this build owns (the
// geodata update schedule, the last TUN record) are held here.
#pragma once

#include "core/config/config.h"

#include <functional>

namespace veltrane::config {

// Writes the settings in their fixed order; with logLines, "Use tcp
// concurrent" and "Use routing mark: 0x..." are logged.
void UpdateGeneral(const General& g, bool logLines);

// A snapshot of the settings in force, the port fields from the running
// listeners. Safe to call from any thread.
General GetGeneral();

// Puts g in force and returns the step that brings back what was in force
// before (both without log lines).
std::function<void()> TemporaryUpdateGeneral(const General& g);

// The geodata update schedule, written by the apply's updater step.
void SetGeoAutoUpdate(bool on, int64_t intervalHours);

// The TUN settings last handed to the apply (enable cleared when the device
// did not start).
void SetTunInForce(const Tun& t);
Tun TunInForce();

}  // namespace veltrane::config
