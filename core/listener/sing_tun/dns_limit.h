// How many hijacked UDP queries are answered at once. Each flow (the
// client's end and the address it asked) has a cap of its own, so one
// client's flood takes no other client's turn; a cap over all flows bounds
// the memory whatever the number of flows. A query beyond either is dropped,
// as a full link would drop it: the client asks again.
#pragma once

#include "core/common/netip/netip.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

namespace veltrane::listener::sing_tun {

class DnsRelayLimit {
 public:
  DnsRelayLimit(int perFlow, int total) : perFlow_(perFlow), total_(total) {}

  // Takes a turn for one query of the flow; false when the flow or all are at their cap.
  bool Acquire(const netip::AddrPort& src, const netip::AddrPort& dst) {
    std::lock_guard l(mu_);
    if (inFlight_ >= total_) return false;
    int& n = flows_[KeyOf(src, dst)];
    if (n >= perFlow_) return false;
    ++n;
    ++inFlight_;
    return true;
  }
  // Gives back a turn Acquire gave.
  void Release(const netip::AddrPort& src, const netip::AddrPort& dst) {
    std::lock_guard l(mu_);
    auto it = flows_.find(KeyOf(src, dst));
    if (it == flows_.end()) return;
    --inFlight_;
    if (--it->second == 0) flows_.erase(it);
  }
  int InFlight() {
    std::lock_guard l(mu_);
    return inFlight_;
  }

 private:
  using Key = std::tuple<std::array<uint8_t, 16>, uint16_t, std::array<uint8_t, 16>, uint16_t>;
  static Key KeyOf(const netip::AddrPort& src, const netip::AddrPort& dst) {
    return {src.addr.As16(), src.port, dst.addr.As16(), dst.port};
  }
  const int perFlow_, total_;
  std::mutex mu_;
  std::map<Key, int> flows_;  // only flows with a query in flight
  int inFlight_ = 0;
};

}  // namespace veltrane::listener::sing_tun
