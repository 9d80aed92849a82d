#include "core/dns/tunneldialer/tunneldialer.h"

#include "core/dns/innerdialer.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/match.h"
#include "core/tunnel/state.h"
#include "core/tunnel/statistic/tracker.h"


namespace veltrane::dns::tunneldialer {

namespace {

class tunnelDNSDialer final : public InnerDNSDialer {
 public:
  tunnelDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> a, std::string name)
      : InnerDNSDialer(std::move(r)), adapter_(std::move(a)), proxyName_(std::move(name)) {}

 private:
  asio::awaitable<Result<Outbound>> route(const Context::Ptr& ctx, const constant::MetadataPtr& md) override {
    Outbound out;
    if (adapter_ || proxyName_.empty()) {
      out.adapter = adapter_;
      co_return out;
    }
    if (proxyName_ == "RULES") {
      // IP rules need the address.
      if (Error e = co_await resolve(ctx, *md)) co_return e;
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

  // Logged and tracked like tunnel connections.
  asio::awaitable<Result<net::ConnPtr>> dialThrough(const Context::Ptr& ctx, const constant::MetadataPtr& md,
                                                    const Outbound& out) override {
    auto c = co_await out.adapter->DialContext(ctx, md);
    if (!c) {
      LogErr(*md, out, c.error());
      co_return c.error();
    }
    tunnel::logMetadata(*md, out.rule.get(), **c);
    co_return net::ConnPtr(tunnel::statistic::NewTCPTracker(*c, &tunnel::statistic::DefaultManager(), md,
                                                            out.rule.get(), 0, 0, false));
  }

  asio::awaitable<Result<constant::PacketConnPtr>> listenThrough(const Context::Ptr& ctx,
                                                                 const constant::MetadataPtr& md,
                                                                 const Outbound& out) override {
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

  net::PacketConnPtr boundPacketConn(constant::PacketConnPtr pc) override { return net::NewEnhancePacketConn(pc); }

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
