// Drives a CongestionControl from the patched ngtcp2's controller table.
// The library already makes its calls in the interface's order (see
// congestion.h); the adapter converts the types, keeps the clock off 0,
// hands the controller RTT statistics read live from the connection, and
// checks for the extended event once, at installation.
#pragma once

#include "core/common/quic/congestion.h"
#include "core/common/quic/quic.h"

#include <memory>

namespace veltrane::quic {

// The table for cc; it owns cc. Its RTT statistics read 0 until the table
// is installed on a connection (InstallCongestionControl does that).
std::shared_ptr<const ngtcp2_cc_table> MakeCongestionTable(std::unique_ptr<CongestionControl> cc);

// Replaces conn's controller by cc at once (posted to the connection's
// executor when called from elsewhere); cc gets its RTT statistics before
// any other call. done, if given, runs there after the swap.
void InstallCongestionControl(Connection& conn, std::unique_ptr<CongestionControl> cc,
                              std::function<void()> done = nullptr);

// The controller behind a table made by MakeCongestionTable (for tests and
// metrics, on the connection's executor only).
CongestionControl* ControllerOf(const ngtcp2_cc_table& table);

}  // namespace veltrane::quic
