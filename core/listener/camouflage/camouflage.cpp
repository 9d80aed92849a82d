#include "core/listener/camouflage/camouflage.h"

#include "core/common/net/conn_context.h"
#include "core/listener/base/listen.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"

#include <algorithm>
#include <cctype>

namespace veltrane::listener {
namespace {

// The real site or decoy, through the tunnel with proxy as the special proxy.
std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string)> TunnelDial(constant::TunnelPtr tunnel,
                                                                                           std::string proxy) {
  return [tunnel = std::move(tunnel), proxy = std::move(proxy)](Context::Ptr,
                                                                std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return inner::HandleTcp(co_await asio::this_coro::executor, tunnel, address, proxy);
  };
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A layer's handshake under the client's handshake deadline, as on every
// other inbound: a client that never speaks is dropped. The layer lifts it
// itself where it hands a stranger to the real site.
asio::awaitable<Result<net::ConnPtr>> UnderDeadline(net::ConnHandler handshake, Context::Ptr ctx, net::ConnPtr raw) {
  BeginHandshake(*raw);
  auto c = co_await handshake(std::move(ctx), raw);
  if (c) EndHandshake(*raw);
  co_return c;
}

net::ConnHandler WithDeadline(net::ConnHandler handshake) {
  return [handshake = std::move(handshake)](Context::Ptr ctx, net::ConnPtr raw) {
    return UnderDeadline(handshake, std::move(ctx), std::move(raw));
  };
}

}  // namespace

net::ListenerPtr NewLayerListener(net::ListenerPtr l, net::ConnHandler handshake, std::string panic_text) {
  net::PanicLog log;
  if (!panic_text.empty())
    log = [panic_text](const Error& failure) { log::Errorln("{} server panic: {}\n{}", panic_text, failure.Message(), ""); };
  return net::NewHandleContextListener(Context::Background(), std::move(l), std::move(handshake), std::move(log));
}

namespace shadowtls {

Result<std::shared_ptr<Builder>> New(constant::TunnelPtr tunnel, const Options& o) {
  namespace t = transport::shadowtls;
  t::ServerConfig c;
  c.Version = o.Version;
  c.Password = o.Password;
  if (o.Version > 1)
    for (const auto& [name, h] : o.HandshakeForServerName)
      c.HandshakeForServerName.emplace_back(name, t::HandshakeTarget{h.Dest, TunnelDial(tunnel, h.Proxy)});
  for (const auto& u : o.Users) c.Users.push_back({u.Name, u.Password});
  c.Wildcard = o.WildcardSNI == "all" ? t::WildcardSNI::kAll
               : o.WildcardSNI == "authed" ? t::WildcardSNI::kAuthed
                                           : t::WildcardSNI::kOff;
  c.Handshake = {o.Handshake.Dest, TunnelDial(tunnel, o.Handshake.Proxy)};
  c.StrictMode = o.StrictMode;
  auto cfg = t::NewServerConfig(std::move(c));
  if (!cfg) return cfg.error();
  return std::make_shared<Builder>(*cfg);
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr l) const {
  auto c = c_;
  return NewLayerListener(std::move(l), WithDeadline([c](Context::Ptr ctx, net::ConnPtr raw) {
                            return transport::shadowtls::Server(std::move(ctx), std::move(raw), c);
                          }),
                          "shadowtls");
}

}  // namespace shadowtls

namespace restls {

std::shared_ptr<Builder> New(constant::TunnelPtr tunnel, const Options& o) {
  auto c = std::make_shared<transport::restls::ServerConfig>();
  c->ServerName = o.Dest;
  c->Password = o.Password;
  c->Script = o.RestlsScript;
  c->MinRecordLen = o.MinRecordLen;
  c->RateLimit = o.RateLimit;
  c->Dial = TunnelDial(std::move(tunnel), o.Proxy);
  return std::make_shared<Builder>(std::move(c));
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr l) const {
  auto c = c_;
  return NewLayerListener(std::move(l), WithDeadline([c](Context::Ptr ctx, net::ConnPtr raw) {
                            return transport::restls::Server(std::move(ctx), std::move(raw), c);
                          }),
                          "restls");
}

}  // namespace restls

namespace jls {

Result<std::shared_ptr<Builder>> New(constant::TunnelPtr tunnel, const Options& o) {
  transport::jls::ServerConfig c;
  for (const auto& u : o.Users) c.Users.push_back({u.Username, u.Password});
  c.SNI = o.SNI;
  c.Dest = o.Dest;
  c.RateLimit = o.RateLimit;
  c.Dial = TunnelDial(std::move(tunnel), o.Proxy);
  c.ALPN = o.ALPN;
  auto cfg = transport::jls::NewServerConfig(std::move(c));
  if (!cfg) return cfg.error();
  return std::make_shared<Builder>(*cfg);
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr l) const {
  auto c = c_;
  // JLS has no fault logger: a fault only closes the connection.
  return NewLayerListener(std::move(l), WithDeadline([c](Context::Ptr ctx, net::ConnPtr raw) {
                            return transport::jls::Server(std::move(ctx), std::move(raw), c);
                          }),
                          "");
}

}  // namespace jls

namespace tlsmirror {
namespace {

class EnrollmentTunnel final : public constant::Tunnel {
 public:
  EnrollmentTunnel(constant::TunnelPtr t, std::string key, std::string host)
      : t_(std::move(t)), key_(std::move(key)), host_(std::move(host)) {}
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    if (m && m->NetWork == constant::NetWork::kTCP && m->DstPort == 80 && EqualFold(m->Host, host_)) {
      auto serve = transport::tlsmirror::Server().ServeEnrollmentControlConnection;
      // No conditional around the co_await: g++ 12 frees the conditional's
      // temporary wrongly in a coroutine.
      Error err = transport::tlsmirror::ErrNotAvailable;
      if (serve) err = co_await serve(Context::Background(), conn, key_);
      if (err) {
        log::Warnln("tlsmirror enrollment control connection failed: {}", err.Message());
        conn->Close();
      }
      co_return;
    }
    co_await t_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    t_->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { return t_->NatTable(); }

 private:
  constant::TunnelPtr t_;
  std::string key_, host_;
};

}  // namespace

constant::TunnelPtr Builder::WrapTunnel(constant::TunnelPtr tunnel) const {
  if (!o_.ConnectionEnrolment) return tunnel;
  auto hooks = transport::tlsmirror::Server();
  if (!hooks.DecodePrimaryKey || !hooks.ServerIdentifierHost) return tunnel;
  auto key = hooks.DecodePrimaryKey(o_.PrimaryKey);
  if (!key) return tunnel;
  auto host = hooks.ServerIdentifierHost(*key);
  if (!host) return tunnel;
  return std::make_shared<EnrollmentTunnel>(std::move(tunnel), o_.PrimaryKey, *host);
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr l) const {
  auto o = o_;
  auto tunnel = tunnel_;
  // The mirror lifts the deadline once the client's TLS handshake with the
  // real site is through.
  return NewLayerListener(
      std::move(l),
      WithDeadline([o, tunnel](Context::Ptr ctx, net::ConnPtr raw) -> asio::awaitable<Result<net::ConnPtr>> {
        auto dest = inner::HandleTcp(raw->GetExecutor(), tunnel, o.Dest, o.Proxy);
        if (!dest) co_return dest.error();
        auto serve = transport::tlsmirror::Server().ServeConnReady;
        if (!serve) {
          (*dest)->Close();
          co_return transport::tlsmirror::ErrNotAvailable;
        }
        transport::tlsmirror::ServerSettings s{o.PrimaryKey,          o.ExplicitNonceCipherSuites,
                                               o.DeferInstanceDerivedWriteTime, o.TransportLayerPadding,
                                               o.ConnectionEnrolment, o.SequenceWatermarkingEnabled};
        auto c = co_await serve(ctx, raw, *dest, s);
        if (!c) (*dest)->Close();
        co_return c;
      }),
      "tlsmirror");
}

}  // namespace tlsmirror
namespace {

SocketsWrap WrapEach(std::function<net::ListenerPtr(net::ListenerPtr)> layer) {
  return [layer = std::move(layer)](std::vector<net::ListenerPtr>& sockets) -> Error {
    for (auto& l : sockets) l = layer(std::move(l));
    return {};
  };
}

}  // namespace

Result<SocketsWrap> CamouflageWrap(constant::TunnelPtr tunnel, const config::ShadowTLS& st, const config::ResTLS& rt,
                                   const config::JLSConfig& j) {
  if (st.Enable) {
    shadowtls::Options o;
    o.Enable = true;
    o.Version = st.Version;
    o.Password = st.Password;
    for (const auto& u : st.Users.value_or(std::vector<config::ShadowTLSUser>{})) o.Users.push_back({u.Name, u.Password});
    o.Handshake = {st.Handshake.Dest, st.Handshake.Proxy};
    if (st.HandshakeForServerName)
      for (const auto& [name, h] : *st.HandshakeForServerName) o.HandshakeForServerName.push_back({name, {h.Dest, h.Proxy}});
    o.StrictMode = st.StrictMode;
    o.WildcardSNI = st.WildcardSNI;
    auto b = shadowtls::New(std::move(tunnel), o);
    if (!b) return b.error();
    return WrapEach([b = *b](net::ListenerPtr l) { return b->NewListener(std::move(l)); });
  }
  if (rt.Enable) {
    auto b = restls::New(std::move(tunnel), {.Enable = true, .Dest = rt.Dest, .Password = rt.Password,
                                             .RestlsScript = rt.RestlsScript, .MinRecordLen = rt.MinRecordLen,
                                             .RateLimit = rt.RateLimit, .Proxy = rt.Proxy});
    return WrapEach([b](net::ListenerPtr l) { return b->NewListener(std::move(l)); });
  }
  if (j.Enable) {
    jls::Options o;
    o.Enable = true;
    for (const auto& u : j.Users.value_or(std::vector<config::JLSUser>{})) o.Users.push_back({u.Username, u.Password});
    o.SNI = j.SNI;
    o.Dest = j.Dest;
    o.ALPN = j.ALPN.value_or(std::vector<std::string>{});
    o.Proxy = j.Proxy;
    o.RateLimit = j.RateLimit;
    auto b = jls::New(std::move(tunnel), o);
    if (!b) return b.error();
    return WrapEach([b = *b](net::ListenerPtr l) { return b->NewListener(std::move(l)); });
  }
  return SocketsWrap{};
}

std::string LayerUser(const net::ConnPtr& c) {
  std::string user;
  if (auto u = transport::shadowtls::UserFromConn(c); u.second) user = u.first;
  if (auto u = transport::jls::UserFromConn(c); u.second) user = u.first;
  return user;
}

}  // namespace veltrane::listener
