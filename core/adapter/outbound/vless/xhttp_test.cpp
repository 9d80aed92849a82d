#include "core/adapter/outbound/vless/vless.h"

#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::vless {
namespace {

using veltrane::testing::RunCo;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kRealityKey(43, 'A');

Result<VlessOption> Decode(yaml::Mapping m) {
  yaml::Mapping base{{"name", "v"}, {"server", "127.0.0.1"}, {"port", 443}, {"uuid", kUUID}, {"network", "xhttp"}};
  for (auto& [k, v] : m) base.Set(k, v);
  VlessOption o;
  if (Error e = RecordDecoder().Decode(yaml::Value(base), &o)) return e;
  return o;
}

Result<XHTTPPlan> Plan(yaml::Mapping m) {
  auto o = Decode(std::move(m));
  if (!o) return o.error();
  const SecurityLayerRecords records{o->ECHOpts, o->ShadowTLSOpts, o->RestlsOpts, o->JLSOpts, o->RealityOpts};
  auto layers = ParseSecurityLayers(records);
  if (!layers) return layers.error();
  auto state = ParseSecurityState(records, o->ServerName.empty() ? o->Server : o->ServerName, o->ClientFingerprint);
  if (!state) return state.error();
  return PlanXHTTP(XHTTPRecord{o->XHTTPOpts, o->Server, o->Port, o->TLS, o->ALPN, o->TLSOpts, o->ServerName,
                               o->ClientFingerprint, records, *state,
                               layers->names.empty() ? std::string() : layers->names.front()});
}

Result<ProxyAdapterPtr> Build(const yaml::Mapping& m) {
  return testutil::BuildOutbound(
      "vless", {{"name", "v"}, {"server", "127.0.0.1"}, {"port", 443}, {"uuid", kUUID}, {"network", "xhttp"}}, m);
}

TEST(VlessXHTTP, HostFallback) {
  auto p = Plan({{"server", "2001:db8::1"}});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->cfg->Host, "[2001:db8::1]");
  EXPECT_EQ(p->main.addr, "[2001:db8::1]:443");
  p = Plan({{"server", "2001:db8::1"}, {"servername", "cdn.example"}});
  EXPECT_EQ(p->cfg->Host, "cdn.example");
  p = Plan({{"servername", "cdn.example"}, {"xhttp-opts", yaml::Mapping{{"host", "2001:db8::2"}}}});
  EXPECT_EQ(p->cfg->Host, "2001:db8::2");  // a configured host stays as written
}

// Every xhttp-opts key with a value of its own reaches its field of the
// transport's configuration.
TEST(VlessXHTTP, EveryKeyReachesTheTransport) {
  auto p = Plan({{"xhttp-opts", yaml::Mapping{{"path", "/p"},
                                              {"host", "h.example"},
                                              {"mode", "packet-up"},
                                              {"headers", yaml::Mapping{{"X-A", "1"}}},
                                              {"no-grpc-header", true},
                                              {"x-padding-bytes", "100-200"},
                                              {"x-padding-obfs-mode", true},
                                              {"x-padding-key", "pk"},
                                              {"x-padding-header", "ph"},
                                              {"x-padding-placement", "header"},
                                              {"x-padding-method", "pm"},
                                              {"uplink-http-method", "PUT"},
                                              {"session-placement", "query"},
                                              {"session-key", "sk"},
                                              {"session-table", "st"},
                                              {"session-length", "8"},
                                              {"seq-placement", "cookie"},
                                              {"seq-key", "qk"},
                                              {"uplink-data-placement", "header"},
                                              {"uplink-data-key", "dk"},
                                              {"uplink-chunk-size", "64"},
                                              {"sc-max-each-post-bytes", "1000"},
                                              {"sc-min-posts-interval-ms", "30"}}}});
  ASSERT_TRUE(p) << p.error().Message();
  const auto& c = *p->cfg;
  EXPECT_EQ(c.Path, "/p");
  EXPECT_EQ(c.Host, "h.example");
  EXPECT_EQ(c.Mode, "packet-up");
  EXPECT_EQ(c.Headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_TRUE(c.NoGRPCHeader);
  EXPECT_EQ(c.XPaddingBytes, "100-200");
  EXPECT_TRUE(c.XPaddingObfsMode);
  EXPECT_EQ(c.XPaddingKey, "pk");
  EXPECT_EQ(c.XPaddingHeader, "ph");
  EXPECT_EQ(c.XPaddingPlacement, "header");
  EXPECT_EQ(c.XPaddingMethod, "pm");
  EXPECT_EQ(c.UplinkHTTPMethod, "PUT");
  EXPECT_EQ(c.SessionPlacement, "query");
  EXPECT_EQ(c.SessionKey, "sk");
  EXPECT_EQ(c.SessionTable, "st");
  EXPECT_EQ(c.SessionLength, "8");
  EXPECT_EQ(c.SeqPlacement, "cookie");
  EXPECT_EQ(c.SeqKey, "qk");
  EXPECT_EQ(c.UplinkDataPlacement, "header");
  EXPECT_EQ(c.UplinkDataKey, "dk");
  EXPECT_EQ(c.UplinkChunkSize, "64");
  EXPECT_EQ(c.ScMaxEachPostBytes, "1000");
  EXPECT_EQ(c.ScMinPostsIntervalMs, "30");
  // The server's keys are no client's.
  EXPECT_FALSE(c.NoSSEHeader);
  EXPECT_EQ(c.ScStreamUpServerSecs, "");
  EXPECT_EQ(c.ScMaxBufferedPosts, "");
}

TEST(VlessXHTTP, DownloadSettingsInheritByPresence) {
  const yaml::Mapping reuse{{"max-concurrency", "2"}, {"h-keep-alive-period", 7}};
  auto p = Plan({{"tls", true},
                 {"alpn", yaml::Sequence{"h2"}},
                 {"skip-cert-verify", true},
                 {"xhttp-opts", yaml::Mapping{{"path", "/up"},
                                              {"host", "h.example"},
                                              {"headers", yaml::Mapping{{"X-A", "1"}}},
                                              {"reuse-settings", reuse},
                                              {"download-settings", yaml::Mapping{{"server", "10.0.0.9"}}}}}});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->download);
  const auto& d = *p->download;
  EXPECT_EQ(d.addr, "10.0.0.9:443");
  EXPECT_TRUE(d.tls);
  EXPECT_EQ(d.alpn, std::vector<std::string>{"h2"});
  ASSERT_TRUE(d.record);
  EXPECT_TRUE(d.record->SkipCertVerify);
  EXPECT_EQ(d.record->Host, "10.0.0.9");
  EXPECT_EQ(d.keepAlive, std::chrono::seconds(7));
  ASSERT_TRUE(p->cfg->DownloadConfig);
  const auto& dc = *p->cfg->DownloadConfig;
  EXPECT_EQ(dc.Path, "/up");
  EXPECT_EQ(dc.Host, "h.example");
  EXPECT_EQ(dc.Headers.at("X-A"), "1");
  ASSERT_TRUE(dc.ReuseConfig);
  EXPECT_EQ(dc.ReuseConfig->MaxConcurrency, "2");

  // Present but empty overrides; a download host falls back to its server.
  p = Plan({{"xhttp-opts", yaml::Mapping{{"path", "/up"},
                                         {"download-settings", yaml::Mapping{{"path", ""},
                                                                             {"server", "2001:db8::5"},
                                                                             {"port", 8443},
                                                                             {"reuse-settings",
                                                                              yaml::Mapping{{"h-keep-alive-period", -1}}}}}}}});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->cfg->DownloadConfig->Path, "");
  EXPECT_EQ(p->cfg->DownloadConfig->Host, "[2001:db8::5]");
  EXPECT_EQ(p->download->addr, "[2001:db8::5]:8443");
  EXPECT_EQ(p->download->keepAlive, std::chrono::seconds(-1));
  EXPECT_FALSE(p->cfg->ReuseConfig);
  EXPECT_TRUE(p->cfg->DownloadConfig->ReuseConfig);
}

TEST(VlessXHTTP, ConstructionTexts) {
  const yaml::Mapping reality{{"public-key", kRealityKey}};
  const yaml::Mapping shadowTLS{{"password", "p"}, {"version", 3}};
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;
  } cases[] = {
      {"stream-one with download settings",
       {{"xhttp-opts", yaml::Mapping{{"mode", "stream-one"}, {"download-settings", yaml::Mapping{}}}}},
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"inherited REALITY without download TLS",
       {{"tls", true},
        {"client-fingerprint", "chrome"},
        {"reality-opts", reality},
        {"xhttp-opts", yaml::Mapping{{"download-settings", yaml::Mapping{{"tls", false}}}}}},
       "xhttp download-settings: REALITY requires TLS"},
      {"two download layers",
       {{"tls", true},
        {"client-fingerprint", "chrome"},
        {"reality-opts", reality},
        {"xhttp-opts", yaml::Mapping{{"download-settings", yaml::Mapping{{"shadow-tls-opts", shadowTLS}}}}}},
       "xhttp download-settings security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"range text", {{"xhttp-opts", yaml::Mapping{{"sc-max-each-post-bytes", "0"}}}},
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {"h3 with REALITY builds",
       {{"tls", true}, {"client-fingerprint", "chrome"}, {"reality-opts", reality}, {"alpn", yaml::Sequence{"h3"}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Build(c.record);
    if (c.err.empty()) {
      EXPECT_TRUE(a) << a.error().Message();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.err);
    }
  }
}

// HTTP/3 fails at dial: without TLS, and under a camouflage layer.
TEST(VlessXHTTP, HTTP3DialTexts) {
  asio::io_context io;
  struct Case {
    yaml::Mapping record;
    std::string want;
  } cases[] = {
      {{{"alpn", yaml::Sequence{"h3"}}}, "xhttp HTTP/3 requires TLS"},
      {{{"tls", true},
        {"client-fingerprint", "chrome"},
        {"reality-opts", yaml::Mapping{{"public-key", kRealityKey}}},
        {"alpn", yaml::Sequence{"h3"}}},
       "xhttp HTTP/3 does not support REALITY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto a = Build(c.record);
    ASSERT_TRUE(a) << a.error().Message();
    auto r = RunCo(io, (*a)->DialContext(Context::Background(), testutil::Dest("example.com:80")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    (*a)->Close();
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::vless
