#include "core/adapter/outbound/vless/vless.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/adapters.h"
#include "core/transport/vmess/protocol/protocol.h"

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
    : GrpcStreamBase(base, option.Basic, StreamSettings{.errors = ConnectError::kText, .wrapHandshake = true, .tls = nullptr}),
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

  auto encryption = NewEncryptionClient(option.Encryption, addons.has_value());
  if (!encryption) return encryption.error();

  const SecurityLayerRecords records{option.ECHOpts, option.ShadowTLSOpts, option.RestlsOpts, option.JLSOpts,
                                     option.RealityOpts};
  auto layers = ParseSecurityLayers(records);
  if (!layers) return layers.error();
  if (!layers->names.empty() && !option.TLS) return Error::Format("{} requires TLS", layers->names.front());
  v2::DefaultH2Hosts(option.Network, option.HTTP2Opts);

  const std::string host = option.ServerName.empty() ? option.Server : option.ServerName;
  auto state = ParseSecurityState(records, host, option.ClientFingerprint);
  if (!state) return state.error();
  V2TLSLayers tl;
  if (option.TLS) {
    auto l = MakeV2TLSLayers({v2::Adapter::kVLESS, option.Network, option.ServerName, option.Server, option.WSOpts,
                              option.TLSOpts, option.ClientFingerprint, option.ALPN},
                             *state);
    if (!l) return l.error();
    tl = std::move(*l);
  }

  std::optional<XHTTPPlan> xplan;
  if (option.Network == "xhttp") {
    auto p = PlanXHTTP(XHTTPRecord{option.XHTTPOpts, option.Server, option.Port, option.TLS, option.ALPN, option.TLSOpts,
                                   option.ServerName, option.ClientFingerprint, records, *state,
                                   layers->names.empty() ? std::string() : layers->names.front()});
    if (!p) return p.error();
    xplan = std::move(*p);
  }

  BaseOption b = NewBaseOption(option, constant::AdapterType::kVless, option.UDP);
  b.XUDP = option.XUDP;
  auto v = std::make_shared<Vless>(b, std::move(option));
  v->client_ = vl::Client{utils::UUIDMap(v->option_.UUID), std::move(addons)};
  v->encryption_ = std::move(*encryption);
  v->tls_ = std::move(tl.record);
  v->wsLayer_ = std::move(tl.wsLayer);
  v->wsTLS_ = std::move(tl.wsTLS);
  if (xplan) {
    auto c = NewXHTTPClient(*xplan, v->GetDialer(), v->DialOptions());
    if (!c) return c.error();
    v->xhttp_ = std::move(*c);
    v->tls_.reset();  // the transports run TLS themselves
  }
  if (v->option_.Network == "grpc") {
    const auto& o = v->option_;
    std::optional<transport::vmess::TLSConfig> tc;
    if (v->tls_) {
      tc = *v->tls_;
      tc->Host = v2::GrpcTLSHost(v2::Adapter::kVLESS, o.ServerName, o.Server);
    }
    v->startGrpc(std::move(tc), v2::GrpcHost(v2::Adapter::kVLESS, o.ServerName, o.Server, uint16_t(o.Port)),
                 o.GrpcOpts);
  }
  return v;
}



Error Vless::Close() {
  if (xhttp_) return xhttp_->Close();
  return GrpcStreamBase::Close();
}

asio::awaitable<Result<net::ConnPtr>> Vless::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  if (!xhttp_) co_return co_await GrpcStreamBase::dialRaw(std::move(ctx), metadata);
  co_return co_await xhttp_->Dial(std::move(ctx));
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
  const auto& o = option_;
  const V2Carriers k{o.Network, o.WSOpts, v2::WSHost(v2::Adapter::kVLESS, o.ServerName, o.Server), o.Port, true,
                     &o.HTTP2Opts, &o.HTTPOpts, o.Server};
  co_return co_await v2Layers(std::move(ctx), std::move(c), k);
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
