#include "core/adapter/outbound/vmess/vmess.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/net/adapters.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/ntp/ntp.h"
#include "core/transport/mkcp/mkcp.h"
#include "core/transport/vmess/websocket.h"

#include <algorithm>
#include <cctype>

namespace veltrane::adapter::outbound::vmess {

namespace vp = transport::vmess::protocol;

void MKCPOptions::Describe(structure::Record<MKCPOptions>& r) {
  r.Field("MTU", &MKCPOptions::MTU, R"(proxy:"mtu,omitempty")");
  r.Field("TTI", &MKCPOptions::TTI, R"(proxy:"tti,omitempty")");
  r.Field("UplinkCapacity", &MKCPOptions::UplinkCapacity, R"(proxy:"uplink-capacity,omitempty")");
  r.Field("DownlinkCapacity", &MKCPOptions::DownlinkCapacity, R"(proxy:"downlink-capacity,omitempty")");
  r.Field("Congestion", &MKCPOptions::Congestion, R"(proxy:"congestion,omitempty")");
  r.Field("WriteBuffer", &MKCPOptions::WriteBuffer, R"(proxy:"write-buffer,omitempty")");
  r.Field("ReadBuffer", &MKCPOptions::ReadBuffer, R"(proxy:"read-buffer,omitempty")");
  r.Field("Seed", &MKCPOptions::Seed, R"(proxy:"seed,omitempty")");
  r.Field("Header", &MKCPOptions::Header, R"(proxy:"header,omitempty")");
}

void ZorevOptions::Describe(structure::Record<ZorevOptions>& r) {
  r.Field("URL", &ZorevOptions::URL, R"(proxy:"url,omitempty")");
  r.Field("H2PoolSize", &ZorevOptions::H2PoolSize, R"(proxy:"h2-pool-size,omitempty")");
  r.Field("MaxWriteDelay", &ZorevOptions::MaxWriteDelay, R"(proxy:"max-write-delay,omitempty")");
  r.Field("MaxRequestSize", &ZorevOptions::MaxRequestSize, R"(proxy:"max-request-size,omitempty")");
  r.Field("PollingIntervalInitial", &ZorevOptions::PollingIntervalInitial, R"(proxy:"polling-interval-initial,omitempty")");
  r.Field("MaxWriteSize", &ZorevOptions::MaxWriteSize, R"(proxy:"max-write-size,omitempty")");
  r.Field("MaxWriteDurationMs", &ZorevOptions::MaxWriteDurationMs, R"(proxy:"max-write-duration-ms,omitempty")");
  r.Field("MaxSimultaneousWriteConnection", &ZorevOptions::MaxSimultaneousWriteConnection,
          R"(proxy:"max-simultaneous-write-connection,omitempty")");
  r.Field("PacketWritingBuffer", &ZorevOptions::PacketWritingBuffer, R"(proxy:"packet-writing-buffer,omitempty")");
  r.Field("KCP", &ZorevOptions::KCP, R"(proxy:"kcp,omitempty")");
}

void VmessOption::Describe(structure::Record<VmessOption>& r) {
  DescribeServer(r);
  r.Field("UUID", &VmessOption::UUID, R"(proxy:"uuid")");
  r.Field("AlterID", &VmessOption::AlterID, R"(proxy:"alterId")");
  r.Field("Cipher", &VmessOption::Cipher, R"(proxy:"cipher")");
  r.Field("UDP", &VmessOption::UDP, R"(proxy:"udp,omitempty")");
  r.Field("Network", &VmessOption::Network, R"(proxy:"network,omitempty")");
  r.Field("TLS", &VmessOption::TLS, R"(proxy:"tls,omitempty")");
  r.Field("ALPN", &VmessOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Embed("TLSOptions", &VmessOption::TLSOpts);
  r.Field("ServerName", &VmessOption::ServerName, R"(proxy:"servername,omitempty")");
  r.Field("ClientFingerprint", &VmessOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  r.Field("ECHOpts", &VmessOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("RealityOpts", &VmessOption::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  r.Field("ShadowTLSOpts", &VmessOption::ShadowTLSOpts, R"(proxy:"shadow-tls-opts,omitempty")");
  r.Field("RestlsOpts", &VmessOption::RestlsOpts, R"(proxy:"restls-opts,omitempty")");
  r.Field("JLSOpts", &VmessOption::JLSOpts, R"(proxy:"jls-opts,omitempty")");
  r.Field("TLSMirrorOpts", &VmessOption::TLSMirrorOpts, R"(proxy:"tlsmirror-opts,omitempty")");
  r.Field("HTTPOpts", &VmessOption::HTTPOpts, R"(proxy:"http-opts,omitempty")");
  r.Field("HTTP2Opts", &VmessOption::HTTP2Opts, R"(proxy:"h2-opts,omitempty")");
  r.Field("GrpcOpts", &VmessOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")");
  r.Field("WSOpts", &VmessOption::WSOpts, R"(proxy:"ws-opts,omitempty")");
  r.Field("MKCPOpts", &VmessOption::MKCPOpts, R"(proxy:"mkcp-opts,omitempty")");
  r.Field("ZorevOpts", &VmessOption::ZorevOpts, R"(proxy:"zorev-opts,omitempty")");
  r.Field("PacketAddr", &VmessOption::PacketAddr, R"(proxy:"packet-addr,omitempty")");
  r.Field("XUDP", &VmessOption::XUDP, R"(proxy:"xudp,omitempty")");
  r.Field("PacketEncoding", &VmessOption::PacketEncoding, R"(proxy:"packet-encoding,omitempty")");
  r.Field("GlobalPadding", &VmessOption::GlobalPadding, R"(proxy:"global-padding,omitempty")");
  r.Field("AuthenticatedLength", &VmessOption::AuthenticatedLength, R"(proxy:"authenticated-length,omitempty")");
}

namespace {

int64_t NTPUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

}  // namespace

vp::GlobalID XUDPGlobalID(const constant::Metadata& metadata) { return outbound::XUDPGlobalID(metadata); }

Vmess::Vmess(const BaseOption& base, VmessOption option)
    : GrpcStreamBase(base, option.Basic, StreamSettings{.errors = ConnectError::kText, .wrapHandshake = true, .tls = nullptr}),
      option_(std::move(option)) {}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
  std::string name = option.Cipher;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto security = vp::ParseSecurity(name);
  if (!security) return security.error();
  if (option.AlterID < 0 || option.AlterID > 65535) return Error::Format("vmess: invalid alterId: {}", option.AlterID);

  // XUDP is chosen, not the default; it wins over packet-addr.
  if (option.PacketEncoding == "xudp") option.XUDP = true;
  else if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") option.PacketAddr = true;
  if (option.XUDP) option.PacketAddr = false;

  const SecurityLayerRecords records{option.ECHOpts,     option.ShadowTLSOpts, option.RestlsOpts,
                                     option.JLSOpts,     option.RealityOpts,   &option.TLSMirrorOpts};
  auto layers = ParseSecurityLayers(records);
  if (!layers) return layers.error();
  if (!layers->names.empty()) {
    const std::string& layer = layers->names.front();
    if (!option.TLS) return Error::Format("{} requires TLS", layer);
    if ((option.Network == "mkcp" || option.Network == "kcp") &&
        (layer == "JLS" || layer == "ShadowTLS" || layer == "Restls"))
      return Error::Format("{} only supports TCP transports", layer);
  }
  v2::DefaultH2Hosts(option.Network, option.HTTP2Opts);

  const std::string host = option.ServerName.empty() ? option.Server : option.ServerName;
  auto state = ParseSecurityState(records, host, option.ClientFingerprint);
  if (!state) return state.error();

  V2TLSLayers tl;
  if (option.TLS) {
    const std::optional<std::vector<std::string>> alpn(option.ALPN);
    auto l = MakeV2TLSLayers({v2::Adapter::kVMess, option.Network, option.ServerName, option.Server, option.WSOpts,
                              option.TLSOpts, option.ClientFingerprint, alpn},
                             *state);
    if (!l) return l.error();
    tl = std::move(*l);
  }

  BaseOption b = NewBaseOption(option, constant::AdapterType::kVmess, option.UDP);
  b.XUDP = option.XUDP;
  auto v = std::make_shared<Vmess>(b, std::move(option));
  v->id_ = utils::UUIDMap(v->option_.UUID);
  v->security_ = *security;
  if (state->tlsMirror) {
    // Enrolment connections go out through this same adapter, uncounted.
    std::weak_ptr<Vmess> self = v;
    auto dialer = [self](Context::Ptr ctx, std::string network,
                         std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
      auto a = self.lock();
      if (!a) co_return Error::New("vmess: the outbound is closed");
      auto c = co_await proxydialer::New(a, false)->DialContext(std::move(ctx), network, address);
      if (!c) co_return c.error();
      co_return net::ConnPtr(*c);
    };
    if (tl.record) tl.record->TLSMirrorDialer = dialer;
    if (tl.wsLayer) tl.wsLayer->TLSMirrorDialer = dialer;
  }
  v->tls_ = std::move(tl.record);
  v->wsLayer_ = std::move(tl.wsLayer);
  v->wsTLS_ = std::move(tl.wsTLS);
  const auto& o = v->option_;
  if (o.Network == "grpc") {
    std::optional<transport::vmess::TLSConfig> tc;
    if (v->tls_) {
      tc = *v->tls_;
      tc->Host = v2::GrpcTLSHost(v2::Adapter::kVMess, o.ServerName, o.Server);
      tc->NextProtos = std::vector<std::string>{"h2"};
    }
    v->startGrpc(std::move(tc), v2::GrpcHost(v2::Adapter::kVMess, o.ServerName, o.Server, uint16_t(o.Port)),
                 o.GrpcOpts);
  }
  if (o.Network == "zorev") {
    // The HTTP dial: TCP to the server through the adapter's dialer, then
    // the TLS layer offering h2 and http/1.1 unless alpn names others.
    std::optional<transport::vmess::TLSConfig> tc = v->tls_;
    if (tc && o.ALPN.empty()) tc->NextProtos = std::vector<std::string>{"h2", "http/1.1"};
    auto tcp = GrpcServerDial(v->GetDialer(), v->Addr());
    // The coroutine takes its state as parameters: a capturing coroutine
    // lambda would read its captures from a closure that may be gone.
    httpclient::DialFunc dial = [tcp, tc](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      return [](decltype(tcp) tcp, std::optional<transport::vmess::TLSConfig> tc,
                Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
        std::string network = "tcp", unused;
        auto c = co_await tcp(ctx, network, unused);
        if (!c || !tc) co_return c;
        auto t = co_await transport::vmess::StreamTLSConn(ctx, *c, *tc);
        if (!t) (*c)->Close();
        co_return t;
      }(tcp, tc, std::move(ctx));
    };
    const auto& z = o.ZorevOpts;
    transport::zorev::Config zc = transport::zorev::ConfigFrom(z);
    if (zc.URL.empty()) zc.URL = "https://" + v->Addr();
    auto client = transport::zorev::Client::New(Context::Background(), std::move(dial), std::move(zc));
    if (!client) return client.error();
    v->zorev_ = *client;
  }
  return v;
}

Error Vmess::Close() {
  if (zorev_) zorev_->Close();
  return GrpcStreamBase::Close();
}



Error Vmess::checkDestination(const constant::Metadata& metadata) const {
  // A name the address's one-byte length cannot carry fails before the dial.
  auto addr = serializesSocksAddr(metadata);
  return addr ? Error{} : addr.error();
}

asio::awaitable<Result<net::ConnPtr>> Vmess::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  if (zorev_) {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await zorev_->Dial(ctx, ex);
    if (!c) co_return connectFailure(c.error());
    co_return *c;
  }
  if (option_.Network != "mkcp" && option_.Network != "kcp") co_return co_await GrpcStreamBase::dialRaw(ctx, metadata);
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return connectFailure(server.error());
  auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return connectFailure(pc.error());
  auto c = transport::mkcp::Dial(*pc, net::Address::UDP(*server), transport::mkcp::ConfigFrom(option_.MKCPOpts));
  if (!c) {
    (*pc)->Close();
    co_return connectFailure(c.error());
  }
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<net::ConnPtr>> Vmess::streamLayers(Context::Ptr ctx, net::ConnPtr c) {
  if (grpc_ || zorev_) co_return c;  // TLS is inside the client's connections
  const auto& o = option_;
  const V2Carriers k{o.Network, o.WSOpts, o.Server, o.Port, false, &o.HTTP2Opts, &o.HTTPOpts, o.Server};
  co_return co_await v2Layers(std::move(ctx), std::move(c), k);
}

asio::awaitable<Result<net::ConnPtr>> Vmess::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                              const constant::Metadata& metadata) {
  // A carrier that sends early data takes the request with the first payload.
  const bool early = net::NeedHandshake(c);
  uint8_t command = vp::kCommandTCP;
  transport::socks5::Addr addr;
  if (metadata.NetWork == constant::NetWork::kUDP) {
    command = vp::kCommandUDP;
    if (option_.XUDP) {
      command = vp::kCommandMux;
    } else if (option_.PacketAddr) {
      auto a = transport::socks5::AddrFromName(vp::kPacketAddrDomain, vp::kPacketAddrPort);
      if (!a) co_return a.error();
      addr = std::move(*a);
    } else {
      auto udp = metadata.UDPAddr();
      if (!udp) co_return Error::New("vmess: the datagram destination is not resolved");
      addr = transport::socks5::ParseAddrToSocksAddr(*udp);
    }
  } else {
    auto a = serializesSocksAddr(metadata);
    if (!a) co_return a.error();
    addr = std::move(*a);
  }
  auto req = vp::NewClientRequest(id_, uint16_t(option_.AlterID), security_, option_.GlobalPadding,
                                  option_.AuthenticatedLength, command, std::move(addr));
  req.now = NTPUnixNow;
  auto conn = vp::NewClientConn(std::move(c), std::move(req));
  if (!early) {
    if (auto ec = co_await vp::Handshake(*conn)) co_return Error(ec);
  }
  co_return conn;
}

asio::awaitable<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context::Ptr ctx,
                                                                           constant::MetadataPtr metadata) {
  // The wrapper is named first: g++ 12 may destroy a temporary built inside
  // a co_await twice.
  PacketWrapper wrap = [this](net::ConnPtr s, const constant::Metadata& m) -> Result<net::PacketConnPtr> {
    auto dest = m.UDPAddr();
    if (!dest) return Error::New("vmess: the datagram destination is not resolved");
    net::PacketConnPtr pc;
    if (option_.XUDP) pc = vp::NewXUDPConn(std::move(s), *dest, XUDPGlobalID(m));
    else if (option_.PacketAddr) pc = vp::NewPacketAddrConn(std::move(s));
    else pc = vp::NewPacketConn(std::move(s), *dest);
    return net::NewThreadSafePacketConn(std::move(pc));
  };
  co_return co_await listenPacketOverStream(std::move(ctx), std::move(metadata), std::move(wrap));
}

VELTRANE_REGISTER(ProxyKind, "vmess", MakeConstructor<VmessOption>(NewVmess));

}  // namespace veltrane::adapter::outbound::vmess
