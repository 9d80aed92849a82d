#include "core/dns/dialer.h"

#include "core/common/atomic/atomic.h"
#include "core/common/net/adapters.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"

#include <fmt/format.h>

namespace veltrane::dns {

namespace {

atomic::TypedValue<DNSDialerFactory>& FactorySlot() {
  static atomic::TypedValue<DNSDialerFactory> slot;
  return slot;
}

bool IsUdp(const std::string& network) { return network.find("tcp") == std::string::npos; }

class directDNSDialer final : public DNSDialer {
 public:
  directDNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> a, std::string name)
      : r_(std::move(r)), adapter_(std::move(a)) {
    if (!adapter_ && name != "RULES") iface_ = std::move(name);
  }

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override {
    if (!ctx) ctx = Context::Background();
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::kInner;
    md->NetWork = IsUdp(network) ? constant::NetWork::kUDP : constant::NetWork::kTCP;
    if (Error e = md->SetRemoteAddress(address)) co_return e;
    if (md->NetWork == constant::NetWork::kUDP) {
      if (Error e = co_await Resolve(ctx, *md)) co_return e;
      if (adapter_) {
        if (!adapter_->SupportUDP()) {
          co_return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", adapter_->Name()));
        }
        auto pc = co_await adapter_->ListenPacketContext(ctx, md);
        if (!pc) co_return pc.error();
        auto to = md->UDPAddr();
        co_return net::NewBindPacketConn(*pc, to ? *to : net::Address());
      }
      std::string dst = netip::JoinHostPort(md->DstIP.Unmap().String(), std::to_string(md->DstPort));
      co_return co_await dialer::DialContext(ctx, network, dst, Options(false));
    }
    if (adapter_) {
      if (adapter_->IsL3Protocol(*md)) {
        if (Error e = co_await Resolve(ctx, *md)) co_return e;
        md->Host.clear();
      }
      auto c = co_await adapter_->DialContext(ctx, md);
      if (!c) co_return c.error();
      co_return net::ConnPtr(*c);
    }
    co_return co_await dialer::DialContext(ctx, network, address, Options(true));
  }

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network,
                                                          std::string address) override {
    if (!ctx) ctx = Context::Background();
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::kInner;
    md->NetWork = constant::NetWork::kUDP;
    if (Error e = md->SetRemoteAddress(address)) co_return e;
    if (Error e = co_await Resolve(ctx, *md)) co_return e;
    if (adapter_) {
      if (!adapter_->SupportUDP()) {
        co_return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", adapter_->Name()));
      }
      auto pc = co_await adapter_->ListenPacketContext(ctx, md);
      if (!pc) co_return pc.error();
      co_return net::PacketConnPtr(*pc);
    }
    co_return co_await dialer::ListenPacket(ctx, network, "", md->AddrPort(), Options(false));
  }

 private:
  asio::awaitable<Error> Resolve(const Context::Ptr& ctx, constant::Metadata& md) {
    if (md.DstIP.IsValid()) co_return Error();
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, md.Host, r_);
    if (!ip) co_return ip.error();
    md.DstIP = *ip;
    co_return Error();
  }

  std::vector<dialer::Option> Options(bool withResolver) const {
    std::vector<dialer::Option> o;
    if (!iface_.empty()) o.push_back(dialer::WithInterface(iface_));
    if (withResolver) o.push_back(dialer::WithResolver(r_));
    return o;
  }

  resolver::ResolverPtr r_;
  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::string iface_;
};

}  // namespace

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
