// The listener handler: the one road from the protocol servers (and the
// TUN listener) into the tunnel. A server ends up with a stream and its
// destination, or a datagram session; the handler builds the connection
// record with the listener's type, additions and the client's user, and
// unwraps the reserved destinations by which a client asks for a
// multiplexed session or for datagrams carried on a stream.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/buf/buf.h"
#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/constant/enums.h"
#include "core/constant/tunnel.h"
#include "core/listener/config/config.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::listener::sing {

// The reserved destinations, the same texts the clients use.
extern const std::string_view kMuxDestination;         // a stream-multiplexer session
extern const std::string_view kVmessMuxDestination;    // a Mux.Cool session (VMess, VLESS)
extern const std::string_view kUoTLegacyDestination;   // UDP over TCP, version 1
extern const std::string_view kUoTDestination;         // UDP over TCP, version 2
extern const std::string_view kPacketAddrDestination;  // datagrams that carry their address

// What a protocol service knows of a stream or a datagram session: the
// protocol's name, the client and the destination (an IP or a name, and a
// port).
struct SessionMetadata {
  std::string Protocol;
  net::Address Source;
  net::Address Destination;
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::kInner;
  adapter::inbound::Additions Additions;
  std::chrono::nanoseconds UDPTimeout{0};  // read by nothing
  config::MuxOption MuxOption;
};

// Context values the handler reads.
Context::Ptr WithAdditions(const Context::Ptr& ctx, adapter::inbound::Additions additions);
Context::Ptr WithInAddr(const Context::Ptr& ctx, net::Address addr);
// The user a multi-user service (or the listener) authenticated.
Context::Ptr WithUser(const Context::Ptr& ctx, std::string user);

// Protocol = the printed inbound type; the destination from Host, else the
// IP's text, else "<nil>" (a text that is an IP becomes an IP).
SessionMetadata ConvertMetadata(const constant::Metadata& m);
// Source and destination only.
SessionMetadata UpstreamMetadata(const SessionMetadata& m);
// The errors that end a datagram session normally: time-outs, closed or
// reset connections, end of stream, cancellation.
bool ShouldIgnorePacketError(const Error& err);
// True for the four stream destinations (not the packet-address one).
bool IsSpecialFqdn(std::string_view name);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  // Fails with "TCP Brutal is only supported on Linux" when Brutal is
  // enabled: this kernel has no brutal module.
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig cfg);

  const ListenerConfig& Config() const { return cfg_; }
  constant::Type Type() const { return cfg_.Type; }
  // The random id of this handler (shared by its type mutations).
  const std::array<uint8_t, 16>& HandlerID() const { return *id_; }

  // A stream to md.Destination, served in the calling task until the
  // tunnel is done with it. Reserved names go to ParseSpecialFqdn.
  asio::awaitable<Error> NewConnection(Context::Ptr ctx, net::ConnPtr conn, SessionMetadata md);
  // A datagram session: every datagram to its own destination, replies
  // written back on pc (from any task; pc must take concurrent writes).
  // The whole session is one NAT entry of its own. Runs until a read
  // fails; closes pc.
  asio::awaitable<Error> NewPacketConnection(Context::Ptr ctx, net::PacketConnPtr pc, SessionMetadata md);
  // One datagram of a session whose NAT the caller keeps (TUN): key is the
  // client's address, init gives the reply writer.
  void NewPacket(const Context::Ptr& ctx, netip::AddrPort key, buf::Buffer payload, const SessionMetadata& md,
                 const std::function<net::PacketConnPtr()>& init);
  // An error of a protocol service, logged at warning level.
  void NewError(const Context::Ptr& ctx, const Error& err) const;
  // A stream whose target came in SOCKS form from one of the engine's own
  // servers; additions are applied after the listener's. A reserved-name
  // path that fails closes conn (nothing logged).
  asio::awaitable<void> HandleSocket(adapter::inbound::SocksAddr target, net::ConnPtr conn,
                                     adapter::inbound::Additions additions = {});
  // HandleSocket in a task of its own on conn's executor, for servers that
  // answer a stream's request at once; user, when not empty, names the
  // connection's user.
  void SpawnSocket(adapter::inbound::SocksAddr target, net::ConnPtr conn, std::string user);
  // Serves a stream to one of the four stream destinations; "not special
  // fqdn" for any other.
  asio::awaitable<Error> ParseSpecialFqdn(Context::Ptr ctx, net::ConnPtr conn, SessionMetadata md);
  // A copy with another inbound type; the id and the multiplexer stay.
  std::shared_ptr<ListenerHandler> TypeMutation(constant::Type type) const;

  struct Mux;

 private:
  ListenerConfig cfg_;
  std::shared_ptr<const std::array<uint8_t, 16>> id_;
  std::shared_ptr<const Mux> mux_;
  void handlePacket(const Context::Ptr& ctx, std::shared_ptr<constant::UDPPacket> pkt, const net::Address& source,
                    const net::Address& destination, const net::Address& inAddr) const;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

}  // namespace veltrane::listener::sing
