// The reserved bytes of the bind: three bytes written into bytes 1 to 3 of
// every outgoing message (the endpoint's own, else the default) and
// cleared in every received one before the device sees it. Sends read the
// table while an endpoint refresh writes it.
#pragma once

#include "core/common/netip/netip.h"

#include <array>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <span>

namespace veltrane::transport::wireguard {

class ReservedBytes {
 public:
  using Bytes = std::array<uint8_t, 3>;

  // enabled false (AmneziaWG) leaves datagrams as they are.
  ReservedBytes(Bytes defaults, bool enabled) : defaults_(defaults), enabled_(enabled) {}

  void Set(const netip::AddrPort& endpoint, Bytes b) {
    std::unique_lock lk(mu_);
    table_[Key(endpoint)] = b;
  }
  // A fresh, empty table (each start of the tunnel).
  void Reset() {
    std::unique_lock lk(mu_);
    table_.clear();
  }

  void Apply(std::span<uint8_t> d, const netip::AddrPort& endpoint) const {
    if (!enabled_ || d.size() <= 3) return;
    Bytes b = defaults_;
    {
      std::shared_lock lk(mu_);
      if (auto it = table_.find(Key(endpoint)); it != table_.end()) b = it->second;
    }
    d[1] = b[0];
    d[2] = b[1];
    d[3] = b[2];
  }
  void Clear(std::span<uint8_t> d) const {
    if (!enabled_ || d.size() <= 3) return;
    d[1] = d[2] = d[3] = 0;
  }

 private:
  // IPv4-mapped and plain IPv4 are one endpoint.
  static std::pair<netip::IPAddr, uint16_t> Key(const netip::AddrPort& a) { return {a.addr.Unmap(), a.port}; }

  Bytes defaults_;
  bool enabled_;
  mutable std::shared_mutex mu_;
  std::map<std::pair<netip::IPAddr, uint16_t>, Bytes> table_;
};

}  // namespace veltrane::transport::wireguard
