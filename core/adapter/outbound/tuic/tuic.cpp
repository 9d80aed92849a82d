#include "core/adapter/outbound/tuic/tuic.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/v2transport/stream.h"
#include "core/component/ech/ech.h"
#include "core/common/utils/uuid.h"
#include "core/component/quictls/quictls.h"
#include "core/component/tls/config.h"
#include "core/transport/tuic/common/quic.h"
#include "core/transport/uot/uot.h"

#include <openssl/x509v3.h>

namespace veltrane::adapter::outbound::tuic {

namespace v4 = transport::tuic::v4;
namespace v5 = transport::tuic::v5;

void TuicOption::Describe(structure::Record<TuicOption>& r) {
  DescribeServer(r);
  r.Field("Token", &TuicOption::Token, R"(proxy:"token,omitempty")");
  r.Field("UUID", &TuicOption::UUID, R"(proxy:"uuid,omitempty")");
  r.Field("Password", &TuicOption::Password, R"(proxy:"password,omitempty")");
  r.Field("Ip", &TuicOption::Ip, R"(proxy:"ip,omitempty")");
  r.Field("HeartbeatInterval", &TuicOption::HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty")");
  r.Field("ALPN", &TuicOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("ReduceRtt", &TuicOption::ReduceRtt, R"(proxy:"reduce-rtt,omitempty")");
  r.Field("RequestTimeout", &TuicOption::RequestTimeout, R"(proxy:"request-timeout,omitempty")");
  r.Field("UdpRelayMode", &TuicOption::UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty")");
  r.Field("CongestionController", &TuicOption::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  r.Field("DisableSni", &TuicOption::DisableSni, R"(proxy:"disable-sni,omitempty")");
  r.Field("MaxUdpRelayPacketSize", &TuicOption::MaxUdpRelayPacketSize, R"(proxy:"max-udp-relay-packet-size,omitempty")");
  r.Field("FastOpen", &TuicOption::FastOpen, R"(proxy:"fast-open,omitempty")");
  r.Field("MaxOpenStreams", &TuicOption::MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")");
  r.Field("CWND", &TuicOption::CWND, R"(proxy:"cwnd,omitempty")");
  r.Field("BBRProfile", &TuicOption::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  r.Embed("TLSOptions", &TuicOption::TLSOpts);
  r.Field("RecvWindowConn", &TuicOption::RecvWindowConn, R"(proxy:"recv-window-conn,omitempty")");
  r.Field("RecvWindow", &TuicOption::RecvWindow, R"(proxy:"recv-window,omitempty")");
  r.Field("DisableMTUDiscovery", &TuicOption::DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")");
  r.Field("MaxDatagramFrameSize", &TuicOption::MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty")");
  r.Field("SNI", &TuicOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("ECHOpts", &TuicOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("UDPOverStream", &TuicOption::UDPOverStream, R"(proxy:"udp-over-stream,omitempty")");
  r.Field("UDPOverStreamVersion", &TuicOption::UDPOverStreamVersion, R"(proxy:"udp-over-stream-version,omitempty")");
}

namespace {

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

using PeerCheck = std::function<Error(const std::vector<std::vector<uint8_t>>&)>;

// The name check the TLS engine skips when no server name is set, then
// the hook that was there.
PeerCheck checkName(std::string name, PeerCheck next) {
  return [name = std::move(name), next = std::move(next)](const std::vector<std::vector<uint8_t>>& raw) -> Error {
    if (raw.empty()) return Error::New("tuic: the server sent no certificate");
    const unsigned char* p = raw[0].data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(raw[0].size()));
    if (!leaf) return Error::New("tuic: cannot parse the server certificate");
    const bool ok = X509_check_host(leaf, name.data(), name.size(), 0, nullptr) == 1 ||
                    X509_check_ip_asc(leaf, name.c_str(), 0) == 1;
    X509_free(leaf);
    if (!ok) return Error::Format("tuic: the server certificate is not valid for {}", name);
    return next ? next(raw) : Error{};
  };
}

}  // namespace

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option) {
  std::string addr = JoinHostPort(option.Ip.empty() ? option.Server : option.Ip, option.Port);
  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = transport::uot::kLegacyVersion;
  if (option.UDPOverStreamVersion != 1 && option.UDPOverStreamVersion != 2)
    return Error::Format("tuic {} unknown udp over stream protocol version: {}", addr, option.UDPOverStreamVersion);

  std::vector<std::string> alpn = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;
  const std::string serverName = option.SNI.empty() ? option.Server : option.SNI;
  auto tlsCfg = NewClientTLSConfig(serverName, option.TLSOpts, alpn);
  if (!tlsCfg) return tlsCfg.error();
  const yaml::Value none;
  auto security = ParseSecurityState({option.ECHOpts, none, none, none, none}, serverName, "");
  if (!security) return security.error();
  auto tls = quictls::FromTLSConfig(**tlsCfg);
  if (!tls) return tls.error();

  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  if (option.HeartbeatInterval <= 0) option.HeartbeatInterval = 10000;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;
  const bool useV4 = !option.Token.empty();
  const int overhead = static_cast<int>(useV4 ? transport::tuic::PacketOverheadV4 : transport::tuic::PacketOverheadV5);
  if (option.MaxDatagramFrameSize == 0) option.MaxDatagramFrameSize = overhead + option.MaxUdpRelayPacketSize;
  if (option.MaxDatagramFrameSize > 1400) option.MaxDatagramFrameSize = 1400;
  option.MaxUdpRelayPacketSize = option.MaxDatagramFrameSize - overhead;

  quic::Config qc;
  if (option.RecvWindowConn > 0)
    qc.initialStreamReceiveWindow = qc.maxStreamReceiveWindow = static_cast<uint64_t>(option.RecvWindowConn);
  if (option.RecvWindow > 0)
    qc.initialConnectionReceiveWindow = qc.maxConnectionReceiveWindow = static_cast<uint64_t>(option.RecvWindow);
  const auto incoming = static_cast<uint64_t>(option.MaxOpenStreams + (option.MaxOpenStreams + 9) / 10);
  qc.maxIncomingStreams = qc.maxIncomingUniStreams = incoming;
  qc.keepAlivePeriod = std::chrono::milliseconds(option.HeartbeatInterval);
  qc.disablePathMTUDiscovery = option.DisableMTUDiscovery;
  qc.enableDatagrams = true;
  qc.allow0RTT = option.ReduceRtt;
  if (option.ReduceRtt && !tls->sessionCache) tls->sessionCache = std::make_shared<quic::SessionCache>();

  int64_t maxStreams = option.MaxOpenStreams == 100 ? 90 : option.MaxOpenStreams;
  if (maxStreams < 1) maxStreams = 1;
  const auto relayMode =
      option.UdpRelayMode == "quic" ? transport::tuic::common::UdpRelayMode::Quic : transport::tuic::common::UdpRelayMode::Native;
  v5::ClientOption co;
  v4::ClientOption co4;
  if (useV4) {
    co4.Token = v4::GenTKN(option.Token);
    co4.RelayMode = relayMode;
    co4.RequestTimeout = std::chrono::milliseconds(option.RequestTimeout);
    co4.MaxUdpRelayPacketSize = static_cast<size_t>(option.MaxUdpRelayPacketSize);
    co4.FastOpen = option.FastOpen;
    co4.MaxOpenStreams = maxStreams;
  } else {
    if (auto u = utils::ParseUUID(option.UUID)) co.Uuid = u->bytes;  // anything else: the zero UUID
    co.Password = option.Password;
    co.RelayMode = relayMode;
    co.MaxUdpRelayPacketSize = std::min<size_t>(static_cast<size_t>(option.MaxUdpRelayPacketSize), transport::tuic::MaxFragmentSizeV5);
    co.MaxOpenStreams = maxStreams;
  }

  BaseOption b = NewBaseOption(option.Name, addr, constant::AdapterType::kTuic, true, option.Basic);
  b.TFO = option.FastOpen;
  auto a = std::make_shared<Tuic>(b, std::move(option));
  a->SetDialer(a->option_.Basic.NewDialer(a->Base::DialOptions()));
  a->quicConfig_ = qc;
  a->tls_ = std::move(*tls);
  if (security->ech) {
    a->ech_ = security->ech;
    a->tlsConfig_ = *tlsCfg;
  }
  if (a->option_.DisableSni && !a->tls_.serverName.empty()) {
    // No name goes out, yet the certificate is still checked against it.
    std::string name = std::move(a->tls_.serverName);
    a->tls_.serverName.clear();
    if (!a->tls_.insecureSkipVerify) a->tls_.verifyPeer = checkName(std::move(name), std::move(a->tls_.verifyPeer));
  }
  a->clientOption_ = co;
  a->clientOptionV4_ = co4;
  std::weak_ptr<Tuic> weak = a;
  auto dialFn = [weak](Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Error(make_error_code(NetErrc::closed));
    co_return co_await self->dial(std::move(ctx));
  };
  a->client_ = transport::tuic::PoolClient::New(useV4 ? std::optional(co4) : std::nullopt, co, dialFn);
  return a;
}

asio::awaitable<Result<quic::ConnectionPtr>> Tuic::dial(Context::Ptr ctx) {
  if (ech_) {
    // The configuration list is fetched as for TLS; the QUIC layer then
    // refuses ECH with its own error.
    tls::Config copy = *tlsConfig_;
    if (Error e = co_await ech::ClientHandle(ech_, ctx, copy)) co_return e;
    auto refused = quictls::FromTLSConfig(copy);
    if (!refused) co_return refused.error();
  }
  auto pd = transport::tuic::common::NewPacketDialer(GetDialer());
  auto r = co_await transport::tuic::common::DialQuic(std::move(ctx), Addr(), DialOptions(), pd, tls_, quicConfig_,
                                                      {.Early = option_.ReduceRtt});
  if (!r) co_return r.error();
  transport::tuic::common::SetCongestionController(*r->conn, option_.CongestionController, option_.CWND,
                                                   option_.BBRProfile);
  co_return r->conn;
}

asio::awaitable<Result<constant::ConnPtr>> Tuic::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto dest = serializesSocksAddr(*metadata);
  if (!dest) co_return dest.error();
  auto c = co_await client_->DialContext(std::move(ctx), *dest);
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(Context::Ptr ctx,
                                                                          constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  if (option_.UDPOverStream) {
    const int version = option_.UDPOverStreamVersion;
    auto c = co_await client_->DialContext(ctx, transport::uot::RequestDestination(version));
    if (!c) co_return c.error();
    if (version == transport::uot::kLegacyVersion) co_return NewPacketConn(transport::uot::NewConn(*c), shared_from_this());
    auto dst = metadata->UDPAddr();
    if (!dst) co_return Error::New("invalid udp destination");
    auto lazy = transport::uot::NewLazyConn(*c, {.IsConnect = false, .Destination = *dst});
    if (!lazy) {
      (*c)->Close();
      co_return lazy.error();
    }
    co_return NewPacketConn(*lazy, shared_from_this());
  }
  auto s = co_await client_->ListenPacket(std::move(ctx));
  if (!s) co_return s.error();
  co_return NewPacketConn(*s, shared_from_this());
}

// The pool's connections stay: each client closes once the pool and the
// last connection it returned are gone.
Error Tuic::Close() { return {}; }

VELTRANE_REGISTER(ProxyKind, "tuic", MakeConstructor<TuicOption>(NewTuic));

}  // namespace veltrane::adapter::outbound::tuic
