// The spine of every outbound adapter: the dialing keys every proxy record
// accepts, the Base record adapters build on, the wrappers every adapter
// puts around the connections it hands back (they record the chain of
// adapters and may keep the adapter alive), and the wrapper that closes an
// adapter once nothing refers to it any more.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/asio.h"
#include "core/common/structure/structure.h"
#include "core/common/utils/uuid.h"
#include "core/component/dialer/dialer.h"
#include "core/constant/adapters.h"
#include "core/constant/enums.h"
#include "core/constant/metadata.h"
#include "core/constant/tunnel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::resolver {
class Resolver;
}

namespace veltrane::structure {
// ip-version: any word outside the table reads as dual.
template <>
struct TextUnmarshaler<constant::DNSPrefer> {
  static Error UnmarshalText(constant::DNSPrefer& p, std::string_view text) { return constant::UnmarshalText(text, p); }
};
}  // namespace veltrane::structure

namespace veltrane::adapter::outbound {

// "no support"
extern const Error ErrNoSupport;

// The dialing keys of every proxy record; each option record embeds it first.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::kDual;
  std::string DialerProxy;
  // Filled by the parser from its caller's options, never from the record.
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // The dialer of an adapter: through the proxy named by dialer-proxy
  // (looked up in TunnelForAPI at each dial), else the outbound dialer with
  // options.
  std::shared_ptr<constant::Dialer> NewDialer(std::vector<dialer::Option> options) const;
  constant::TunnelPtr NewTunnel() const { return TunnelForAPI; }

  static void Describe(structure::Record<BasicOption>& r);
};

// The keys every proxy record has: the dialing keys first, then its name.
// An option record derives from it (or from ServerOption) and lists these
// keys before its own.
struct NamedOption {
  BasicOption Basic;
  std::string Name;

  template <typename T>
  static void DescribeNamed(structure::Record<T>& r) {
    r.Embed("BasicOption", &NamedOption::Basic);
    r.Field("Name", &NamedOption::Name, R"(proxy:"name")");
  }
};

// The keys of a proxy record that names a server: then server and port.
struct ServerOption : NamedOption {
  std::string Server;
  int Port = 0;

  // Server and Port joined, the server bracketed when it holds a colon.
  std::string Addr() const;

  template <typename T>
  static void DescribeServer(structure::Record<T>& r) {
    DescribeNamed(r);
    r.Field("Server", &ServerOption::Server, R"(proxy:"server")");
    r.Field("Port", &ServerOption::Port, R"(proxy:"port")");
  }
};

// User name and password of the protocols that log in with both (HTTP
// Basic, SOCKS5); an option record derives from it beside ServerOption.
struct LoginOption {
  std::string UserName;
  std::string Password;

  template <typename T>
  static void DescribeLogin(structure::Record<T>& r) {
    r.Field("UserName", &LoginOption::UserName, R"(proxy:"username,omitempty")");
    r.Field("Password", &LoginOption::Password, R"(proxy:"password,omitempty")");
  }
};

// The settings NewBase takes. Every member has an initializer, so that a
// designated initializer may skip any of them without a g++ 12 warning.
struct BaseOption {
  std::string Name{};
  std::string Addr{};
  constant::AdapterType Type = constant::AdapterType::kDirect;
  std::string ProviderName{};
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface{};
  int32_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::kDual;
};

// The BaseOption of a proxy record: name, server address, type and UDP
// switch, with the provider name and dialing keys of basic.
BaseOption NewBaseOption(std::string name, std::string addr, constant::AdapterType type, bool udp,
                         const BasicOption& basic);
// The same for a record with a server.
BaseOption NewBaseOption(const ServerOption& server, constant::AdapterType type, bool udp);

// What every adapter of this package offers on top of the engine's
// ProxyAdapter.
class ProxyAdapter : public constant::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
 public:
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Fills in the destination IP of a datagram's metadata.
  virtual asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

class Base : public ProxyAdapter {
 public:
  explicit Base(const BaseOption& opt);
  // A Base with a given id (the built-ins without an identity of their own).
  Base(const BaseOption& opt, const utils::UUID& id);

  std::string Name() const override { return name_; }
  std::string Addr() const override { return addr_; }
  constant::AdapterType Type() const override { return tp_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // {"id":"<uuid>","type":"<adapter type>"}
  Result<std::string> MarshalJSON() const override;
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata) override;
  std::vector<dialer::Option> DialOptions() const override;

  std::string Id() const { return id_.String(); }
  constant::DNSPrefer Prefer() const { return prefer_; }
  const std::shared_ptr<constant::Dialer>& GetDialer() const { return dialer_; }
  // Set once by the adapter's constructor, before the adapter is handed out.
  void SetDialer(std::shared_ptr<constant::Dialer> d) { dialer_ = std::move(d); }

 private:
  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pdName_;
  bool udp_, xudp_, tfo_, mpTcp_;
  std::string iface_;
  int32_t rmark_;
  constant::DNSPrefer prefer_;
  std::shared_ptr<constant::Dialer> dialer_;
  utils::UUID id_;
};

// Connections that can hold a reference that keeps something alive (the
// interface cannot share its operation's name).
class RefAdder {
 public:
  virtual ~RefAdder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// The stream every adapter hands back: c (with emulated read deadlines
// unless c keeps them itself), with adapter a first in its chain.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a);
// The datagram socket every adapter hands back; its LocalAddr is a custom
// address of its own, so sockets that share one underlying socket differ.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& a);

// Closes the wrapped adapter once: on Close, or when the last holder (the
// Proxy record and, through AddRef, every connection made through it) lets
// go of the wrapper.
ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

// One address of host under the preference, through r.
asio::awaitable<Result<netip::IPAddr>> resolvePreferredIP(Context::Ptr ctx, std::string host,
                                                          constant::DNSPrefer prefer,
                                                          std::shared_ptr<resolver::Resolver> r);
// The UDP address of a server's host:port, through the proxy-server resolver.
asio::awaitable<Result<netip::AddrPort>> resolveUDPAddr(Context::Ptr ctx, std::string network, std::string address,
                                                        constant::DNSPrefer prefer);

// The destination in SOCKS5 form (the codec of transport/socks5). A host
// name longer than 255 bytes cannot be written in the one-byte length and
// is refused (transport::socks5::ErrHostTooLong) before anything is
// written.
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& metadata);

}  // namespace veltrane::adapter::outbound
