#include "core/component/proxydialer/proxydialer.h"

#include "core/common/net/adapters.h"
#include "core/common/atomic/atomic.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace veltrane::proxydialer {
namespace {

atomic::TypedValue<std::shared_ptr<const Tracking>>& Installed() {
  static auto* t = new atomic::TypedValue<std::shared_ptr<const Tracking>>(std::make_shared<const Tracking>());
  return *t;
}

// The dynamic type's name, as a "%T" of the value prints it.
std::string TypeName(const constant::Tunnel* t) {
  if (t == nullptr) return "<nil>";
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : mangled;
  std::free(d);
  return out;
}

constant::MetadataPtr InnerRecord() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::kInner;
  return m;
}

class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override {
    auto m = InnerRecord();
    if (auto err = m->SetRemoteAddress(address)) co_return err;
    if (network.find("udp") != std::string::npos) {
      auto pc = co_await listenTracked(ctx, m);
      if (!pc) co_return pc.error();
      if (!m->Resolved()) {
        if (auto err = co_await (*pc)->ResolveUDP(ctx, m)) {
          (*pc)->Close();
          co_return err;
        }
      }
      auto to = m->UDPAddr();
      if (!to) {
        (*pc)->Close();
        co_return Error::Format("can't resolve ip: {}", m->RemoteAddress());
      }
      co_return net::NewBindPacketConn(net::NewEnhancePacketConn(std::move(*pc)), *to);
    }
    auto c = co_await proxy_->DialContext(ctx, m);
    if (!c) co_return c.error();
    auto track = statistic_ ? Installed().Load() : nullptr;
    if (!track || !track->Stream) co_return net::ConnPtr(std::move(*c));
    co_return track->Stream(std::move(*c), m);
  }

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                          netip::AddrPort remote) override {
    if (network.rfind("udp", 0) != 0) {
      co_return Error::Format("proxyDialer only support udp network, but got: {}", network);
    }
    auto m = InnerRecord();
    m->DstIP = remote.addr;
    m->DstPort = remote.port;
    auto pc = co_await listenTracked(std::move(ctx), m);
    if (!pc) co_return pc.error();
    co_return net::PacketConnPtr(std::move(*pc));
  }

 private:
  asio::awaitable<Result<constant::PacketConnPtr>> listenTracked(Context::Ptr ctx, constant::MetadataPtr m) {
    m->NetWork = constant::NetWork::kUDP;
    auto pc = co_await proxy_->ListenPacketContext(std::move(ctx), m);
    if (!pc) co_return pc.error();
    auto track = statistic_ ? Installed().Load() : nullptr;
    if (!track || !track->Packet) co_return std::move(*pc);
    co_return track->Packet(std::move(*pc), m);
  }

  std::shared_ptr<constant::ProxyAdapter> proxy_;
  bool statistic_;
};

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, constant::TunnelPtr tunnel) : proxyName_(std::move(name)), tunnel_(std::move(tunnel)) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   std::string address) override {
    auto d = proxy();
    if (!d) co_return d.error();
    co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }

  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                          netip::AddrPort remote) override {
    auto d = proxy();
    if (!d) co_return d.error();
    co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(remote));
  }

 private:
  // Looked up at every call, so a change of groups or providers counts at
  // the next dial.
  Result<std::shared_ptr<constant::Dialer>> proxy() const {
    auto* t = dynamic_cast<const Tunnel*>(tunnel_.get());
    if (t == nullptr) {
      return Error::Format("tunnel is invalid, must be proxydialer.Tunnel, but got: {}", TypeName(tunnel_.get()));
    }
    auto proxies = t->Proxies();
    if (!proxies) return Error::Format("proxyName[{}] not found", proxyName_);
    auto it = proxies->find(proxyName_);
    if (it == proxies->end() || !it->second) return Error::Format("proxyName[{}] not found", proxyName_);
    return New(it->second, true);
  }

  std::string proxyName_;
  constant::TunnelPtr tunnel_;
};

class singDialerOf final : public SingDialer {
 public:
  explicit singDialerOf(std::shared_ptr<constant::Dialer> d) : cDialer_(std::move(d)) {}

  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                   net::Address destination) override {
    return cDialer_->DialContext(std::move(ctx), std::move(network), destination.String());
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, net::Address destination) override {
    // A destination given only by name has no IP here.
    return cDialer_->ListenPacket(std::move(ctx), "udp", "", destination.AddrPort());
  }

 private:
  std::shared_ptr<constant::Dialer> cDialer_;
};

}  // namespace

void SetTracking(Tracking tracking) { Installed().Store(std::make_shared<const Tracking>(std::move(tracking))); }

std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

std::shared_ptr<constant::Dialer> NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

std::shared_ptr<SingDialer> NewSingDialer(std::shared_ptr<constant::Dialer> dialer) {
  return std::make_shared<singDialerOf>(std::move(dialer));
}

asio::awaitable<Result<net::ConnPtr>> SlowDownDialer::DialContext(Context::Ptr ctx, std::string network,
                                                                 std::string address) {
  auto d = Dialer;
  auto op = [d, ctx, network, address] { return d->DialContext(ctx, network, address); };
  co_return co_await slowdown::Do<net::ConnPtr>(*Slowdown, ctx, std::move(op));
}

asio::awaitable<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(Context::Ptr ctx, std::string network,
                                                                        std::string address, netip::AddrPort remote) {
  auto d = Dialer;
  auto op = [d, ctx, network, address, remote] { return d->ListenPacket(ctx, network, address, remote); };
  co_return co_await slowdown::Do<net::PacketConnPtr>(*Slowdown, ctx, std::move(op));
}

}  // namespace veltrane::proxydialer
