#include "core/component/easytier/platform.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"

#include <fmt/format.h>

namespace veltrane::easytier {

namespace {

bool IsIPv4(const netip::IPAddr& ip) { return ip.Is4() || ip.Is4In6(); }

// IP and port as the core's addresses read: an IPv4-mapped address in its
// IPv4 form, IPv6 in brackets, a port alone after a colon.
std::string AddrText(const netip::AddrPort& a) {
  if (!a.addr.IsValid()) return ":" + std::to_string(a.port);
  if (a.addr.Is4In6()) return netip::AddrPort{a.addr.Unmap(), a.port}.String();
  return a.String();
}

}  // namespace

std::string tcpNetwork(const TCPBindOptions& o) {
  if (o.local && IsIPv4(o.local->addr)) return "tcp4";
  if (o.ipv6Only || o.socket.ipVersion == kSocketIPv6) return "tcp6";
  if (o.socket.ipVersion == kSocketIPv4) return "tcp4";
  return "tcp";
}

UDPBindTarget udpBind(const UDPBindOptions& o) {
  auto byFlags = [&](std::string address) -> UDPBindTarget {
    if (o.ipv6Only || o.socket.ipVersion == kSocketIPv6) return {"udp6", address.empty() ? "[::]:0" : address};
    if (o.socket.ipVersion == kSocketIPv4) return {"udp4", address.empty() ? "0.0.0.0:0" : address};
    return {"udp", address.empty() ? ":0" : address};
  };
  if (!o.local) return byFlags("");
  const auto& ip = o.local->addr;
  if (!ip.IsValid()) return byFlags(AddrText(*o.local));
  if (IsIPv4(ip)) return {"udp4", AddrText(*o.local)};
  return {"udp6", AddrText(*o.local)};
}

bool externalTCPListen(int purpose) { return purpose == 0 || purpose == 2; }

asio::awaitable<Result<net::ConnPtr>> SocketFactory::ConnectTCP(Context::Ptr ctx, TCPConnectOptions o) const {
  if (o.purpose == kConnectFakeTCP) co_return Error::New("easytier: FakeTCP is not supported");
  if (!o.remote) co_return Error::New("easytier: TCP connect is missing a remote address");
  std::string network = tcpNetwork(o.bind);
  std::string address = AddrText(*o.remote);
  co_return co_await Dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

asio::awaitable<Result<net::PacketConnPtr>> SocketFactory::BindUDP(Context::Ptr ctx, UDPBindOptions o) const {
  UDPBindTarget t = udpBind(o);
  const netip::AddrPort noRemote;
  co_return co_await Dialer->ListenPacket(std::move(ctx), std::move(t.network), std::move(t.address), noRemote);
}

asio::awaitable<Result<net::ListenerPtr>> SocketFactory::ListenTCP(Context::Ptr ctx, TCPListenOptions o) const {
  if (o.bind.socket.netns) co_return Error::New("easytier: network namespaces are not supported");
  std::string network = tcpNetwork(o.bind);
  const bool reuse = o.bind.portReuse || (o.bind.addrReuse && *o.bind.addrReuse);
  if (auto* plain = dynamic_cast<dialer::Dialer*>(Dialer.get())) {
    std::string address = ":0";
    if (o.bind.local) address = AddrText(*o.bind.local);
    std::vector<dialer::Option> opts{dialer::WithOption(plain->Opt), dialer::WithAddrReuse(reuse)};
    co_return co_await dialer::Listen(std::move(ctx), std::move(network), std::move(address), std::move(opts));
  }
  if (externalTCPListen(o.purpose))
    co_return Error::New("easytier: TCP listeners are unavailable through a proxy or custom dialer");
  // Everything else was routed through a proxy, so a listener of the
  // node's own stays on loopback unless the node asked for an address.
  std::string address;
  if (o.bind.local && o.bind.local->addr.IsValid()) {
    address = AddrText(*o.bind.local);
  } else {
    uint16_t port = o.bind.local ? o.bind.local->port : 0;
    if (network == "tcp6") {
      address = netip::AddrPort{*netip::IPAddr::Parse("::1"), port}.String();
    } else {
      address = netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), port}.String();
    }
  }
  std::vector<dialer::Option> opts{dialer::WithAddrReuse(reuse)};
  co_return co_await dialer::Listen(std::move(ctx), std::move(network), std::move(address), std::move(opts));
}

asio::awaitable<Result<std::vector<netip::IPAddr>>> DNSResolver::LookupIP(Context::Ptr ctx, DNSQuery q) const {
  if (auto ip = netip::IPAddr::Parse(q.host)) {
    netip::IPAddr a = *ip;
    if (a.Is4In6()) a = a.Unmap();
    co_return std::vector<netip::IPAddr>{a};
  }
  resolver::ResolverPtr r = resolver::GlobalProxyResolver.Load();
  Result<resolver::IPList> out = resolver::IPList{};
  if (q.ipVersion == kLookupIPv4) {
    out = co_await resolver::LookupIPv4WithResolver(std::move(ctx), q.host, r);
  } else if (q.ipVersion == kLookupIPv6) {
    out = co_await resolver::LookupIPv6WithResolver(std::move(ctx), q.host, r);
  } else {
    out = co_await resolver::LookupIPWithResolver(std::move(ctx), q.host, r);
  }
  if (!out) co_return out.error();
  co_return std::move(*out);
}

asio::awaitable<Result<dnsmsg::Msg>> exchangeDNS(Context::Ptr ctx, std::string name, uint16_t type) {
  resolver::ResolverPtr r = resolver::GlobalProxyResolver.Load();
  if (!r || !r->Invalid()) r = resolver::GlobalSystemResolver();
  if (!r) co_return Error::New("easytier: DNS resolver is unavailable");
  dnsmsg::Msg q;
  q.SetQuestion(dnsmsg::Fqdn(name), type);
  auto reply = co_await r->ExchangeContext(std::move(ctx), q);
  if (!reply) co_return reply.error();
  if (reply->Rcode != dnsmsg::RcodeSuccess)
    co_return Error::Format("easytier: DNS query for {} returned {}", textfmt::Quote(name),
                            dnsmsg::RcodeName(reply->Rcode));
  co_return std::move(*reply);
}

asio::awaitable<Result<std::string>> DNSResolver::LookupTXT(Context::Ptr ctx, DNSQuery q) const {
  auto reply = co_await exchangeDNS(std::move(ctx), q.host, dnsmsg::TypeTXT);
  if (!reply) co_return reply.error();
  for (const auto& rr : reply->Answer) {
    const auto* txt = rr.As<dnsmsg::TXTData>();
    if (rr.Type != dnsmsg::TypeTXT || !txt) continue;
    std::string joined;
    for (const auto& s : txt->Txt) joined += s;
    co_return joined;
  }
  co_return Error::Format("easytier: DNS TXT query for {} returned no records", textfmt::Quote(q.host));
}

asio::awaitable<Result<std::vector<SRVRecord>>> DNSResolver::LookupSRV(Context::Ptr ctx, DNSQuery q) const {
  auto reply = co_await exchangeDNS(std::move(ctx), q.host, dnsmsg::TypeSRV);
  if (!reply) co_return reply.error();
  std::vector<SRVRecord> out;
  for (const auto& rr : reply->Answer) {
    const auto* srv = rr.As<dnsmsg::SRVData>();
    if (rr.Type != dnsmsg::TypeSRV || !srv) continue;
    out.push_back(SRVRecord{srv->Target, srv->Port, srv->Priority, srv->Weight});
  }
  if (out.empty())
    co_return Error::Format("easytier: DNS SRV query for {} returned no records", textfmt::Quote(q.host));
  co_return out;
}

asio::awaitable<Result<net::Address>> ConnectorEnvironment::LocalAddrForRemote(
    Context::Ptr ctx, std::optional<netip::AddrPort> remote, SocketContext) const {
  if (!remote) co_return Error::New("easytier: missing remote address");
  std::string network = "udp";
  if (IsIPv4(remote->addr)) {
    network = "udp4";
  } else if (remote->addr.Is6()) {
    network = "udp6";
  }
  std::string address = AddrText(*remote);
  auto c = co_await Dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  if (!c) co_return c.error();
  net::Address local = (*c)->LocalAddr();
  (*c)->Close();
  co_return local;
}

}  // namespace veltrane::easytier
