// The global TUN listener of the configuration in force.
#pragma once

#include "core/config/tun.h"

#include <memory>

namespace veltrane::constant {
class Tunnel;
}
namespace veltrane::listener::sing_tun {
struct Options;
}

namespace veltrane::config {

// The TUN listener's settings from a checked record.
listener::sing_tun::Options ListenerOptions(const Tun& t);

// The re-creation step of the global TUN: sorts the record; an unchanged
// one keeps the running listener (OnReload), a changed one closes it and
// starts the new one. A failed start is logged and leaves the record in
// force with enable off, so the same record is tried again next time.
void ReCreateTun(Tun t, std::shared_ptr<constant::Tunnel> tunnel);
// Closes the global TUN listener (shutdown).
void CloseTun();

}  // namespace veltrane::config
