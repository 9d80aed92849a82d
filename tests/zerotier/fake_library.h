// A fake ZeroTier client library for tests and benchmarks, defined from the
// operations the outbound relies on (never from a real node or protocol).
// Its wire transport carries messages of our own over one UDP socket that
// it opens through the outbound's dialer to a fake peer
// (tests/zerotier/fake_peer.py), one message per datagram, its first byte
// the kind:
//   node -> peer  'H' <10 hex node> ' ' <16 hex network>   join
//                 'R' <16 hex network>                      refresh
//   both ways     'F' <2-byte EtherType> <payload>          an Ethernet frame's payload
//   peer -> node  'C' <name> ' ' <mtu> ' ' <a/n,...> [' ' <dns ip[:port],...>]   configuration
//                 'S' <ok|requesting|denied|notfound|auth|left> [' ' <login URL>]  network status
//                 'X'                                       identity collision
// Identities are "id:<10 hex>:<secret>"; planets the text "planet:<hex id>".
#pragma once

#include "core/component/zerotier/zerotier.h"

#include <atomic>
#include <mutex>

namespace veltrane::testing::zerotier {

namespace zt = veltrane::zerotier;

class FakeLibrary final : public zt::Library {
 public:
  explicit FakeLibrary(netip::AddrPort peer) : peer_(peer) {}
  Result<zt::Identity> ParseIdentity(std::string_view text) override;
  Error ValidateIdentity(const zt::Identity& id) override;
  Result<zt::Planet> ParsePlanet(std::span<const uint8_t> bytes) override;
  Result<zt::WireTransportPtr> NewWireTransport(const zt::WireTransportConfig& c) override;
  Result<zt::NodePtr> NewNode(zt::NodeSettings s) override;
  zt::IPLinkPtr NewIPLink(uint64_t networkID, zt::NodePtr sender, zt::Clock clock) override;
  Result<std::string> LoginAddress(const zt::AuthInfo& a) override;
  Error RetireIdentity(zt::StateFS& state) override;

  int Nodes() const { return nodes_.load(); }

 private:
  netip::AddrPort peer_;
  std::atomic<int> nodes_{0};
};

}  // namespace veltrane::testing::zerotier
