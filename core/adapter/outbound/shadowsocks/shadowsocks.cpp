#include "core/adapter/outbound/shadowsocks/shadowsocks.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/adapters.h"
#include "core/common/net/conn_context.h"
#include "core/adapter/outbound/tlsopts.h"
#include "core/adapter/outbound/tlsutil.h"
#include "core/common/textfmt/textfmt.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/uot/uot.h"

#include <fmt/format.h>

namespace veltrane::adapter::outbound::shadowsocks {

namespace method = transport::shadowsocks::method;
namespace s5 = transport::socks5;

void ShadowSocksOption::Describe(structure::Record<ShadowSocksOption>& r) {
  DescribeServer(r);
  r.Field("Password", &ShadowSocksOption::Password, R"(proxy:"password")");
  r.Field("Cipher", &ShadowSocksOption::Cipher, R"(proxy:"cipher")");
  r.Field("UDP", &ShadowSocksOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("Plugin", &ShadowSocksOption::Plugin, R"(proxy:"plugin,omitempty")");
  r.Field("PluginOpts", &ShadowSocksOption::PluginOpts, R"(proxy:"plugin-opts,omitempty")");
  r.Field("UDPOverTCP", &ShadowSocksOption::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")");
  r.Field("UDPOverTCPVersion", &ShadowSocksOption::UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")");
  r.Field("ClientFingerprint", &ShadowSocksOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

void SimpleObfsOption::Describe(structure::Record<SimpleObfsOption>& r) {
  r.Field("Mode", &SimpleObfsOption::Mode, R"(obfs:"mode,omitempty")");
  r.Field("Host", &SimpleObfsOption::Host, R"(obfs:"host,omitempty")");
}

void V2rayObfsOption::Describe(structure::Record<V2rayObfsOption>& r) {
  r.Field("Mode", &V2rayObfsOption::Mode, R"(obfs:"mode")");
  r.Field("Host", &V2rayObfsOption::Host, R"(obfs:"host,omitempty")");
  r.Field("Path", &V2rayObfsOption::Path, R"(obfs:"path,omitempty")");
  r.Field("TLS", &V2rayObfsOption::TLS, R"(obfs:"tls,omitempty")");
  r.Field("ECHOpts", &V2rayObfsOption::ECHOpts, R"(obfs:"ech-opts,omitempty")");
  r.Field("Fingerprint", &V2rayObfsOption::Fingerprint, R"(obfs:"fingerprint,omitempty")");
  r.Field("Certificate", &V2rayObfsOption::Certificate, R"(obfs:"certificate,omitempty")");
  r.Field("PrivateKey", &V2rayObfsOption::PrivateKey, R"(obfs:"private-key,omitempty")");
  r.Field("Headers", &V2rayObfsOption::Headers, R"(obfs:"headers,omitempty")");
  r.Field("SkipCertVerify", &V2rayObfsOption::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &V2rayObfsOption::NameCertVerify, R"(obfs:"name-cert-verify,omitempty")");
  r.Field("Mux", &V2rayObfsOption::Mux, R"(obfs:"mux,omitempty")");
  r.Field("V2rayHttpUpgrade", &V2rayObfsOption::V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")");
  r.Field("V2rayHttpUpgradeFastOpen", &V2rayObfsOption::V2rayHttpUpgradeFastOpen,
          R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")");
}

void KcpTunOption::Describe(structure::Record<KcpTunOption>& r) {
#define VELTRANE_KCPTUN_DESCRIBE(field, key) \
  r.Field(#field, &transport::kcptun::Settings::field, R"(obfs:")" key R"(,omitempty")");
  VELTRANE_KCPTUN_KEYS(VELTRANE_KCPTUN_DESCRIBE)
#undef VELTRANE_KCPTUN_DESCRIBE
}

namespace {

struct ECHSwitch {
  bool Enable = false;
  static void Describe(structure::Record<ECHSwitch>& r) { r.Field("Enable", &ECHSwitch::Enable, R"(obfs:"enable,omitempty")"); }
};

}  // namespace

ShadowSocks::ShadowSocks(const BaseOption& base, ShadowSocksOption option, method::MethodPtr method,
                         std::string obfsMode)
    : StreamBase(base, option.Basic, StreamSettings{}),
      option_(std::move(option)),
      method_(std::move(method)),
      obfsMode_(std::move(obfsMode)) {}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
  const std::string addr = option.Addr();
  auto m = method::CreateMethod(option.Cipher, option.Password);
  if (!m) return Error::WithCause(fmt::format("ss {} cipher: {} initialize error: {}", addr, option.Cipher,
                                              m.error().Message()),
                                  m.error());
  auto wrap = [&addr](const char* what, const Error& cause) {
    return Error::WithCause(fmt::format("ss {} initialize {} error: {}", addr, what, cause.Message()), cause);
  };
  std::string obfsMode;
  SimpleObfsOption obfs;
  transport::v2rayplugin::Option v2ray;
  std::shared_ptr<const tls::Config> v2rayTLS;
  std::optional<transport::gost::WebsocketOption> gost;
  std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS;
  std::shared_ptr<const transport::restls::ClientConfig> restls;
  std::shared_ptr<const transport::jls::ClientConfig> jls;
  std::shared_ptr<transport::kcptun::Client> kcptun;
  const std::string& plugin = option.Plugin;
  if (plugin == "obfs") {
    SimpleObfsOption o;
    if (Error e = PluginOptionDecoder().Decode(option.PluginOpts, &o)) return wrap("obfs", e);
    if (o.Mode != "tls" && o.Mode != "http") return Error::Format("ss {} obfs mode error: {}", addr, o.Mode);
    if (o.Host.empty()) o.Host = kDefaultPluginHost;
    obfsMode = o.Mode;
    obfs = o;
  } else if (plugin == "v2ray-plugin" || plugin == "gost-plugin") {
    V2rayObfsOption o;
    o.Host = kDefaultPluginHost;
    const char* what = plugin == "v2ray-plugin" ? "v2ray-plugin" : "gost-plugin";
    if (Error e = PluginOptionDecoder().Decode(option.PluginOpts, &o)) return wrap(what, e);
    if (o.Mode != "websocket") return Error::Format("ss {} obfs mode error: {}", addr, o.Mode);
    v2ray.Host = o.Host;
    v2ray.Path = o.Path;
    v2ray.Headers = o.Headers;
    v2ray.Mux = o.Mux;
    v2ray.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
    v2ray.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
    if (o.TLS) {
      v2ray.TLS = true;
      ECHSwitch ech;
      if (Error e = PluginOptionDecoder().Decode(o.ECHOpts, &ech)) return wrap(what, e);
      if (ech.Enable) return wrap(what, Error::Wrap("ech-opts", method::ErrNotAvailable));
      std::string sni = o.Host;
      for (const auto& [k, v] : o.Headers)
        if (textfmt::CanonicalHeaderKey(k) == "Host") sni = v;
      TLSOptions t{.SkipCertVerify = o.SkipCertVerify, .NameCertVerify = o.NameCertVerify,
                   .Fingerprint = o.Fingerprint, .Certificate = o.Certificate, .PrivateKey = o.PrivateKey};
      auto cfg = NewClientTLSConfig(sni, t, {"http/1.1"});
      if (!cfg) return wrap(what, cfg.error());
      v2rayTLS = *cfg;
    }
    if (plugin == "gost-plugin")
      gost = transport::gost::WebsocketOption{.Host = o.Host, .Port = std::to_string(option.Port), .Path = o.Path,
                                              .Headers = o.Headers, .TLS = v2rayTLS, .Mux = o.Mux};
    obfsMode = "websocket";
  } else if (plugin == "shadow-tls") {
    ShadowTLSPluginOption o;
    if (Error e = PluginOptionDecoder().Decode(option.PluginOpts, &o)) return wrap("shadow-tls-plugin", e);
    shadowTLS = o.Build(option.ClientFingerprint);
    obfsMode = "shadow-tls";
  } else if (plugin == "restls") {
    RestlsPluginOption o;
    if (Error e = PluginOptionDecoder().Decode(option.PluginOpts, &o)) return wrap("restls-plugin", e);
    auto c = o.Build(option.ClientFingerprint);
    if (!c) return wrap("restls-plugin", c.error());
    restls = *c;
    obfsMode = "restls";
  } else if (plugin == "jls") {
    JLSPluginOption o;
    if (Error e = PluginOptionDecoder().Decode(option.PluginOpts, &o)) return wrap("jls-plugin", e);
    auto c = o.Build(option.ClientFingerprint);
    if (!c) return wrap("jls-plugin", c.error());
    jls = *c;
    obfsMode = "jls";
  } else if (plugin == "kcptun") {
    KcpTunOption o;
    if (Error e = PluginOptionDecoder().Decode(option.PluginOpts, &o)) return wrap("kcptun-plugin", e);
    // 0 takes the default of 1; the slot count is 16 bits and never 0.
    if (o.Conn < 0 || o.Conn > 65535)
      return wrap("kcptun-plugin", Error::Format("conn must be between 1 and 65535, got {}", o.Conn));
    if (o.Crypt == "aes-128-gcm") return wrap("kcptun-plugin", Error::Wrap("crypt aes-128-gcm", method::ErrNotAvailable));
    kcptun = transport::kcptun::NewClient(o);
    option.UDPOverTCP = true;
    obfsMode = "kcptun";
  }
  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = 1;
  if (option.UDPOverTCPVersion != 1 && option.UDPOverTCPVersion != 2)
    return Error::Format("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion);
  BaseOption b = NewBaseOption(option, constant::AdapterType::kShadowsocks, option.UDP);
  auto ss = std::make_shared<ShadowSocks>(b, std::move(option), std::move(*m), std::move(obfsMode));
  ss->obfsOption_ = std::move(obfs);
  ss->v2rayOption_ = std::move(v2ray);
  ss->v2rayTLS_ = std::move(v2rayTLS);
  ss->gostOption_ = std::move(gost);
  ss->shadowTLSOption_ = std::move(shadowTLS);
  ss->restlsConfig_ = std::move(restls);
  ss->jlsConfig_ = std::move(jls);
  ss->kcptunClient_ = std::move(kcptun);
  return ss;
}

Error ShadowSocks::Close() {
  if (kcptunClient_) kcptunClient_->Close();
  return {};
}

asio::awaitable<Result<transport::kcptun::DialResult>> ShadowSocks::listenPacketForKcp(Context::Ptr ctx) {
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return server.error();
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  co_return transport::kcptun::DialResult{*pc, net::Address::UDP(*server)};
}

asio::awaitable<Result<net::ConnPtr>> ShadowSocks::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  if (!kcptunClient_) co_return co_await StreamBase::dialRaw(std::move(ctx), metadata);
  auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  transport::kcptun::DialFunc dial = [self](Context::Ptr c) { return self->listenPacketForKcp(std::move(c)); };
  auto s = co_await kcptunClient_->OpenStream(ctx, dial);
  if (!s) co_return connectFailure(s.error());
  co_return *s;
}

asio::awaitable<Result<net::ConnPtr>> ShadowSocks::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (gostOption_) {
    // TLS, the upgrade and the smux session end with the dial's context.
    auto finish = net::SetupContextForConn(ctx, c);
    auto ws = co_await transport::gost::NewGostWebsocket(ctx, c, *gostOption_);
    Error err = ws ? Error{} : ws.error();
    co_await finish(&err);
    if (err) ws = err;
    if (!ws) co_return Error::WithCause(fmt::format("{} connect error: {}", Addr(), ws.error().Message()), ws.error());
    co_return *ws;
  }
  if (obfsMode_ == "websocket") {
    if (v2rayTLS_) {
      auto t = co_await tlsLayer(ctx, c, v2rayTLS_);
      if (!t) co_return t.error();
      c = *t;
    }
    // The upgrade exchange ends with the dial's context.
    auto finish = net::SetupContextForConn(ctx, c);
    auto ws = co_await transport::v2rayplugin::NewV2rayObfs(c, v2rayOption_);
    Error err = ws ? Error{} : ws.error();
    co_await finish(&err);
    if (err) ws = err;
    if (!ws) co_return Error::WithCause(fmt::format("{} connect error: {}", Addr(), ws.error().Message()), ws.error());
    co_return *ws;
  }
  if (shadowTLSOption_) co_return co_await transport::shadowtls::NewShadowTLS(std::move(ctx), std::move(c), *shadowTLSOption_);
  if (restlsConfig_) {
    auto r = co_await transport::restls::NewRestls(std::move(ctx), std::move(c), *restlsConfig_);
    if (!r) co_return Error::WithCause(fmt::format("{} (restls) connect error: {}", Addr(), r.error().Message()), r.error());
    co_return *r;
  }
  if (jlsConfig_) {
    auto r = co_await transport::jls::NewClient(std::move(ctx), std::move(c), *jlsConfig_);
    if (!r) co_return Error::WithCause(fmt::format("{} (jls) connect error: {}", Addr(), r.error().Message()), r.error());
    co_return *r;
  }
  if (obfsMode_ == "tls") co_return transport::simpleobfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  if (obfsMode_ == "http") {
    std::string port = std::to_string(option_.Port);
    co_return transport::simpleobfs::NewHTTPObfs(std::move(c), obfsOption_.Host, std::move(port));
  }
  co_return c;
}

asio::awaitable<Result<net::ConnPtr>> ShadowSocks::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                                    const constant::Metadata& metadata) {
  Result<std::vector<uint8_t>> dest = std::vector<uint8_t>{};
  if (metadata.NetWork == constant::NetWork::kUDP && option_.UDPOverTCP)
    dest = transport::uot::RequestDestination(option_.UDPOverTCPVersion);
  else
    dest = serializesSocksAddr(metadata);
  if (!dest) co_return dest.error();
  // Behind a camouflage layer the header goes with the first write.
  const bool early = shadowTLSOption_ || restlsConfig_ || jlsConfig_;
  if (early || net::NeedHandshake(c)) co_return method_->DialEarlyConn(std::move(c), std::move(*dest));
  co_return co_await method_->DialConn(std::move(c), *dest);
}

asio::awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context::Ptr ctx,
                                                                                 constant::MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    // The metadata's network is UDP, so the stream goes to the magic name.
    auto c = co_await DialContext(ctx, metadata);
    if (!c) co_return c.error();
    if (Error err = co_await Base::ResolveUDP(ctx, metadata)) {
      (*c)->Close();
      co_return err;
    }
    auto dst = metadata->UDPAddr();
    if (!dst) {
      (*c)->Close();
      co_return Error::New("invalid udp destination");
    }
    net::PacketConnPtr pc;
    if (option_.UDPOverTCPVersion == transport::uot::kLegacyVersion) {
      pc = transport::uot::NewConn(*c);
    } else {
      auto lazy = transport::uot::NewLazyConn(*c, {.IsConnect = false, .Destination = *dst});
      if (!lazy) {
        (*c)->Close();
        co_return lazy.error();
      }
      pc = *lazy;
    }
    co_return NewPacketConn(net::NewThreadSafePacketConn(pc), shared_from_this());
  }
  if (Error err = co_await Base::ResolveUDP(ctx, metadata)) co_return err;
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return server.error();
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  auto ss = method_->DialPacketConn(*pc, net::Address::UDP(*server));
  co_return NewPacketConn(ss, shared_from_this());
}

VELTRANE_REGISTER(ProxyKind, "ss", MakeConstructor<ShadowSocksOption>(NewShadowSocks));

}  // namespace veltrane::adapter::outbound::shadowsocks
