// The hooks the EasyTier host calls for the node's underlay networking:
// every connection, datagram socket, listener and name look-up goes through
// the outbound's dialer and the engine's resolvers, never straight to the
// system. The argument records are ours; the host fills them.
#pragma once

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/net/address.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/netip/netip.h"
#include "core/constant/adapters.h"
#include "core/common/contextutils/context.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::easytier {

// IP-version codes of a socket context.
inline constexpr int kSocketIPv4 = 0;
inline constexpr int kSocketIPv6 = 1;
inline constexpr int kSocketEither = 2;
// Purpose codes the hooks read.
inline constexpr int kConnectFakeTCP = 1;

struct SocketContext {
  int ipVersion = kSocketEither;
  std::optional<uint32_t> mark;     // never applied: the dialer has its own
  std::optional<std::string> netns;  // refused by ListenTCP
};

// A local or remote address; Addr unset means a port only.
struct TCPBindOptions {
  SocketContext socket;
  std::optional<netip::AddrPort> local;
  std::optional<bool> addrReuse;
  bool portReuse = false;
  bool ipv6Only = false;
  std::optional<std::string> bindDevice;  // never applied
};

struct TCPConnectOptions {
  std::optional<netip::AddrPort> remote;
  TCPBindOptions bind;
  int purpose = 0;
};

struct TCPListenOptions {
  TCPBindOptions bind;
  int purpose = 0;  // 0 to 6; 0 and 2 are reachable from outside
};

struct UDPBindOptions {
  SocketContext socket;
  std::optional<netip::AddrPort> local;
  bool ipv6Only = false;
  std::string bindDevice;  // ignored, as are the reuse flags and the purpose
  bool addrReuse = false;
  bool portReuse = false;
  int purpose = 0;
};

// IP-version codes of a look-up.
inline constexpr int kLookupIPv4 = 4;
inline constexpr int kLookupIPv6 = 6;

struct DNSQuery {
  std::string host;
  int ipVersion = 0;
};

struct SRVRecord {
  std::string target;  // as in the record, with its final dot
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  friend bool operator==(const SRVRecord&, const SRVRecord&) = default;
};

std::string tcpNetwork(const TCPBindOptions& o);
struct UDPBindTarget {
  std::string network;
  std::string address;
};
UDPBindTarget udpBind(const UDPBindOptions& o);
bool externalTCPListen(int purpose);

class SocketFactory {
 public:
  explicit SocketFactory(std::shared_ptr<constant::Dialer> d) : Dialer(std::move(d)) {}
  asio::awaitable<Result<net::ConnPtr>> ConnectTCP(Context::Ptr ctx, TCPConnectOptions o) const;
  asio::awaitable<Result<net::PacketConnPtr>> BindUDP(Context::Ptr ctx, UDPBindOptions o) const;
  asio::awaitable<Result<net::ListenerPtr>> ListenTCP(Context::Ptr ctx, TCPListenOptions o) const;

  std::shared_ptr<constant::Dialer> Dialer;
};

class DNSResolver {
 public:
  asio::awaitable<Result<std::vector<netip::IPAddr>>> LookupIP(Context::Ptr ctx, DNSQuery q) const;
  asio::awaitable<Result<std::string>> LookupTXT(Context::Ptr ctx, DNSQuery q) const;
  asio::awaitable<Result<std::vector<SRVRecord>>> LookupSRV(Context::Ptr ctx, DNSQuery q) const;
};

class ConnectorEnvironment {
 public:
  explicit ConnectorEnvironment(std::shared_ptr<constant::Dialer> d) : Dialer(std::move(d)) {}
  asio::awaitable<Result<net::Address>> LocalAddrForRemote(Context::Ptr ctx, std::optional<netip::AddrPort> remote,
                                                           SocketContext socket) const;

  std::shared_ptr<constant::Dialer> Dialer;
};

// The DNS reply for name and type from the proxy-server resolver (the
// system resolver when that is unusable).
asio::awaitable<Result<dnsmsg::Msg>> exchangeDNS(Context::Ptr ctx, std::string name, uint16_t type);

}  // namespace veltrane::easytier
