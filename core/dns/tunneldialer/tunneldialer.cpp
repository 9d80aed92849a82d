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
    co_return Tracked<net::ConnPtr>(md, out, std::move(c), &tunnel::statistic::NewTCPTracker);
  }

  asio::awaitable<Result<constant::PacketConnPtr>> listenThrough(const Context::Ptr& ctx,
                                                                 const constant::MetadataPtr& md,
                                                                 const Outbound& out) override {
    auto pc = co_await out.adapter->ListenPacketContext(ctx, md);
    co_return Tracked<constant::PacketConnPtr>(md, out, std::move(pc), &tunnel::statistic::NewUDPTracker);
  }

  // The failure logged, or the connection logged and wrapped by track.
  template <typename Out, typename Conn, typename Track>
  static Result<Out> Tracked(const constant::MetadataPtr& md, const Outbound& out, Result<Conn> c, Track track) {
    if (!c) {
      if (const auto* p = dynamic_cast<const constant::Proxy*>(out.adapter.get())) {
        tunnel::logMetadataErr(*md, out.rule.get(), *p, c.error());
      }
      return c.error();
    }
    tunnel::logMetadata(*md, out.rule.get(), **c);
    return Out(track(*c, &tunnel::statistic::DefaultManager(), md, out.rule.get(), 0, 0, false));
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
