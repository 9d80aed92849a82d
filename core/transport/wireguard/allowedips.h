// The allowed-IPs table of a device: prefixes to peers, the longest match
// wins, a prefix belongs to one peer at a time (setting it again moves it).
#pragma once

#include "core/common/netip/netip.h"

#include <memory>
#include <vector>

namespace veltrane::transport::wireguard {

template <typename Peer>
class AllowedIPs {
 public:
  void Insert(const netip::Prefix& p, const std::shared_ptr<Peer>& peer) {
    const netip::Prefix m = p.Masked();
    for (auto& e : entries_)
      if (e.prefix == m) {
        e.peer = peer;
        return;
      }
    // Longer prefixes first, so the first match is the longest.
    auto at = entries_.begin();
    while (at != entries_.end() && at->prefix.Bits() >= m.Bits()) ++at;
    entries_.insert(at, Entry{m, peer});
  }
  void RemoveByPeer(const Peer* peer) {
    std::erase_if(entries_, [peer](const Entry& e) { return e.peer.get() == peer; });
  }
  std::shared_ptr<Peer> Lookup(const netip::IPAddr& a) const {
    for (const auto& e : entries_)
      if (e.prefix.Contains(a)) return e.peer;
    return nullptr;
  }
  std::vector<netip::Prefix> EntriesForPeer(const Peer* peer) const {
    std::vector<netip::Prefix> out;
    for (const auto& e : entries_)
      if (e.peer.get() == peer) out.push_back(e.prefix);
    return out;
  }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    netip::Prefix prefix;
    std::shared_ptr<Peer> peer;
  };
  std::vector<Entry> entries_;
};

}  // namespace veltrane::transport::wireguard
