#include "core/dns/dialer.h"

#include "core/common/atomic/atomic.h"
#include "core/dns/innerdialer.h"

#include <fmt/format.h>

namespace veltrane::dns {

namespace {

atomic::TypedValue<DNSDialerFactory>& FactorySlot() {
  static atomic::TypedValue<DNSDialerFactory> slot;
  return slot;
}

bool IsUdp(const std::string& network) { return network.find("tcp") == std::string::npos; }

constant::MetadataPtr InnerMetadata(constant::NetWork network) {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::kInner;
  md->NetWork = network;
  return md;
}

Error UDPSupport(const constant::ProxyAdapter& a) {
  if (a.SupportUDP()) return {};
  return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", a.Name()));
}

// A fixed adapter, or none and the proxy name as the interface to bind to.
class directDNSDialer final : public InnerDNSDialer {
 public:
  directDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> a, std::string name)
      : InnerDNSDialer(std::move(r)) {
    out_.adapter = std::move(a);
    if (!out_.adapter && name != "RULES") out_.iface = std::move(name);
  }

 private:
  asio::awaitable<Result<Outbound>> route(const Context::Ptr&, const constant::MetadataPtr&) override {
    co_return out_;
  }

  Outbound out_;
};

}  // namespace

asio::awaitable<Result<net::ConnPtr>> InnerDNSDialer::DialContext(Context::Ptr ctx, std::string network,
                                                                 std::string address) {
  if (!ctx) ctx = Context::Background();
  auto md = InnerMetadata(IsUdp(network) ? constant::NetWork::kUDP : constant::NetWork::kTCP);
  if (Error e = md->SetRemoteAddress(address)) co_return e;
  const bool udp = md->NetWork == constant::NetWork::kUDP;
  if (udp) {
    if (Error e = co_await resolve(ctx, *md)) co_return e;
  }
  auto out = co_await route(ctx, md);
  if (!out) co_return out.error();

  if (udp) {
    if (out->adapter) {
      if (Error e = UDPSupport(*out->adapter)) co_return e;
      auto pc = co_await listenThrough(ctx, md, *out);
      if (!pc) co_return pc.error();
      auto to = md->UDPAddr();
      co_return net::NewBindPacketConn(boundPacketConn(*pc), to ? *to : net::Address());
    }
    std::string dst = netip::JoinHostPort(md->DstIP.Unmap().String(), std::to_string(md->DstPort));
    co_return co_await dialer::DialContext(ctx, network, dst, options(*out, false));
  }
  if (out->adapter) {
    if (out->adapter->IsL3Protocol(*md)) {
      if (Error e = co_await resolve(ctx, *md)) co_return e;
      md->Host.clear();
    }
    co_return co_await dialThrough(ctx, md, *out);
  }
  co_return co_await dialer::DialContext(ctx, network, address, options(*out, true));
}

asio::awaitable<Result<net::PacketConnPtr>> InnerDNSDialer::ListenPacket(Context::Ptr ctx, std::string network,
                                                                        std::string address) {
  if (!ctx) ctx = Context::Background();
  auto md = InnerMetadata(constant::NetWork::kUDP);
  if (Error e = md->SetRemoteAddress(address)) co_return e;
  if (Error e = co_await resolve(ctx, *md)) co_return e;
  auto out = co_await route(ctx, md);
  if (!out) co_return out.error();
  if (out->adapter) {
    if (Error e = UDPSupport(*out->adapter)) co_return e;
    auto pc = co_await listenThrough(ctx, md, *out);
    if (!pc) co_return pc.error();
    co_return net::PacketConnPtr(*pc);
  }
  co_return co_await dialer::ListenPacket(ctx, network, "", md->AddrPort(), options(*out, false));
}

asio::awaitable<Result<net::ConnPtr>> InnerDNSDialer::dialThrough(const Context::Ptr& ctx,
                                                                 const constant::MetadataPtr& md, const Outbound& out) {
  auto c = co_await out.adapter->DialContext(ctx, md);
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<constant::PacketConnPtr>> InnerDNSDialer::listenThrough(const Context::Ptr& ctx,
                                                                              const constant::MetadataPtr& md,
                                                                              const Outbound& out) {
  co_return co_await out.adapter->ListenPacketContext(ctx, md);
}

asio::awaitable<Error> InnerDNSDialer::resolve(const Context::Ptr& ctx, constant::Metadata& md) {
  if (md.DstIP.IsValid()) co_return Error();
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, md.Host, r_);
  if (!ip) co_return ip.error();
  md.DstIP = *ip;
  co_return Error();
}

std::vector<dialer::Option> InnerDNSDialer::options(const Outbound& out, bool withResolver) const {
  std::vector<dialer::Option> o;
  if (!out.iface.empty()) o.push_back(dialer::WithInterface(out.iface));
  if (withResolver) o.push_back(dialer::WithResolver(r_));
  return o;
}

DNSDialerPtr NewDirectDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                std::string proxyName) {
  return std::make_shared<directDNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName) {
  DNSDialerFactory f = FactorySlot().Load();
  if (f) return f(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  return NewDirectDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

void SetDNSDialerFactory(DNSDialerFactory f) { FactorySlot().Store(std::move(f)); }

}  // namespace veltrane::dns
