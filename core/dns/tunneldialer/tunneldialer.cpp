#include "core/dns/tunneldialer/tunneldialer.h"

#include "core/common/net/adapters.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/match.h"
#include "core/tunnel/state.h"
#include "core/tunnel/statistic/tracker.h"

#include <fmt/format.h>

namespace veltrane::dns::tunneldialer {

namespace {

bool IsUdp(const std::string& network) { return network.find("tcp") == std::string::npos; }

Error UDPNotSupported(const constant::ProxyAdapter& a) {
  return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", a.Name()));
}

// The outbound for one connection, or none (then iface may name the
// interface to bind to).
struct Outbound {
  std::shared_ptr<constant::ProxyAdapter> adapter;
  constant::RulePtr rule;
  std::string iface;
};

class tunnelDNSDialer final : public DNSDialer {
 public:
  tunnelDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> a, std::string name)
      : r_(std::move(r)), adapter_(std::move(a)), proxyName_(std::move(name)) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override {
    if (!ctx) ctx = Context::Background();
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::kInner;
    md->NetWork = IsUdp(network) ? constant::NetWork::kUDP : constant::NetWork::kTCP;
    if (Error e = md->SetRemoteAddress(address)) co_return e;
    const bool udp = md->NetWork == constant::NetWork::kUDP;
    if (udp) {
      if (Error e = co_await Resolve(ctx, *md)) co_return e;
    }
    auto out = co_await Choose(ctx, md);
    if (!out) co_return out.error();

    if (udp) {
      if (out->adapter) {
        auto pc = co_await ListenThrough(ctx, md, *out);
        if (!pc) co_return pc.error();
        auto to = md->UDPAddr();
        co_return net::NewBindPacketConn(net::NewEnhancePacketConn(*pc), to ? *to : net::Address());
      }
      std::string dst = netip::JoinHostPort(md->DstIP.Unmap().String(), std::to_string(md->DstPort));
      co_return co_await dialer::DialContext(ctx, network, dst, Options(*out, false));
    }
    if (out->adapter) {
      if (out->adapter->IsL3Protocol(*md)) {
        if (Error e = co_await Resolve(ctx, *md)) co_return e;
        md->Host.clear();
      }
      auto c = co_await out->adapter->DialContext(ctx, md);
      if (!c) {
        LogErr(*md, *out, c.error());
        co_return c.error();
      }
      tunnel::logMetadata(*md, out->rule.get(), **c);
      co_return net::ConnPtr(tunnel::statistic::NewTCPTracker(*c, &tunnel::statistic::DefaultManager(), md,
                                                              out->rule.get(), 0, 0, false));
    }
    co_return co_await dialer::DialContext(ctx, network, address, Options(*out, true));
  }

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address) override {
    if (!ctx) ctx = Context::Background();
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::kInner;
    md->NetWork = constant::NetWork::kUDP;
    if (Error e = md->SetRemoteAddress(address)) co_return e;
    if (Error e = co_await Resolve(ctx, *md)) co_return e;
    auto out = co_await Choose(ctx, md);
    if (!out) co_return out.error();
    if (out->adapter) {
      auto pc = co_await ListenThrough(ctx, md, *out);
      if (!pc) co_return pc.error();
      co_return net::PacketConnPtr(*pc);
    }
    co_return co_await dialer::ListenPacket(ctx, network, "", md->AddrPort(), Options(*out, false));
  }

 private:
  asio::awaitable<Error> Resolve(const Context::Ptr& ctx, constant::Metadata& md) {
    if (md.DstIP.IsValid()) co_return Error();
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, md.Host, r_);
    if (!ip) co_return ip.error();
    md.DstIP = *ip;
    co_return Error();
  }

  asio::awaitable<Result<Outbound>> Choose(const Context::Ptr& ctx, const constant::MetadataPtr& md) {
    Outbound out;
    if (adapter_ || proxyName_.empty()) {
      out.adapter = adapter_;
      co_return out;
    }
    if (proxyName_ == "RULES") {
      // IP rules need the address.
      if (Error e = co_await Resolve(ctx, *md)) co_return e;
      auto res = co_await tunnel::resolveMetadata(md);
      if (!res) co_return res.error();
      out.adapter = res->proxy;
      out.rule = res->rule;
      co_return out;
    }
    auto proxies = tunnel::Proxies();
    if (auto it = proxies->find(proxyName_); it != proxies->end()) {
      out.adapter = it->second;
      md->SpecialProxy = proxyName_;
      co_return out;
    }
    out.iface = proxyName_;
    co_return out;
  }

  asio::awaitable<Result<constant::PacketConnPtr>> ListenThrough(const Context::Ptr& ctx,
                                                                 const constant::MetadataPtr& md,
                                                                 const Outbound& out) {
    if (!out.adapter->SupportUDP()) co_return UDPNotSupported(*out.adapter);
    auto pc = co_await out.adapter->ListenPacketContext(ctx, md);
    if (!pc) {
      LogErr(*md, out, pc.error());
      co_return pc.error();
    }
    tunnel::logMetadata(*md, out.rule.get(), **pc);
    co_return constant::PacketConnPtr(tunnel::statistic::NewUDPTracker(*pc, &tunnel::statistic::DefaultManager(), md,
                                                                       out.rule.get(), 0, 0, false));
  }

  static void LogErr(const constant::Metadata& md, const Outbound& out, const Error& err) {
    if (const auto* p = dynamic_cast<const constant::Proxy*>(out.adapter.get())) {
      tunnel::logMetadataErr(md, out.rule.get(), *p, err);
    }
  }

  std::vector<dialer::Option> Options(const Outbound& out, bool withResolver) const {
    std::vector<dialer::Option> o;
    if (!out.iface.empty()) o.push_back(dialer::WithInterface(out.iface));
    if (withResolver) o.push_back(dialer::WithResolver(r_));
    return o;
  }

  resolver::ResolverPtr r_;
  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::string proxyName_;
};

}  // namespace

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName) {
  return std::make_shared<tunnelDNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

void Install() { SetDNSDialerFactory(&NewDNSDialer); }

}  // namespace veltrane::dns::tunneldialer
