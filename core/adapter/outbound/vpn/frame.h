// What the outbounds that carry connections as IP packets into a
// user-space stack share (WireGuard now; OpenVPN and ZeroTier build on the
// same): their ip-stack key, a resolver whose name servers are reached
// through the outbound itself, and dialing, datagram sockets and name
// resolution on the live stack.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/yaml/value.h"
#include "core/component/dialer/dialer.h"
#include "core/component/ipstack/ipstack.h"
#include "core/dns/client.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::resolver {
class Resolver;
}

namespace veltrane::adapter::outbound::vpn {

// The ip-stack record (mode, congestion-controller), normalised and
// validated; a missing key is mode "auto".
Result<ipstack::IPStackOption> DecodeIPStack(const yaml::Value& raw);

// The name-server list parser of the DNS section (the same rules), which
// the configuration layer installs at start-up. Without one, a dns list
// fails with "dns servers cannot be parsed in this build".
using NameServerParser = std::function<Result<std::vector<dns::NameServer>>(const std::vector<std::string>&)>;
void SetNameServerParser(NameServerParser parser);

// A resolver over servers whose queries go through adapter (held weakly:
// the adapter holds the resolver), answering IPv6 look-ups only with ipv6.
// The parser's error is returned unchanged.
Result<std::shared_ptr<resolver::Resolver>> NewTunnelResolver(const std::vector<std::string>& servers,
                                                              std::weak_ptr<ProxyAdapter> adapter, bool ipv6);

// The net dialer that dials every address a dialer tries inside stack.
dialer::NetDialerPtr NewStackNetDialer(ipstack::ipStackPtr stack);

// The frame's operations for an outbound whose start step has run and
// whose stack is live. tunnelResolver may be null (the main resolver then
// serves).
struct Frame {
  const Base* base = nullptr;
  ipstack::ipStackPtr stack;
  std::shared_ptr<resolver::Resolver> tunnelResolver;

  // By name through a dialer on the stack when the request has no IP or a
  // tunnel resolver is set, else straight to the IP; "conn is nil".
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) const;
  // An unconnected UDP socket on the stack; "packetConn is nil".
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacket(Context::Ptr ctx, ProxyAdapterPtr self) const;
};

// Resolves the request's host name (through tunnelResolver, else the main
// resolver) unless it has an IP and there is no tunnel resolver: "can't
// resolve ip: %w".
asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata, constant::DNSPrefer prefer,
                                  std::shared_ptr<resolver::Resolver> tunnelResolver);

}  // namespace veltrane::adapter::outbound::vpn
