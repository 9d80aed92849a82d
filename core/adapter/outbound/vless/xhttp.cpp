#include "core/adapter/outbound/vless/xhttp.h"

#include "core/adapter/outbound/quicdialer.h"
#include "core/common/netip/netip.h"
#include "core/component/ech/ech.h"
#include "core/component/quictls/quictls.h"
#include "core/transport/tuic/common/quic.h"
#include "core/transport/vmess/tls.h"

namespace veltrane::adapter::outbound::vless {

namespace xh = transport::xhttp;
namespace tc = transport::tuic::common;

void XHTTPReuseSettings::Describe(structure::Record<XHTTPReuseSettings>& r) {
  r.Field("MaxConcurrency", &XHTTPReuseSettings::MaxConcurrency, R"(proxy:"max-concurrency,omitempty")");
  r.Field("MaxConnections", &XHTTPReuseSettings::MaxConnections, R"(proxy:"max-connections,omitempty")");
  r.Field("CMaxReuseTimes", &XHTTPReuseSettings::CMaxReuseTimes, R"(proxy:"c-max-reuse-times,omitempty")");
  r.Field("HMaxRequestTimes", &XHTTPReuseSettings::HMaxRequestTimes, R"(proxy:"h-max-request-times,omitempty")");
  r.Field("HMaxReusableSecs", &XHTTPReuseSettings::HMaxReusableSecs, R"(proxy:"h-max-reusable-secs,omitempty")");
  r.Field("HKeepAlivePeriod", &XHTTPReuseSettings::HKeepAlivePeriod, R"(proxy:"h-keep-alive-period,omitempty")");
}

void XHTTPDownloadSettings::Describe(structure::Record<XHTTPDownloadSettings>& r) {
  using D = XHTTPDownloadSettings;
  r.Field("Path", &D::Path, R"(proxy:"path,omitempty")");
  r.Field("Host", &D::Host, R"(proxy:"host,omitempty")");
  r.Field("Headers", &D::Headers, R"(proxy:"headers,omitempty")");
  r.Field("ReuseSettings", &D::ReuseSettings, R"(proxy:"reuse-settings,omitempty")");
  r.Field("Server", &D::Server, R"(proxy:"server,omitempty")");
  r.Field("Port", &D::Port, R"(proxy:"port,omitempty")");
  r.Field("TLS", &D::TLS, R"(proxy:"tls,omitempty")");
  r.Field("ALPN", &D::ALPN, R"(proxy:"alpn,omitempty")");
  r.Field("ECHOpts", &D::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  r.Field("RealityOpts", &D::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  r.Field("ShadowTLSOpts", &D::ShadowTLSOpts, R"(proxy:"shadow-tls-opts,omitempty")");
  r.Field("RestlsOpts", &D::RestlsOpts, R"(proxy:"restls-opts,omitempty")");
  r.Field("JLSOpts", &D::JLSOpts, R"(proxy:"jls-opts,omitempty")");
  r.Field("SkipCertVerify", &D::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &D::NameCertVerify, R"(proxy:"name-cert-verify,omitempty")");
  r.Field("Fingerprint", &D::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  r.Field("Certificate", &D::Certificate, R"(proxy:"certificate,omitempty")");
  r.Field("PrivateKey", &D::PrivateKey, R"(proxy:"private-key,omitempty")");
  r.Field("ServerName", &D::ServerName, R"(proxy:"servername,omitempty")");
  r.Field("ClientFingerprint", &D::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

void XHTTPOptions::Describe(structure::Record<XHTTPOptions>& r) {
  using O = XHTTPOptions;
  r.Field("Path", &O::Path, R"(proxy:"path,omitempty")");
  r.Field("Host", &O::Host, R"(proxy:"host,omitempty")");
  r.Field("Mode", &O::Mode, R"(proxy:"mode,omitempty")");
  r.Field("Headers", &O::Headers, R"(proxy:"headers,omitempty")");
  r.Field("NoGRPCHeader", &O::NoGRPCHeader, R"(proxy:"no-grpc-header,omitempty")");
#define VELTRANE_XHTTP_DESCRIBE(field, key) r.Field(#field, &O::field, R"(proxy:")" key R"(,omitempty")");
  VELTRANE_XHTTP_KEYS_UP_TO_SESSION(VELTRANE_XHTTP_DESCRIBE)
  r.Field("SessionTable", &O::SessionTable, R"(proxy:"session-table,omitempty")");
  r.Field("SessionLength", &O::SessionLength, R"(proxy:"session-length,omitempty")");
  VELTRANE_XHTTP_KEYS_FROM_SEQ(VELTRANE_XHTTP_DESCRIBE)
#undef VELTRANE_XHTTP_DESCRIBE
  r.Field("ScMaxEachPostBytes", &O::ScMaxEachPostBytes, R"(proxy:"sc-max-each-post-bytes,omitempty")");
  r.Field("ScMinPostsIntervalMs", &O::ScMinPostsIntervalMs, R"(proxy:"sc-min-posts-interval-ms,omitempty")");
  r.Field("ReuseSettings", &O::ReuseSettings, R"(proxy:"reuse-settings,omitempty")");
  r.Field("DownloadSettings", &O::DownloadSettings, R"(proxy:"download-settings,omitempty")");
}

namespace {

xh::ReuseConfig ReuseRecord(const XHTTPReuseSettings& s) {
  return xh::ReuseConfig{s.MaxConcurrency, s.MaxConnections, s.CMaxReuseTimes, s.HMaxRequestTimes,
                         s.HMaxReusableSecs};
}

// A fallback host: an IPv6 address goes in square brackets.
std::string HostOf(const std::string& name) {
  if (auto ip = netip::IPAddr::Parse(name); ip && ip->Is6()) return "[" + name + "]";
  return name;
}

const yaml::Value& Either(const yaml::Value& own, const yaml::Value& main) { return own.IsNull() ? main : own; }

}  // namespace

Result<XHTTPPlan> PlanXHTTP(const XHTTPRecord& r) {
  const XHTTPOptions& o = r.opts;
  XHTTPPlan plan;
  auto cfg = std::make_shared<xh::Config>();
  static_cast<transport::xhttp::Settings&>(*cfg) = o;
  if (o.Host.empty()) cfg->Host = HostOf(!r.serverName.empty() ? r.serverName : r.server);
  cfg->Headers = o.Headers;
  cfg->NoGRPCHeader = o.NoGRPCHeader;
  cfg->SessionTable = o.SessionTable;
  cfg->SessionLength = o.SessionLength;
  cfg->ScMinPostsIntervalMs = o.ScMinPostsIntervalMs;
  std::chrono::milliseconds keepAlive{0};
  if (o.ReuseSettings) {
    cfg->ReuseConfig = ReuseRecord(*o.ReuseSettings);
    keepAlive = std::chrono::seconds(o.ReuseSettings->HKeepAlivePeriod);
  }
  plan.hasReality = r.state.reality.has_value();
  plan.main.addr = netip::JoinHostPort(r.server, std::to_string(r.port));
  plan.main.tls = r.tls;
  plan.main.layer = r.layerName;
  plan.main.alpn = r.alpn.value_or(std::vector<std::string>{});
  plan.main.keepAlive = keepAlive;
  if (r.tls) {
    plan.main.record = MakeTLSRecord(r.serverName.empty() ? r.server : r.serverName, r.tlsOpts, r.clientFingerprint,
                                     r.alpn, r.state);
  }

  if (o.DownloadSettings) {
    const XHTTPDownloadSettings& d = *o.DownloadSettings;
    if ((o.Mode.empty() ? "auto" : o.Mode) == "stream-one")
      return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
    XHTTPSide side;
    const std::string server = d.Server.value_or(r.server);
    const int port = d.Port.value_or(r.port);
    side.tls = d.TLS.value_or(r.tls);
    const auto alpn = d.ALPN ? d.ALPN : r.alpn;
    side.alpn = alpn.value_or(std::vector<std::string>{});
    const SecurityLayerRecords layers{Either(d.ECHOpts, r.layers.ech), Either(d.ShadowTLSOpts, r.layers.shadowTLS),
                                      Either(d.RestlsOpts, r.layers.restls), Either(d.JLSOpts, r.layers.jls),
                                      Either(d.RealityOpts, r.layers.reality)};
    // Each layer alone, so that two of them read as this side's fault.
    static const yaml::Value kNone;
    std::vector<std::string> names;
    for (const yaml::Value* one : {&layers.shadowTLS, &layers.restls, &layers.jls, &layers.reality}) {
      const SecurityLayerRecords single{kNone, one == &layers.shadowTLS ? *one : kNone,
                                        one == &layers.restls ? *one : kNone, one == &layers.jls ? *one : kNone,
                                        one == &layers.reality ? *one : kNone};
      auto n = ParseSecurityLayers(single);
      if (!n) return n.error();
      names.insert(names.end(), n->names.begin(), n->names.end());
    }
    if (names.size() >= 2)
      return Error::Format("xhttp download-settings security modes are mutually exclusive: {}", fmt::join(names, ", "));
    if (names.size() == 1 && !side.tls) return Error::Format("xhttp download-settings: {} requires TLS", names[0]);
    side.layer = names.empty() ? "" : names[0];
    const std::string serverName = d.ServerName.value_or(r.serverName);
    const std::string clientFingerprint = d.ClientFingerprint.value_or(r.clientFingerprint);
    const std::string tlsHost = serverName.empty() ? server : serverName;
    auto state = ParseSecurityState(layers, tlsHost, clientFingerprint);
    if (!state) return state.error();
    TLSOptions tlsOpts = r.tlsOpts;
    if (d.SkipCertVerify) tlsOpts.SkipCertVerify = *d.SkipCertVerify;
    if (d.NameCertVerify) tlsOpts.NameCertVerify = *d.NameCertVerify;
    if (d.Fingerprint) tlsOpts.Fingerprint = *d.Fingerprint;
    if (d.Certificate) tlsOpts.Certificate = *d.Certificate;
    if (d.PrivateKey) tlsOpts.PrivateKey = *d.PrivateKey;
    side.addr = netip::JoinHostPort(server, std::to_string(port));
    if (side.tls) side.record = MakeTLSRecord(tlsHost, tlsOpts, clientFingerprint, alpn, *state);

    auto dcfg = std::make_shared<xh::Config>(*cfg);
    std::string host = d.Host.value_or(o.Host);
    if (host.empty()) host = !serverName.empty() ? serverName : HostOf(server);
    dcfg->Host = host;
    dcfg->Path = d.Path.value_or(o.Path);
    dcfg->Headers = d.Headers.value_or(o.Headers);
    side.keepAlive = keepAlive;
    if (d.ReuseSettings) {
      dcfg->ReuseConfig = ReuseRecord(*d.ReuseSettings);
      side.keepAlive = std::chrono::seconds(d.ReuseSettings->HKeepAlivePeriod);
    }
    dcfg->DownloadConfig = nullptr;
    cfg->DownloadConfig = dcfg;
    plan.download = std::move(side);
  }
  plan.cfg = std::move(cfg);
  return plan;
}

namespace {

using SidePtr = std::shared_ptr<const XHTTPSide>;

asio::awaitable<Result<net::ConnPtr>> DialRaw(SidePtr s, std::shared_ptr<constant::Dialer> dialer, Context::Ptr ctx) {
  auto c = co_await dialer->DialContext(ctx, "tcp", s->addr);
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

asio::awaitable<Result<net::ConnPtr>> WrapTLS(SidePtr s, Context::Ptr ctx, net::ConnPtr c, bool isH2) {
  transport::vmess::TLSConfig record = *s->record;
  if (isH2) record.NextProtos = std::vector<std::string>{"h2"};
  co_return co_await transport::vmess::StreamTLSConn(ctx, std::move(c), record);
}

asio::awaitable<Result<quic::ConnectionPtr>> DialQUIC(SidePtr s, std::shared_ptr<constant::Dialer> dialer,
                                                       std::shared_ptr<const std::vector<dialer::Option>> opts,
                                                       Context::Ptr ctx, quic::Config q) {
  if (!s->tls) co_return Error::New("xhttp HTTP/3 requires TLS");
  if (!s->layer.empty()) co_return Error::Format("xhttp HTTP/3 does not support {}", s->layer);
  transport::vmess::TLSConfig record = *s->record;
  record.NextProtos = std::vector<std::string>{"h3"};
  auto std = record.ToStdConfig();
  if (!std) co_return std.error();
  tls::Config copy = **std;
  if (record.ECH) {
    if (Error e = co_await ech::ClientHandle(record.ECH, ctx, copy)) co_return e;
  }
  auto qtls = quictls::FromTLSConfig(copy);
  if (!qtls) co_return qtls.error();
  auto packets = std::make_shared<DialerPacketDialer>(dialer);
  const tc::DialQuicOption early{.Early = true, .ConnectionIDLength = 0};
  auto d = co_await tc::DialQuic(ctx, s->addr, *opts, packets, *qtls, q, early);
  if (!d) co_return d.error();
  co_return d->conn;
}

xh::TransportMaker Maker(XHTTPSide side, std::shared_ptr<constant::Dialer> dialer, std::vector<dialer::Option> options) {
  auto s = std::make_shared<const XHTTPSide>(std::move(side));
  auto opts = std::make_shared<const std::vector<dialer::Option>>(std::move(options));
  return [s, dialer, opts]() {
    xh::DialRawFunc raw = [s, dialer](Context::Ptr ctx) { return DialRaw(s, dialer, std::move(ctx)); };
    xh::WrapTLSFunc wrap;
    if (s->tls) {
      wrap = [s](Context::Ptr ctx, net::ConnPtr c, bool isH2) { return WrapTLS(s, std::move(ctx), std::move(c), isH2); };
    }
    xh::DialQUICFunc quic = [s, dialer, opts](Context::Ptr ctx, quic::Config q) {
      return DialQUIC(s, dialer, opts, std::move(ctx), std::move(q));
    };
    return xh::NewTransport(raw, wrap, quic, s->alpn, s->keepAlive);
  };
}

}  // namespace

Result<std::shared_ptr<xh::Client>> NewXHTTPClient(const XHTTPPlan& plan, std::shared_ptr<constant::Dialer> dialer,
                                                   std::vector<dialer::Option> dialOptions) {
  xh::TransportMaker download;
  if (plan.download) download = Maker(*plan.download, dialer, dialOptions);
  return xh::NewClient(plan.cfg, Maker(plan.main, dialer, dialOptions), download, plan.hasReality);
}

}  // namespace veltrane::adapter::outbound::vless
