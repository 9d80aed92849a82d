#include "core/adapter/outbound/vless/vless.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/convert/useragent.h"
#include "core/common/net/adapters.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/vmess/websocket.h"

#include <algorithm>
#include <cctype>

namespace veltrane::adapter::outbound::vless {

namespace vl = transport::vless;
namespace vp = transport::vmess::protocol;

void VlessOption::Describe(structure::Record<VlessOption>& r) {
  DescribeServer(r);
  r.Field("UUID", &VlessOption::UUID, R"(proxy:"uuid")");
  r.Field("Flow", &VlessOption::Flow, R"(proxy:"flow,omitempty")");
  r.Field("TLS", &VlessOption::TLS, R"(proxy:"tls,omitempty")");
  r.Field("ALPN", &VlessOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("UDP", &VlessOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("PacketAddr", &VlessOption::PacketAddr, R"(proxy:"packet-addr,omitempty")");
  r.Field("XUDP", &VlessOption::XUDP, R"(proxy:"xudp,omitempty")");
  r.Field("PacketEncoding", &VlessOption::PacketEncoding, R"(proxy:"packet-encoding,omitempty")");
  r.Field("Encryption", &VlessOption::Encryption, R"(proxy:"encryption,omitempty")");
  r.Field("Network", &VlessOption::Network, R"(proxy:"network,omitempty")");
  r.Field("ECHOpts", &VlessOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("RealityOpts", &VlessOption::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  r.Field("ShadowTLSOpts", &VlessOption::ShadowTLSOpts, R"(proxy:"shadow-tls-opts,omitempty")");
  r.Field("RestlsOpts", &VlessOption::RestlsOpts, R"(proxy:"restls-opts,omitempty")");
  r.Field("JLSOpts", &VlessOption::JLSOpts, R"(proxy:"jls-opts,omitempty")");
  r.Field("HTTPOpts", &VlessOption::HTTPOpts, R"(proxy:"http-opts,omitempty")");
  r.Field("HTTP2Opts", &VlessOption::HTTP2Opts, R"(proxy:"h2-opts,omitempty")");
  r.Field("GrpcOpts", &VlessOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")");
  r.Field("WSOpts", &VlessOption::WSOpts, R"(proxy:"ws-opts,omitempty")");
  r.Field("XHTTPOpts", &VlessOption::XHTTPOpts, R"(proxy:"xhttp-opts,omitempty")");
  r.Field("WSHeaders", &VlessOption::WSHeaders, R"(proxy:"ws-headers,omitempty")");
  r.Embed("TLSOptions", &VlessOption::TLSOpts);
  r.Field("ServerName", &VlessOption::ServerName, R"(proxy:"servername,omitempty")");
  r.Field("ClientFingerprint", &VlessOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

Result<vl::DstAddr> ParseVlessAddr(const constant::Metadata& metadata, bool xudp) {
  return vl::DestinationAddr(metadata.Host, metadata.DstIP, metadata.DstPort,
                             metadata.NetWork == constant::NetWork::kUDP, xudp);
}

Vless::Vless(const BaseOption& base, VlessOption option)
    : StreamBase(base, option.Basic, StreamSettings{.errors = ConnectError::kText, .wrapHandshake = true, .tls = nullptr}),
      option_(std::move(option)) {}

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  // A flow names the Vision flow in its first 16 characters (a suffix, such
  // as a transport hint, is dropped); shorter texts such as "none" mean none.
  std::optional<vl::Addons> addons;
  if (option.Flow.size() >= vl::kFlowVision.size()) {
    const std::string cut = option.Flow.substr(0, vl::kFlowVision.size());
    if (cut != vl::kFlowVision) return Error::Format("unsupported xtls flow type: {}", cut);
    addons = vl::Addons{cut, {}};
  }

  // XUDP unless packet-addr is chosen; xudp: false does not turn it off.
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  auto encryption = NewEncryptionClient(option.Encryption);
  if (!encryption) return encryption.error();

  auto layers = ParseSecurityLayers({option.ECHOpts, option.ShadowTLSOpts, option.RestlsOpts, option.JLSOpts,
                                     option.RealityOpts});
  if (!layers) return layers.error();
  std::string layer;
  if (!layers->names.empty()) {
    layer = layers->names.front();
    if (!option.TLS) return Error::Format("{} requires TLS", layer);
  } else if (layers->ech) {
    layer = "ECH";
  }
  if (option.Network == "xhttp") return Error::Wrap("xhttp", ErrNotAvailable);
  v2::DefaultH2Hosts(option.Network, option.HTTP2Opts);

  std::shared_ptr<const tls::Config> plain, ws;
  if (option.TLS && option.Network != "grpc" && option.Network != "h2" && option.Network != "http") {
    if (option.Network == "ws") {
      // The WebSocket's TLS names the Host header when no servername is set.
      std::string wsHost = option.ServerName;
      if (wsHost.empty()) {
        for (const auto& [k, v] : option.WSOpts.Headers) {
          std::string lower = k;
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
          if (lower == "host") wsHost = v;
        }
      }
      if (wsHost.empty()) wsHost = option.Server;
      auto w = NewClientTLSConfig(wsHost, option.TLSOpts, {"http/1.1"});
      if (!w) return w.error();
      ws = std::move(*w);
    } else {
      std::string host = option.ServerName.empty() ? option.Server : option.ServerName;
      auto cfg = NewClientTLSConfig(host, option.TLSOpts, option.ALPN.value_or(std::vector<std::string>{}));
      if (!cfg) return cfg.error();
      plain = std::move(*cfg);
    }
  }

  BaseOption b = NewBaseOption(option, constant::AdapterType::kVless, option.UDP);
  b.XUDP = option.XUDP;
  auto v = std::make_shared<Vless>(b, std::move(option));
  v->client_ = vl::Client{utils::UUIDMap(v->option_.UUID), std::move(addons)};
  v->encryption_ = std::move(*encryption);
  v->tls_ = std::move(plain);
  v->wsTLS_ = std::move(ws);
  v->layer_ = std::move(layer);
  if (v->option_.Network == "grpc") {
    const auto& o = v->option_;
    std::optional<transport::vmess::TLSConfig> tc = v->tlsRecord();
    if (tc) tc->NextProtos = v2::NextProtos(v2::Adapter::kVLESS, "grpc", o.ALPN);
    // Every HTTP/2 connection goes to the configured server.
    transport::gun::DialFunc dial = [dialer = v->GetDialer(), addr = v->Addr()](
                                        Context::Ptr ctx, std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await dialer->DialContext(ctx, "tcp", addr);
      if (!c) co_return Error::Format("{} connect error: {}", addr, c.error().Message());
      co_return net::ConnPtr(*c);
    };
    v->grpc_ = v2::NewGrpcClient(
        std::move(dial), std::move(tc),
        v2::GrpcConfig(o.GrpcOpts, v2::GrpcHost(v2::Adapter::kVLESS, o.ServerName, o.Server, uint16_t(o.Port))),
        o.GrpcOpts);
  }
  return v;
}

std::optional<transport::vmess::TLSConfig> Vless::tlsRecord() const {
  if (!option_.TLS) return std::nullopt;
  transport::vmess::TLSConfig tc;
  tc.Host = option_.ServerName.empty() ? option_.Server : option_.ServerName;
  tc.SkipCertVerify = option_.TLSOpts.SkipCertVerify;
  tc.NameCertVerify = option_.TLSOpts.NameCertVerify;
  tc.FingerPrint = option_.TLSOpts.Fingerprint;
  tc.Certificate = option_.TLSOpts.Certificate;
  tc.PrivateKey = option_.TLSOpts.PrivateKey;
  tc.ClientFingerprint = option_.ClientFingerprint;
  tc.NextProtos = option_.ALPN;
  return tc;
}

Error Vless::Close() {
  if (grpc_) return grpc_->Close();
  return {};
}

asio::awaitable<Result<net::ConnPtr>> Vless::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  if (!grpc_) co_return co_await StreamBase::dialRaw(std::move(ctx), metadata);
  if (!layer_.empty()) co_return Error::Wrap(layer_, ErrNotAvailable);
  co_return net::ConnPtr(grpc_->Dial(co_await asio::this_coro::executor));
}

Error Vless::checkDestination(const constant::Metadata& metadata) const {
  // A name the address's one-byte length cannot carry fails before the dial.
  auto t = target(metadata);
  return t ? Error{} : t.error();
}

Result<vl::DstAddr> Vless::target(const constant::Metadata& metadata) const {
  if (metadata.NetWork != constant::NetWork::kUDP) return ParseVlessAddr(metadata, false);
  if (option_.PacketAddr) return vl::DestinationAddr(vp::kPacketAddrDomain, {}, vp::kPacketAddrPort, true, false);
  // Datagrams go to the resolved IP, never to the name.
  constant::Metadata m = metadata;
  m.Host.clear();
  return ParseVlessAddr(m, option_.XUDP);
}

asio::awaitable<Result<net::ConnPtr>> Vless::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (grpc_) co_return c;  // TLS is inside the gRPC client's connections
  if (!layer_.empty()) co_return Error::Wrap(layer_, ErrNotAvailable);
  const std::string& network = option_.Network;
  if (network == "ws") {
    if (wsTLS_) {
      auto t = co_await tlsLayer(ctx, std::move(c), wsTLS_);
      if (!t) co_return t.error();
      c = *t;
    }
    auto ws = NewWebsocketConfig(option_.WSOpts, v2::WSHost(v2::Adapter::kVLESS, option_.ServerName, option_.Server),
                                 option_.Port);
    if (!option_.TLS) {
      // In the clear the upgrade looks like a browser's to some other site.
      bool hasHost = false;
      for (const auto& [k, v] : ws.Headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        hasHost = hasHost || lower == "host";
      }
      if (!hasHost) ws.Headers["Host"] = {convert::RandHost()};
      convert::SetUserAgent(ws.Headers);
    }
    co_return co_await transport::vmess::StreamWebsocketConn(ctx, c, std::move(ws));
  }
  if (network == "h2" || network == "http") {
    auto record = tlsRecord();
    if (network == "h2") co_return co_await v2::StreamH2(ctx, std::move(c), std::move(record), option_.HTTP2Opts);
    co_return co_await v2::StreamHTTP(ctx, std::move(c), record, option_.HTTPOpts, option_.Server);
  }
  if (!tls_) co_return c;
  co_return co_await tlsLayer(ctx, std::move(c), tls_);
}

asio::awaitable<Result<net::ConnPtr>> Vless::protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                              const constant::Metadata& metadata) {
  if (encryption_) {
    auto e = co_await encryption_->Handshake(ctx, std::move(c));
    if (!e) co_return e.error();
    c = *e;
  }
  auto dst = target(metadata);
  if (!dst) co_return dst.error();
  co_return vl::NewConn(std::move(c), client_, std::move(*dst));
}

asio::awaitable<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context::Ptr ctx,
                                                                           constant::MetadataPtr metadata) {
  PacketWrapper wrap = [this](net::ConnPtr s, const constant::Metadata& m) -> Result<net::PacketConnPtr> {
        auto dest = m.UDPAddr();
        if (!dest) return Error::New("vless: the datagram destination is not resolved");
        net::PacketConnPtr pc;
        if (option_.XUDP) pc = vp::NewXUDPConn(std::move(s), *dest, XUDPGlobalID(m));
        else if (option_.PacketAddr) pc = vl::NewPacketAddrConn(vl::NewPacketConn(std::move(s), *dest));
        else pc = vl::NewPacketConn(std::move(s), *dest);
        return net::NewThreadSafePacketConn(std::move(pc));
      };
  co_return co_await listenPacketOverStream(std::move(ctx), std::move(metadata), std::move(wrap));
}

VELTRANE_REGISTER(ProxyKind, "vless", MakeConstructor<VlessOption>(NewVless));

}  // namespace veltrane::adapter::outbound::vless
