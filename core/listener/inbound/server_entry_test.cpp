// The protocol-server entries: the option record turned into the server
// record, Listen starting the server on every port, and the server's
// refusals passed on unchanged.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/transport/kcptun/test_keys.h"

#include <gtest/gtest.h>

namespace veltrane::listener::inbound {
namespace {

Result<InboundListenerPtr> Parse(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) throw std::runtime_error(v.error().Message());
  return ParseListener(v->AsMapping());
}

TEST(TrojanEntry, RecordListenAndClose) {
  auto in = Parse(
      "{name: tj, type: trojan, listen: 127.0.0.1, port: '0,0', allow-insecure: true,"
      " users: [{username: a, password: p}], ss-option: {enabled: true, password: s},"
      " mux-option: {padding: true}}");
  ASSERT_TRUE(in) << in.error().Message();
  auto* entry = dynamic_cast<ServerEntry<TrojanOption, config::TrojanServer>*>(in->get());
  ASSERT_NE(entry, nullptr);
  const auto& r = entry->ServerRecord();
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.Listen, "127.0.0.1:0,127.0.0.1:0");
  ASSERT_TRUE(r.Users);
  EXPECT_EQ((*r.Users)[0].Username, "a");
  EXPECT_TRUE(r.TrojanSSOption.Enabled);
  EXPECT_EQ(r.TrojanSSOption.Password, "s");
  EXPECT_TRUE(r.MuxOption.Padding);
  EXPECT_EQ((*in)->Address(), "");
  ASSERT_FALSE((*in)->Listen(std::make_shared<testutil::DirectTunnel>()));
  const std::string addr = (*in)->Address();
  EXPECT_EQ(std::count(addr.begin(), addr.end(), ','), 1) << addr;
  EXPECT_EQ(addr.find("127.0.0.1:0"), std::string::npos) << addr;
  EXPECT_FALSE((*in)->Close());
  // Equal records keep a listener across a reload; any change does not.
  auto same = Parse(
      "{name: tj, type: trojan, listen: 127.0.0.1, port: '0,0', allow-insecure: true,"
      " users: [{username: a, password: p}], ss-option: {enabled: true, password: s}, mux-option: {padding: true}}");
  auto other = Parse("{name: tj, type: trojan, listen: 127.0.0.1, port: '0,0', allow-insecure: true}");
  ASSERT_TRUE(same && other);
  EXPECT_TRUE((*in)->Config()->Equal(*(*same)->Config()));
  EXPECT_FALSE((*in)->Config()->Equal(*(*other)->Config()));
}

TEST(TrojanEntry, ServerRefusalsComeFromListen) {
  auto in = Parse("{name: tj, type: trojan, listen: 127.0.0.1, port: 0}");
  ASSERT_TRUE(in);  // the constructor checks nothing
  auto err = (*in)->Listen(std::make_shared<testutil::DirectTunnel>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config");
  EXPECT_FALSE((*in)->Close());
}

// The entries of the servers in their own directories: what the registry
// presets, the constructors' refusals, and the servers' refusals at
// Listen (Address then stays empty and Close succeeds).
TEST(ServerEntries, PresetsAndRefusals) {
  struct Case {
    std::string entry;
    std::string constructorError;  // empty: constructed
    std::string listenError;       // empty: listens
  } cases[] = {
      {"type: snell, psk: k, version: 6", "snell inbound version 6 is not supported", ""},
      {"type: snell, psk: k, version: -1", "snell inbound version -1 is not supported", ""},
      {"type: snell, psk: k", "", ""},
      {"type: snell, psk: k, obfs-opts: {mode: ws, host: h}", "", "snell inbound obfs mode error: ws"},
      {"type: anytls, users: {a: p}", "",
       "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config"},
      {"type: anytls, users: {a: p}, allow-insecure: true", "", ""},
      {"type: trusttunnel, users: [{username: a, password: p}]", "",
       "disallow using TrustTunnel without certificates config"},
      {"type: tuic, users: {a3482e88-686a-4a58-8126-99c9df64b7bf: p}", "", ""},
      {"type: hysteria2, users: {a: p}, certificate: '', private-key: '', obfs: Salamander, obfs-password: x", "",
       "unknown obfs type: Salamander"},
      {"type: hysteria2, users: {a: p}, certificate: '', private-key: '', masquerade: 'ftp://x/'", "",
       "unknown masquerade URL scheme: ftp"},
      {"type: hysteria2, users: {a: p}, certificate: '', private-key: '', obfs: gecko, obfs-password: x,"
       " obfs-min-packet-size: 1300, obfs-max-packet-size: 1200",
       "", "gecko: invalid packet size range"},
      {"type: hysteria2, users: {a: p}, certificate: '', private-key: '',"
       " realm-opts: {enable: true, server-url: 'https://r', token: t, realm-id: r}",
       "", "create realm server: at least one STUN server is required"},
      {"type: shadowquic, jls-upstream: {addr: ' '}", "", "shadowquic: jls-upstream.addr is required"},
      {"type: hysteria2-realm, token: t", "", ""},
      {"type: hysteria2-realm, token: t, realm-name-pattern: '(a'", "",
       "invalid realm name pattern \"(a\": missing ): (a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto in = Parse("{name: e, listen: 127.0.0.1, port: 0, " + c.entry + "}");
    if (!c.constructorError.empty()) {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().Message(), c.constructorError);
      continue;
    }
    ASSERT_TRUE(in) << in.error().Message();
    auto err = (*in)->Listen(std::make_shared<testutil::DirectTunnel>());
    if (c.listenError.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_NE((*in)->Address(), "");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.listenError);
      EXPECT_EQ((*in)->Address(), "");
    }
    EXPECT_FALSE((*in)->Close());
  }
}

TEST(ServerEntries, RecordsFromBareEntries) {
  auto snell = Parse("{name: s, type: snell, listen: 127.0.0.1, port: 0, psk: k}");
  auto snell4 = Parse("{name: s, type: snell, listen: 127.0.0.1, port: 0, psk: k, version: 4}");
  ASSERT_TRUE(snell && snell4);
  auto* se = dynamic_cast<ServerEntry<SnellOption, config::SnellServer>*>(snell->get());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ServerRecord().Version, 4);
  EXPECT_TRUE(se->ServerRecord().UDP);
  EXPECT_TRUE((*snell)->Config()->Equal(*(*snell4)->Config()));

  auto tuic = Parse("{name: t, type: tuic, listen: 127.0.0.1, port: 0, users: {u: p}, certificate: c, private-key: k}");
  ASSERT_TRUE(tuic);
  const auto& tr = dynamic_cast<ServerEntry<TuicOption, config::TuicServer>*>(tuic->get())->ServerRecord();
  EXPECT_EQ(tr.CongestionController, "bbr");
  EXPECT_EQ(tr.MaxIdleTime, 15000);
  EXPECT_EQ(tr.AuthenticationTimeout, 1000);
  EXPECT_EQ(tr.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(tr.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(tr.MaxDatagramFrameSize, 0);

  auto tt = Parse(
      "{name: t, type: trusttunnel, listen: 127.0.0.1, port: 0,"
      " users: [{username: a, password: p1}, {username: a, password: p2}]}");
  ASSERT_TRUE(tt);
  const auto& ttr =
      dynamic_cast<ServerEntry<TrustTunnelOption, config::TrustTunnelServer>*>(tt->get())->ServerRecord();
  EXPECT_EQ(ttr.Users.at("a"), "p2");

  auto sq = Parse("{name: q, type: shadowquic, listen: 127.0.0.1, port: 0, jls-upstream: {addr: 'example.com:443'}}");
  ASSERT_TRUE(sq) << sq.error().Message();
  const auto& sr = dynamic_cast<ServerEntry<ShadowQuicOption, config::ShadowQuicServer>*>(sq->get())->ServerRecord();
  EXPECT_EQ(sr.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(sr.CongestionController, "bbr");
  EXPECT_TRUE(sr.ZeroRTT);
  EXPECT_EQ(sr.MaxIdleTime, 30000);
  EXPECT_EQ(sr.MaxDatagramFrameSize, 1400);

  auto realm = Parse("{name: r, type: hysteria2-realm, listen: 127.0.0.1, port: 0, token: t}");
  ASSERT_TRUE(realm) << realm.error().Message();
  const auto& rr = dynamic_cast<ServerEntry<Hysteria2RealmServerOption, config::Hysteria2RealmServer>*>(realm->get())
                       ->ServerRecord();
  EXPECT_EQ(rr.MaxRealms, 65536);
  EXPECT_EQ(rr.MaxRealmsPerIP, 4);
  EXPECT_EQ(rr.RealmNamePattern, "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  EXPECT_EQ(rr.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
}

// Every xhttp-config key of the vless entry reaches the server's record and
// its text (which a reload compares).
TEST(ServerEntries, XHTTPReadsAndWritesEveryKey) {
  auto v = Parse(
      "{name: v, type: vless, listen: 127.0.0.1, port: 0, users: [{username: a, uuid: "
      "b831381d-6324-4d53-ad4f-8cda48b30811}], xhttp-config: {path: /p, host: h.example, mode: packet-up,"
      " x-padding-bytes: 100-200, x-padding-obfs-mode: true, x-padding-key: pk, x-padding-header: ph,"
      " x-padding-placement: header, x-padding-method: pm, uplink-http-method: PUT, session-placement: query,"
      " session-key: sk, seq-placement: cookie, seq-key: qk, uplink-data-placement: header, uplink-data-key: dk,"
      " uplink-chunk-size: '64', no-sse-header: true, sc-stream-up-server-secs: 20-80, sc-max-buffered-posts: '30',"
      " sc-max-each-post-bytes: '1000'}}");
  ASSERT_TRUE(v) << v.error().Message();
  const auto& r = dynamic_cast<ServerEntry<VlessOption, config::VlessServer>*>(v->get())->ServerRecord();
  const std::string text = r.String();
  EXPECT_NE(text.find(R"("XHTTPConfig":{"Path":"/p","Host":"h.example","Mode":"packet-up","XPaddingBytes":"100-200",)"
                      R"("XPaddingObfsMode":true,"XPaddingKey":"pk","XPaddingHeader":"ph","XPaddingPlacement":"header",)"
                      R"("XPaddingMethod":"pm","UplinkHTTPMethod":"PUT","SessionPlacement":"query","SessionKey":"sk",)"
                      R"("SeqPlacement":"cookie","SeqKey":"qk","UplinkDataPlacement":"header","UplinkDataKey":"dk",)"
                      R"("UplinkChunkSize":"64","NoSSEHeader":true,"ScStreamUpServerSecs":"20-80",)"
                      R"("ScMaxBufferedPosts":"30","ScMaxEachPostBytes":"1000"})"),
            std::string::npos)
      << text;
}

// The shadowsocks entry's kcp-tun keys reach the server record, and its text
// (which a reload compares) writes every one of them.
TEST(ServerEntries, KcpTunReadsAndWritesEveryKey) {
  namespace kt = transport::kcptun::testing;
  auto ss = Parse("{name: s, type: shadowsocks, listen: 127.0.0.1, port: 0, password: p, cipher: aes-128-gcm,"
                  " kcp-tun: {enable: true, " +
                  std::string(kt::kEveryKey) + "}}");
  ASSERT_TRUE(ss) << ss.error().Message();
  const auto& r = dynamic_cast<ServerEntry<ShadowSocksOption, config::ShadowsocksServer>*>(ss->get())->ServerRecord();
  EXPECT_TRUE(r.KcpTun.Enable);
  kt::ExpectEveryKey(r.KcpTun);
  const std::string text = r.String();
  EXPECT_NE(text.find(R"("kcp-tun":{"enable":true,)" + std::string(kt::kEveryKeyJSON) + "}"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace veltrane::listener::inbound
