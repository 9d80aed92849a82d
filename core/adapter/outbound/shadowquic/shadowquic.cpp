#include "core/adapter/outbound/shadowquic/shadowquic.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/utils/utils.h"
#include "core/component/quictls/quictls.h"
#include "core/component/tls/config.h"
#include "core/transport/jls/quic.h"
#include "core/transport/tuic/common/quic.h"

namespace veltrane::adapter::outbound::shadowquic {

namespace sq = transport::shadowquic;
namespace tc = transport::tuic::common;

void ShadowQuicOption::Describe(structure::Record<ShadowQuicOption>& r) {
  DescribeServer(r);
  r.Field("Username", &ShadowQuicOption::Username, R"(proxy:"username,omitempty")");
  r.Field("Password", &ShadowQuicOption::Password, R"(proxy:"password,omitempty")");
  r.Field("SNI", &ShadowQuicOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("ALPN", &ShadowQuicOption::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("QUICVersions", &ShadowQuicOption::QUICVersions, R"(proxy:"quic-versions,omitempty")");
  r.Field("UDPOverStream", &ShadowQuicOption::UDPOverStream, R"(proxy:"udp-over-stream,omitempty")");
  r.Field("ZeroRTT", &ShadowQuicOption::ZeroRTT, R"(proxy:"zero-rtt,omitempty")");
  r.Field("KeepAliveInterval", &ShadowQuicOption::KeepAliveInterval, R"(proxy:"keep-alive-interval,omitempty")");
  r.Field("CongestionController", &ShadowQuicOption::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  r.Field("Up", &ShadowQuicOption::Up, R"(proxy:"up,omitempty")");
  r.Field("Down", &ShadowQuicOption::Down, R"(proxy:"down,omitempty")");
  r.Field("CWND", &ShadowQuicOption::CWND, R"(proxy:"cwnd,omitempty")");
  r.Field("BBRProfile", &ShadowQuicOption::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  r.Field("RecvWindowConn", &ShadowQuicOption::RecvWindowConn, R"(proxy:"recv-window-conn,omitempty")");
  r.Field("RecvWindow", &ShadowQuicOption::RecvWindow, R"(proxy:"recv-window,omitempty")");
  r.Field("DisableMTUDiscovery", &ShadowQuicOption::DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")");
  r.Field("MaxDatagramFrameSize", &ShadowQuicOption::MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty")");
  r.Field("MaxOpenStreams", &ShadowQuicOption::MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")");
  r.Embed("TLSOptions", &ShadowQuicOption::TLSOpts);
}

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option) {
  const std::string serverName = option.SNI.empty() ? option.Server : option.SNI;
  auto tlsCfg = NewClientTLSConfig(serverName, option.TLSOpts,
                                   option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN);
  if (!tlsCfg) return tlsCfg.error();
  (*tlsCfg)->MinVersion = tls::VersionTLS13;
  auto tls = quictls::FromTLSConfig(**tlsCfg);
  if (!tls) return tls.error();
  if (option.ZeroRTT) tls->sessionCache = std::make_shared<quic::SessionCache>(1);
  // JLS: the hello proves the user, and only a server whose answer proves
  // it back is taken (no certificate check).
  tls->engine = transport::jls::NewQUICClientEngine({option.Username, option.Password});

  if (option.MaxDatagramFrameSize == 0) option.MaxDatagramFrameSize = 1400;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 1024;
  if (option.CWND == 0) option.CWND = 32;

  std::vector<uint32_t> versions{sq::QUICVersion1};
  if (!option.QUICVersions.empty()) {
    auto v = sq::ParseQUICVersions(option.QUICVersions);
    if (!v) return v.error();
    versions = std::move(*v);
  }
  // Without the QUIC library's version 2 only version 1 goes; a list
  // without it cannot dial.
  if (!quic::VersionSupported(sq::QUICVersion2)) {
    std::erase(versions, sq::QUICVersion2);
    if (versions.empty()) return Error::Format("shadowquic {}: QUIC version 2 is not available in this build", option.Name);
  }

  quic::Config qc;
  qc.initialStreamReceiveWindow = option.RecvWindowConn > 0 ? uint64_t(option.RecvWindowConn) : 1572864;
  qc.maxStreamReceiveWindow = option.RecvWindowConn > 0 ? uint64_t(option.RecvWindowConn) : 15728640;
  qc.initialConnectionReceiveWindow = option.RecvWindow > 0 ? uint64_t(option.RecvWindow) : 6710886;
  qc.maxConnectionReceiveWindow = option.RecvWindow > 0 ? uint64_t(option.RecvWindow) : 67108864;
  qc.maxIncomingStreams = qc.maxIncomingUniStreams = uint64_t(option.MaxOpenStreams);
  qc.disablePathMTUDiscovery = option.DisableMTUDiscovery;
  qc.enableDatagrams = true;
  qc.allow0RTT = option.ZeroRTT;
  qc.versions = versions;
  if (option.KeepAliveInterval > 0) qc.keepAlivePeriod = std::chrono::milliseconds(option.KeepAliveInterval);

  BaseOption b = NewBaseOption(option, constant::AdapterType::kShadowQuic, true);
  auto a = std::make_shared<ShadowQuic>(b, std::move(option));
  a->SetDialer(a->option_.Basic.NewDialer(a->Base::DialOptions()));
  a->quicConfig_ = qc;
  a->tls_ = std::move(*tls);
  a->versions_ = std::move(versions);

  sq::ClientOption co;
  std::weak_ptr<ShadowQuic> weak = a;
  co.Dial = [weak](Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Error(make_error_code(NetErrc::closed));
    co_return co_await self->dial(std::move(ctx));
  };
  co.UDPOverStream = a->option_.UDPOverStream;
  co.CongestionController = a->option_.CongestionController;
  co.SendBPS = utils::StringToBps(a->option_.Up);
  co.ReceiveBPS = utils::StringToBps(a->option_.Down);
  co.CWND = a->option_.CWND;
  co.BBRProfile = a->option_.BBRProfile;
  a->clientOption_ = co;
  a->client_ = sq::Client::New(std::move(co));
  return a;
}

asio::awaitable<Result<quic::ConnectionPtr>> ShadowQuic::dial(Context::Ptr ctx) {
  auto r = co_await tc::DialQuic(std::move(ctx), Addr(), DialOptions(), tc::NewPacketDialer(GetDialer()), tls_,
                                 quicConfig_, {.Early = option_.ZeroRTT, .ConnectionIDLength = 8});
  if (!r) co_return r.error();
  co_return r->conn;
}

asio::awaitable<Result<constant::ConnPtr>> ShadowQuic::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto dest = sq::MetadataAddr(*metadata);
  if (!dest) co_return dest.error();
  auto c = co_await client_->DialContext(std::move(ctx), *dest);
  if (!c) co_return c.error();
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> ShadowQuic::ListenPacketContext(Context::Ptr ctx,
                                                                                constant::MetadataPtr metadata) {
  if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
  auto pc = co_await client_->ListenPacket(std::move(ctx));
  if (!pc) co_return pc.error();
  co_return NewPacketConn(*pc, shared_from_this());
}

constant::ProxyInfo ShadowQuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

VELTRANE_REGISTER(ProxyKind, "shadowquic", MakeConstructor<ShadowQuicOption>(NewShadowQuic));

}  // namespace veltrane::adapter::outbound::shadowquic
