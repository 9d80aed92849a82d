// The dialer: every socket the engine originates. It resolves the host,
// picks the order of attempts (one after another, all at once, or a race of
// IPv4 against IPv6), binds the socket to an interface, applies keep-alive,
// multipath TCP, fast open and the routing mark, and prepares listening
// sockets with the same binding.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/component/keepalive/keepalive.h"
#include "core/constant/adapters.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::resolver {
class Resolver;
}  // namespace veltrane::resolver

namespace veltrane::dialer {

// "invalided network stack"
extern const Error ErrorInvalidedNetworkStack;
// "no ip address"
extern const Error ErrorNoIpAddress;

using IPList = std::vector<netip::IPAddr>;

// Name lookups as a dial needs them. The resolver facade supplies the
// process-wide one (hosts, literals, the configured resolver, the system
// resolver); a dial's own resolver replaces it for the lookups.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual asio::awaitable<Result<IPList>> LookupIP(Context::Ptr ctx, std::string host) = 0;
  virtual asio::awaitable<Result<IPList>> LookupIPv4(Context::Ptr ctx, std::string host) = 0;
  virtual asio::awaitable<Result<IPList>> LookupIPv6(Context::Ptr ctx, std::string host) = 0;
  // IP4P conversion of a destination; unchanged unless the facade converts.
  virtual std::pair<netip::IPAddr, std::string> LookupIP4P(netip::IPAddr ip, std::string port) {
    return {std::move(ip), std::move(port)};
  }
};
using HostResolverPtr = std::shared_ptr<HostResolver>;

// The lookups of dials that name no resolver: the resolver facade with the
// proxy-server resolver. Tests put their own in place.
extern atomic::TypedValue<HostResolverPtr> GlobalHostResolver;

// Opens a connection to an "ip:port" address.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                           std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// A plain function used as a NetDialer.
class NetDialerFunc : public NetDialer {
 public:
  using Fn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string, std::string)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override {
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  Fn fn_;
};

// A socket hook: the network the socket is made for ("tcp4", "udp6", ...),
// the address it is about to use (the remote one for a dial, the local one
// for a listen) and its descriptor. An error ends the dial or listen.
using ControlFunc = std::function<Error(std::string_view network, std::string_view address, int fd)>;

// The system dialer's settings. Given as a dial's NetDialer, the dialer goes
// on with a copy of them instead of handing the dial over.
class SystemDialer : public NetDialer {
 public:
  net::Address LocalAddr;  // the source to bind, none by default
  keepalive::KeepAliveSettings KeepAlive;
  bool MPTCP = false;                // ask for multipath TCP, falling back to TCP
  std::vector<ControlFunc> Controls;  // run in order on each new socket

  // Dials "ip:port" ("tcp", "tcp4", "tcp6", "udp", "udp4", "udp6") on the
  // caller's executor: a net::TcpConn, or a connected UDP connection.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override;
};

// The system's listen settings.
class ListenConfig {
 public:
  std::vector<ControlFunc> Controls;

  // "udp", "udp4" or "udp6" on "host:port" (an IP literal or empty host).
  Result<net::PacketConnPtr> ListenPacket(const asio::any_io_executor& ex, std::string_view network,
                                          std::string_view address) const;
  // "tcp", "tcp4" or "tcp6"; local addresses are always reusable.
  Result<net::ListenerPtr> Listen(const asio::any_io_executor& ex, std::string_view network,
                                  std::string_view address) const;

  // One listening socket with a descriptor of it per executor: each
  // executor accepts from the one queue, so a connection goes to a worker
  // that is free to take it. The address must be free as it is for a
  // single socket.
  Result<std::vector<net::ListenerPtr>> ListenGroup(std::span<const asio::any_io_executor> exs,
                                                    std::string_view network, std::string_view address) const;
  // One socket per executor, all bound to the same address with
  // SO_REUSEPORT, so that the kernel spreads flows (by their addresses, so
  // a flow stays on one socket) over the executors. The address must be
  // free as it is for a single socket (a group of ours already on it
  // counts as taken); port 0 binds every socket to the port the system
  // picks. One executor gives one plain socket.
  Result<std::vector<net::PacketConnPtr>> ListenPacketGroup(std::span<const asio::any_io_executor> exs,
                                                            std::string_view network,
                                                            std::string_view address) const;
};

// Tells which interface reaches an address ("" for none).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual std::string FindInterfaceName(const netip::IPAddr& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// Process-wide choices, read anew by every dial where its options leave the
// field empty or zero.
extern atomic::TypedValue<std::string> GlobalInterface;
extern atomic::Int32 GlobalRoutingMark;
// Installed by the TUN inbound while it runs (CompareAndSwap against none).
extern atomic::TypedValue<InterfaceFinderPtr> GlobalInterfaceFinder;
extern atomic::Bool GlobalTCPConcurrent;

// One dial's options, built by applying Options in order to an empty record.
struct Settings {
  std::string interfaceName;  // "" : the process-wide choice
  bool fallbackBind = false;  // bind a source address of the interface instead
  bool addrReuse = false;     // address reuse on listening sockets
  int32_t routingMark = 0;    // 0: the process-wide mark
  int network = 0;            // 4 or 6 restricts the dial to that IP version
  int prefer = 0;             // 4 or 6 prefers that version in a race
  bool tfo = false;
  bool mpTcp = false;
  HostResolverPtr resolver;   // none: GlobalHostResolver
  NetDialerPtr netDialer;     // none: the system dialer
};

using Option = std::function<void(Settings&)>;

Option WithInterface(std::string name);
Option WithFallbackBind(bool fallback);
Option WithAddrReuse(bool reuse);
Option WithRoutingMark(int32_t mark);
Option WithResolver(HostResolverPtr r);
// A dial's own resolver, through the facade (hosts and literals first).
Option WithResolver(std::shared_ptr<resolver::Resolver> r);
Option WithNetDialer(NetDialerPtr d);
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mptcp);
Option WithOption(Settings o);
Option WithOptions(std::vector<Option> options);
Settings applyOptions(const std::vector<Option>& options);

// Dials "host:port" on "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6". The
// connection runs on the caller's executor.
asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address,
                                                  std::vector<Option> options = {});
// A datagram socket on a local "host:port" (host empty for the wildcard),
// bound for sending to rAddrPort (unset when unknown).
asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                         netip::AddrPort rAddrPort, std::vector<Option> options = {});
// A stream listener with the same interface binding; keep-alive is left to
// the listener's owner.
asio::awaitable<Result<net::ListenerPtr>> Listen(Context::Ptr ctx, std::string network, std::string address,
                                                 std::vector<Option> options = {});

// A dialer holding one Settings record, used exactly as stored.
class Dialer : public constant::Dialer {
 public:
  Settings Opt;
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override;
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address, netip::AddrPort remote) override;
};
Dialer NewDialer(std::vector<Option> options);

// A local TCP or UDP address of the interface for network: IPv4 for the 4
// networks, IPv6 for the 6 ones, else by the destination's family (IPv4
// when it is unset).
Result<net::Address> LookupLocalAddrFromIfaceName(std::string_view ifaceName, std::string_view network,
                                                  const netip::IPAddr& destination, uint16_t port);

// Whether dials asked for fast open use it (the system's client fast open
// switch, read once).
bool FastOpenAvailable();

// Logs once per process that routing marks cannot be set.
void printMarkWarn();

}  // namespace veltrane::dialer
