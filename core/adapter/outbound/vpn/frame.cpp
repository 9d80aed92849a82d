#include "core/adapter/outbound/vpn/frame.h"

#include "core/adapter/outbound/registry.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/resolver.h"

#include <mutex>

namespace veltrane::adapter::outbound::vpn {

namespace {

struct IPStackRecord {
  std::string Mode, CongestionController;
  static void Describe(structure::Record<IPStackRecord>& r) {
    r.Field("Mode", &IPStackRecord::Mode, R"(proxy:"mode,omitempty")");
    r.Field("CongestionController", &IPStackRecord::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  }
};

// Function-local: the configuration layer fills the slot from a static
// initialiser of its own.
struct ParserSlot {
  std::mutex mu;
  NameServerParser parser;
};
ParserSlot& Slot() {
  static ParserSlot s;
  return s;
}

// The outbound as its own servers' proxy adapter, without keeping it
// alive: the outbound holds the resolver that holds this.
class WeakAdapter final : public constant::ProxyAdapter {
 public:
  explicit WeakAdapter(std::weak_ptr<outbound::ProxyAdapter> a, std::string name, std::string addr,
                       constant::AdapterType type)
      : a_(std::move(a)), name_(std::move(name)), addr_(std::move(addr)), type_(type) {}

  std::string Addr() const override { return addr_; }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) override {
    auto a = a_.lock();
    if (!a) co_return Error::New("proxy adapter closed");
    co_return co_await a->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                                       constant::MetadataPtr metadata) override {
    auto a = a_.lock();
    if (!a) co_return Error::New("proxy adapter closed");
    co_return co_await a->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override {
    if (auto a = a_.lock()) return a->MarshalJSON();
    return Error::New("proxy adapter closed");
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    if (auto a = a_.lock()) return a->ProxyInfo();
    return {};
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::weak_ptr<outbound::ProxyAdapter> a_;
  std::string name_, addr_;
  constant::AdapterType type_;
};

std::shared_ptr<resolver::Resolver> ResolverFor(const std::shared_ptr<resolver::Resolver>& tunnel) {
  if (tunnel) return tunnel;
  return resolver::GlobalResolver.Load();
}

}  // namespace

Result<ipstack::IPStackOption> DecodeIPStack(const yaml::Value& raw) {
  IPStackRecord r;
  if (!raw.IsNull()) {
    if (Error e = RecordDecoder().Decode(raw, &r)) return e;
  }
  ipstack::IPStackOption o{r.Mode, r.CongestionController};
  o.normalize();
  if (Error e = o.validate()) return e;
  return o;
}

void SetNameServerParser(NameServerParser parser) {
  std::lock_guard lk(Slot().mu);
  Slot().parser = std::move(parser);
}

Result<std::shared_ptr<resolver::Resolver>> NewTunnelResolver(const std::vector<std::string>& servers,
                                                              std::weak_ptr<ProxyAdapter> adapter, bool ipv6) {
  NameServerParser parse;
  {
    std::lock_guard lk(Slot().mu);
    parse = Slot().parser;
  }
  if (!parse) return Error::New("dns servers cannot be parsed in this build");
  auto ns = parse(servers);
  if (!ns) return ns.error();
  auto a = adapter.lock();
  if (!a) return Error::New("proxy adapter closed");
  auto self = std::make_shared<WeakAdapter>(adapter, a->Name(), a->Addr(), a->Type());
  dns::Config c;
  for (auto& s : *ns) {
    s.ProxyAdapter = self;
    c.Main.push_back(std::move(s));
  }
  c.IPv6 = ipv6;
  return std::shared_ptr<resolver::Resolver>(dns::NewResolver(std::move(c)));
}

dialer::NetDialerPtr NewStackNetDialer(ipstack::ipStackPtr stack) {
  auto d = std::make_shared<ipstack::ipStackNetDialer>(std::move(stack));
  return std::make_shared<dialer::NetDialerFunc>(
      [d](Context::Ptr ctx, std::string network, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
        return d->DialContext(std::move(ctx), std::move(network), std::move(address));
      });
}

asio::awaitable<Result<constant::ConnPtr>> Frame::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) const {
  Result<net::ConnPtr> c = Error::New("conn is nil");
  if (!metadata->DstIP.IsValid() || tunnelResolver) {
    auto opts = base->DialOptions();
    opts.push_back(dialer::WithResolver(ResolverFor(tunnelResolver)));
    opts.push_back(dialer::WithNetDialer(NewStackNetDialer(stack)));
    auto d = dialer::NewDialer(std::move(opts));
    const std::string addr = metadata->RemoteAddress();
    c = co_await d.DialContext(ctx, "tcp", addr);
  } else {
    const netip::AddrPort dst{metadata->DstIP.Unmap(), metadata->DstPort};
    c = co_await stack->DialTCP(ctx, std::nullopt, dst);
  }
  if (!c) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(*c, *base);
}

asio::awaitable<Result<constant::PacketConnPtr>> Frame::ListenPacket(Context::Ptr, ProxyAdapterPtr self) const {
  auto ex = co_await asio::this_coro::executor;
  auto pc = stack->ListenUDP(ex, std::nullopt);
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return NewPacketConn(*pc, self);
}

asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr metadata, constant::DNSPrefer prefer,
                                  std::shared_ptr<resolver::Resolver> tunnelResolver) {
  if ((metadata->DstIP.IsValid() && !tunnelResolver) || metadata->Host.empty()) co_return Error{};
  auto ip = co_await resolvePreferredIP(ctx, metadata->Host, prefer, ResolverFor(tunnelResolver));
  if (!ip) co_return Error::Wrap("can't resolve ip", ip.error());
  metadata->DstIP = *ip;
  co_return Error{};
}

}  // namespace veltrane::adapter::outbound::vpn
