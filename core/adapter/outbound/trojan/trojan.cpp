#include "core/adapter/outbound/trojan/trojan.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/conn_context.h"


namespace veltrane::adapter::outbound::trojan {

namespace tj = transport::trojan;

void TrojanSSOption::Describe(structure::Record<TrojanSSOption>& r) {
  r.Field("Enabled", &TrojanSSOption::Enabled, R"(proxy:"enabled")");
  r.Field("Method", &TrojanSSOption::Method, R"(proxy:"method,omitempty")");
  r.Field("Password", &TrojanSSOption::Password, R"(proxy:"password,omitempty")");
}

void TrojanOption::Describe(structure::Record<TrojanOption>& r) {
  DescribeServer(r);
  r.Field("Password", &TrojanOption::Password, R"(proxy:"password")");
  r.Field("ALPN", &TrojanOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("SNI", &TrojanOption::SNI, R"(proxy:"sni,omitempty")");
  r.Embed("TLSOptions", &TrojanOption::TLSOpts);
  r.Field("ClientFingerprint", &TrojanOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  r.Field("UDP", &TrojanOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("Network", &TrojanOption::Network, R"(proxy:"network,omitempty")");
  r.Field("ECHOpts", &TrojanOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("RealityOpts", &TrojanOption::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  r.Field("GrpcOpts", &TrojanOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")");
  r.Field("WSOpts", &TrojanOption::WSOpts, R"(proxy:"ws-opts,omitempty")");
  r.Field("SSOpts", &TrojanOption::SSOpts, R"(proxy:"ss-opts,omitempty")");
  r.Field("ShadowTLSOpts", &TrojanOption::ShadowTLSOpts, R"(proxy:"shadow-tls-opts,omitempty")");
  r.Field("RestlsOpts", &TrojanOption::RestlsOpts, R"(proxy:"restls-opts,omitempty")");
  r.Field("JLSOpts", &TrojanOption::JLSOpts, R"(proxy:"jls-opts,omitempty")");
}

Result<SecurityLayers> ParseSecurityLayers(const TrojanOption& o) {
  return outbound::ParseSecurityLayers({o.ECHOpts, o.ShadowTLSOpts, o.RestlsOpts, o.JLSOpts, o.RealityOpts});
}

Trojan::Trojan(const BaseOption& base, TrojanOption option, std::shared_ptr<const tls::Config> tlsConfig)
    : StreamBase(base, option.Basic, StreamSettings{.wrapHandshake = true, .tls = nullptr}),
      option_(std::move(option)),
      key_(tj::NewKey(option_.Password)),
      tls_(std::move(tlsConfig)) {}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  if (option.SNI.empty()) option.SNI = option.Server;
  auto layers = ParseSecurityLayers(option);
  if (!layers) return layers.error();
  transport::shadowsocks::core::CipherPtr ss;
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Error::New("empty password");
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
    auto c = transport::shadowsocks::core::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
    if (!c) return c.error();
    ss = *c;
  }
  if (option.Network == "grpc") return Error::Wrap("grpc", ErrNotAvailable);
  // WebSocket's own TLS speaks http/1.1 unless told otherwise; the plain
  // path offers h2 as well.
  std::vector<std::string> alpn;
  if (option.ALPN)
    alpn = *option.ALPN;
  else if (option.Network == "ws")
    alpn = {"http/1.1"};
  else
    alpn = {"h2", "http/1.1"};
  auto cfg = NewClientTLSConfig(option.SNI, option.TLSOpts, std::move(alpn));
  if (!cfg) return cfg.error();
  std::string layer;
  if (!layers->names.empty()) layer = layers->names.front();
  else if (layers->ech) layer = "ECH";
  BaseOption b = NewBaseOption(option, constant::AdapterType::kTrojan, option.UDP);
  auto t = std::make_shared<Trojan>(b, std::move(option), std::move(*cfg));
  t->layer_ = std::move(layer);
  t->ss_ = std::move(ss);
  return t;
}

Error Trojan::checkDestination(const constant::Metadata& metadata) const {
  // A name the address's one-byte length cannot carry fails before the dial.
  auto addr = serializesSocksAddr(metadata);
  return addr ? Error{} : addr.error();
}

asio::awaitable<Result<net::ConnPtr>> Trojan::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (!layer_.empty()) co_return Error::Wrap(layer_, ErrNotAvailable);
  auto t = co_await tlsLayer(ctx, std::move(c), tls_);
  if (!t) co_return t.error();
  if (option_.Network != "ws") co_return *t;
  co_return co_await transport::vmess::StreamWebsocketConn(ctx, *t, NewWebsocketConfig(option_.WSOpts, option_.SNI, option_.Port));
}

asio::awaitable<Result<net::ConnPtr>> Trojan::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                               const constant::Metadata& metadata) {
  if (ss_) c = ss_->StreamConn(std::move(c));
  auto addr = serializesSocksAddr(metadata);
  if (!addr) co_return addr.error();
  const uint8_t cmd = metadata.NetWork == constant::NetWork::kUDP ? tj::CommandUDP : tj::CommandTCP;
  if (auto ec = co_await tj::WriteHeader(*c, cmd, *addr, key_)) co_return Error(ec);
  co_return c;
}

asio::awaitable<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context::Ptr ctx,
                                                                            constant::MetadataPtr metadata) {
  co_return co_await listenPacketOverStream(
      std::move(ctx), std::move(metadata),
      [](net::ConnPtr s, const constant::Metadata&) -> Result<net::PacketConnPtr> { return tj::NewPacketConn(std::move(s)); });
}

VELTRANE_REGISTER(ProxyKind, "trojan", MakeConstructor<TrojanOption>(NewTrojan));

}  // namespace veltrane::adapter::outbound::trojan
