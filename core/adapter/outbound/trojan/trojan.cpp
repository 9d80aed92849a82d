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

Trojan::Trojan(const BaseOption& base, TrojanOption option)
    : GrpcStreamBase(base, option.Basic, StreamSettings{.wrapHandshake = true, .tls = nullptr}),
      option_(std::move(option)),
      key_(tj::NewKey(option_.Password)) {}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  if (option.SNI.empty()) option.SNI = option.Server;
  const SecurityLayerRecords records{option.ECHOpts, option.ShadowTLSOpts, option.RestlsOpts, option.JLSOpts,
                                     option.RealityOpts};
  auto layers = ParseSecurityLayers(records);
  if (!layers) return layers.error();
  auto state = ParseSecurityState(records, option.SNI, option.ClientFingerprint);
  if (!state) return state.error();
  transport::shadowsocks::core::CipherPtr ss;
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Error::New("empty password");
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
    auto c = transport::shadowsocks::core::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
    if (!c) return c.error();
    ss = *c;
  }
  // WebSocket's own TLS speaks http/1.1 unless told otherwise; the plain
  // path offers h2 as well.
  auto alpn = v2::NextProtos(v2::Adapter::kTrojan, option.Network, option.ALPN);
  WebsocketLayer ws;
  if (option.Network == "ws") {
    auto l = MakeWebsocketLayer(option.SNI, option.TLSOpts, option.ClientFingerprint, *state,
                                alpn.value_or(std::vector<std::string>{}));
    if (!l) return l.error();
    ws = std::move(*l);
  }
  BaseOption b = NewBaseOption(option, constant::AdapterType::kTrojan, option.UDP);
  auto t = std::make_shared<Trojan>(b, std::move(option));
  const auto& o = t->option_;
  t->tls_ = MakeTLSRecord(o.SNI, o.TLSOpts, o.ClientFingerprint, std::move(alpn), *state);
  t->wsLayer_ = std::move(ws.record);
  t->wsTLS_ = std::move(ws.tls);
  t->ss_ = std::move(ss);
  if (o.Network == "grpc") {
    auto tc = MakeTLSRecord(v2::GrpcTLSHost(v2::Adapter::kTrojan, o.SNI, o.Server), o.TLSOpts, o.ClientFingerprint,
                            v2::NextProtos(v2::Adapter::kTrojan, "grpc", o.ALPN), *state);
    t->startGrpc(std::move(tc), v2::GrpcHost(v2::Adapter::kTrojan, o.SNI, o.Server, o.Port), o.GrpcOpts);
  }
  return t;
}



Error Trojan::checkDestination(const constant::Metadata& metadata) const {
  // A name the address's one-byte length cannot carry fails before the dial.
  auto addr = serializesSocksAddr(metadata);
  return addr ? Error{} : addr.error();
}

asio::awaitable<Result<net::ConnPtr>> Trojan::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (grpc_) co_return c;  // TLS is inside the gRPC client's connections
  // Always TLS; no h2 or http carrier.
  const V2Carriers k{option_.Network, option_.WSOpts, option_.SNI, option_.Port, false, nullptr, nullptr, {}};
  co_return co_await v2Layers(std::move(ctx), std::move(c), k);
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
  // The wrapper is named first: g++ 12 may destroy a temporary built inside
  // a co_await twice.
  PacketWrapper wrap = [](net::ConnPtr s, const constant::Metadata&) -> Result<net::PacketConnPtr> {
    return tj::NewPacketConn(std::move(s));
  };
  co_return co_await listenPacketOverStream(std::move(ctx), std::move(metadata), std::move(wrap));
}

VELTRANE_REGISTER(ProxyKind, "trojan", MakeConstructor<TrojanOption>(NewTrojan));

}  // namespace veltrane::adapter::outbound::trojan
