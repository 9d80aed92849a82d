#include "core/common/convert/convert.h"
#include "core/common/base64/base64.h"
#include "core/common/convert/handlers.h"
#include "core/common/convert/useragent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace veltrane::convert {
namespace {

using yaml::Mapping;
using yaml::Sequence;
using yaml::Value;

constexpr std::string_view kFormatInvalid = "convert v2ray subscribe error: format invalid";

std::string B64(std::string_view s, base64::Alphabet a = base64::Alphabet::kStd,
                base64::Padding p = base64::Padding::kPadded) {
  return base64::Encode(s, a, p);
}
std::string B64URLRaw(std::string_view s) { return B64(s, base64::Alphabet::kURL, base64::Padding::kUnpadded); }

bool InUserAgentTable(std::string_view ua) {
  auto t = UserAgents();
  return std::find(t.begin(), t.end(), ua) != t.end();
}

// Random User-Agent values are checked against the table and replaced by
// "UA", so that records compare with their golden text.
void PinUserAgents(Value& v) {
  if (v.IsMapping()) {
    for (size_t i = 0; i < v.AsMapping().size(); i++) {
      const std::string& key = v.AsMapping().at(i).first;
      Value* child = v.AsMapping().Find(key);
      if (key == "User-Agent" && child->kind() == yaml::Kind::kString) {
        EXPECT_TRUE(InUserAgentTable(child->AsString())) << child->AsString();
        *child = "UA";
      } else {
        PinUserAgents(*child);
      }
    }
  } else if (v.IsSequence()) {
    for (auto& e : v.AsSequence()) PinUserAgents(e);
  }
}

std::string RecordsText(const std::vector<Mapping>& records) {
  Sequence seq(records.begin(), records.end());
  Value v(std::move(seq));
  PinUserAgents(v);
  return yaml::Write(v);
}

std::string GoldenText(std::string_view yaml_text) {
  auto v = yaml::Parse(yaml_text);
  EXPECT_TRUE(v.ok()) << v.error().Message() << "\n" << yaml_text;
  return v.ok() ? yaml::Write(*v) : std::string();
}

struct GoldenCase {
  const char* what;
  std::string text;      // subscription text
  const char* expected;  // YAML sequence of records; "[]" when the text gives none
};

void RunGolden(const std::vector<GoldenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(c.text);
    auto r = ConvertsV2Ray(c.text);
    if (std::string_view(c.expected) == "[]") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), kFormatInvalid);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(RecordsText(*r), GoldenText(c.expected));
  }
}

// ---------------------------------------------------------------- base64

TEST(Base64, TryDecodeFunctions) {
  // Standard alphabet only, unpadded first.
  EXPECT_EQ(*tryDecodeBase64("aGVsbG8"), "hello");
  EXPECT_EQ(*tryDecodeBase64("aGVsbG8="), "hello");
  EXPECT_FALSE(tryDecodeBase64("-_8").ok());
  // By length: multiple of 4 means padded; the URL-safe alphabet second.
  EXPECT_EQ(*DecodeBase64AnyAlphabet("-_8="), "\xfb\xff");
  EXPECT_EQ(*DecodeBase64AnyAlphabet("-_8"), "\xfb\xff");
  EXPECT_EQ(*DecodeBase64AnyAlphabet("aGVsbG8"), "hello");
  EXPECT_FALSE(DecodeBase64AnyAlphabet("aGVsbG8==").ok());
  EXPECT_EQ(DecodeBase64AnyAlphabet("***").error().Message(), "invalid base64-encoded string");
  EXPECT_EQ(urlSafe("a+b/c+"), "a-b_c-");
}

// ------------------------------------------------------------------ URLs

TEST(URL, ParsesAndRefuses) {
  auto u = ParseURL("VLESS://us%65r:p%40ss%3Aw@[2001:db8::1]:443/pa%20th?a=1&b=%zz#na%20me");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Scheme, "vless");
  EXPECT_EQ(u->Username, "user");
  EXPECT_EQ(u->Password, "p@ss:w");
  EXPECT_EQ(u->UserinfoText(), "user:p%40ss%3Aw");
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->Path, "/pa th");
  EXPECT_EQ(u->Fragment, "na me");
  // A broken escape in the query drops only its pair.
  ParsedQuery q = ParseQuery(u->RawQuery);
  EXPECT_TRUE(q.malformed);
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_FALSE(q.values.Has("b"));

  for (const char* bad : {"ss://h.com:44x", "ss://h.com:443/%zz", "ss://a%zz@h.com:1", "ss://h.com:1#%zz",
                          "ss://h.\x01com:1", "ss://[::1:443", "ss://us er@h.com:1", "ss://h%41.com:1"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  auto plain = ParseURL("http://h.com:?x=a+b%20c&&y=1;z=2&k");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Port(), "");
  ParsedQuery pq = ParseQuery(plain->RawQuery);
  EXPECT_EQ(pq.values.Get("x"), "a b c");
  EXPECT_FALSE(pq.values.Has("y"));
  EXPECT_TRUE(pq.values.Has("k"));
}

// ----------------------------------------------------------- the frame

// Schemes come from the registration lines beside their handlers; the
// scheme is looked up in lower case.
TEST(Convert, SchemeRegistry) {
  using Table = registry::Table<detail::SchemeKind>;
  EXPECT_EQ(Table::Names(), (std::vector<std::string>{"anytls", "http", "https", "hy2", "hy2+realm", "hysteria",
                                                      "hysteria2", "hysteria2+realm", "mierus", "socks", "socks5",
                                                      "socks5h", "ss", "ssr", "trojan", "tuic", "vless", "vmess"}));
  Table::Add("test-echo", [](detail::Conversion& c, const detail::Link& link) {
    Mapping m = detail::NewRecord(c, link.body, link.scheme, "h", "1");
    c.out.push_back(std::move(m));
  });
  auto r = ConvertsV2Ray("TEST-ECHO://a\ntest-echo://a\nnope://b\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Find("type")->AsString(), "test-echo");
  EXPECT_EQ((*r)[1].Find("name")->AsString(), "a-01");
}

TEST(Convert, NamesRepeatWithSuffixes) {
  NameRegistry names;
  std::vector<std::string> got;
  for (const char* n : {"HK", "HK", "HK", "HK-01", "", "", "hk"}) got.push_back(uniqueName(names, n));
  EXPECT_EQ(got, (std::vector<std::string>{"HK", "HK-01", "HK-02", "HK-01", "", "-01", "hk"}));
  for (int i = 3; i <= 100; i++) got.push_back(uniqueName(names, "HK"));
  EXPECT_EQ(got.back(), "HK-100");

  auto r = ConvertsV2Ray("trojan://p@a.com:1#HK\ntrojan://p@a.com:1#HK\ntrojan://p@a.com:1#HK\ntrojan://p@a.com:1#HK-01");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> records;
  for (const auto& m : *r) records.push_back(m.Find("name")->AsString());
  EXPECT_EQ(records, (std::vector<std::string>{"HK", "HK-01", "HK-02", "HK-01"}));
}

TEST(Convert, WholeTextEncodings) {
  const std::string plain =
      "trojan://pw@a.com:443#A\n"
      "socks5://b.com:1080#B\r\n"
      "\n"
      "   \r\n"
      "unknown://x\n"
      " trojan://pw@c.com:443#leading-blank\n"
      "no scheme at all\n"
      "ss://aes-128-gcm:pw@d.com:8388#D  \n";
  auto want = ConvertsV2Ray(plain);
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(want->size(), 3u);
  EXPECT_EQ(want->at(2).Find("name")->AsString(), "D");
  std::string expected = RecordsText(*want);

  std::string padded = B64(plain);
  std::string unpadded = B64(plain, base64::Alphabet::kStd, base64::Padding::kUnpadded);
  std::string broken;
  for (size_t i = 0; i < padded.size(); i += 7) broken += padded.substr(i, 7) + (i % 2 ? "\r\n" : "\n");
  for (const std::string& text : {padded, unpadded, broken}) {
    auto got = ConvertsV2Ray(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(RecordsText(*got), expected);
  }

  // The URL-safe alphabet is not decoded as a whole: it is read as lines.
  std::string url_safe = B64URLRaw("trojan://pw@a.com:443?x=>>>???#A\n");
  ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(ConvertsV2Ray(url_safe).error().Message(), kFormatInvalid);

  for (const char* none : {"", "\n\n  \r\n", "foo://bar\nbaz://qux", "just text", "trojan://a.com:xx"}) {
    auto r = ConvertsV2Ray(none);
    ASSERT_FALSE(r.ok()) << none;
    EXPECT_EQ(r.error().Message(), kFormatInvalid);
  }
}

// --------------------------------------------------------- VLESS, VMess

TEST(Convert, VlessLinks) {
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  RunGolden({
      {"reality without fp", "vless://" + id + "@a.com:443?security=reality&pbk=PK&sid=ab&sni=www.x.com"
                               "&flow=XTLS-RPRX-Vision&encryption=none&type=tcp#R1",
       R"([{name: R1, type: vless, server: a.com, port: "443", uuid: b831381d-6324-4d53-ad4f-8cda48b30811,
            udp: true, tls: true, client-fingerprint: chrome, servername: www.x.com,
            reality-opts: {public-key: PK, short-id: ab}, xudp: true, network: tcp,
            flow: xtls-rprx-vision, encryption: none}])"},
      {"reality without sid, post-quantum flag", "vless://u@a.com:443?security=REALITY&pbk=PK&fp=ios"
                                                 "&support-x25519mlkem768=true#R2",
       R"([{name: R2, type: vless, server: a.com, port: "443", uuid: u, udp: true, tls: true,
            client-fingerprint: ios, reality-opts: {public-key: PK, short-id: "", support-x25519mlkem768: true},
            xudp: true, network: tcp}])"},
      {"ws with tls, early data and packet encoding",
       "vless://u@b.com:8443?security=tls&fp=firefox&alpn=h2,http/1.1&pcs=abcd&type=WS&path=%2Fws"
       "&host=cdn.b.com&ed=2048&eh=X-Early&packetEncoding=packet#W",
       R"([{name: W, type: vless, server: b.com, port: "8443", uuid: u, udp: true, tls: true,
            client-fingerprint: firefox, alpn: [h2, http/1.1], fingerprint: abcd, packet-addr: true,
            network: ws, ws-opts: {path: /ws, headers: {User-Agent: UA, Host: cdn.b.com},
            max-early-data: 2048, early-data-header-name: X-Early}}])"},
      {"ws without host or early data header", "vless://u@b.com:80?type=ws&ed=10#W2",
       R"([{name: W2, type: vless, server: b.com, port: "80", uuid: u, udp: true, xudp: true, network: ws,
            ws-opts: {path: "", headers: {User-Agent: UA, Host: ""}, max-early-data: 10,
            early-data-header-name: Sec-WebSocket-Protocol}}])"},
      {"httpupgrade early data", "vless://u@b.com:80?type=httpupgrade&ed=10&host=h#U",
       R"([{name: U, type: vless, server: b.com, port: "80", uuid: u, udp: true, xudp: true, network: httpupgrade,
            ws-opts: {path: "", headers: {User-Agent: UA, Host: h}, v2ray-http-upgrade-fast-open: true}}])"},
      {"security none keeps sni, type http is h2", "vless://u@c.com:443?security=none&sni=s.com&type=http"
                                                   "&path=/p&host=h.com&packetEncoding=none#H2",
       R"([{name: H2, type: vless, server: c.com, port: "443", uuid: u, udp: true, servername: s.com,
            network: h2, h2-opts: {path: /p, host: [h.com]}}])"},
      {"tcp with http header", "vless://u@c.com:443?type=tcp&headerType=HTTP&path=/x&host=h&method=GET#HT",
       R"([{name: HT, type: vless, server: c.com, port: "443", uuid: u, udp: true, xudp: true, network: http,
            http-opts: {path: [/x], method: GET, headers: {Host: [h]}}}])"},
      {"http defaults", "vless://u@c.com:443?headerType=http#HD",
       R"([{name: HD, type: vless, server: c.com, port: "443", uuid: u, udp: true, xudp: true, network: http,
            http-opts: {path: [/], headers: {}}}])"},
      {"grpc", "vless://u@c.com:443?type=grpc&serviceName=svc&security=xtls#G",
       R"([{name: G, type: vless, server: c.com, port: "443", uuid: u, udp: true, tls: true,
            client-fingerprint: chrome, xudp: true, network: grpc, grpc-opts: {grpc-service-name: svc}}])"},
      {"xhttp with extra", "vless://u@c.com:443?type=xhttp&path=/x&host=h&mode=packet-up&extra=" +
                               std::string("%7B%22xPaddingBytes%22%3A%22100-1000%22%2C%22noGRPCHeader%22%3Atrue%7D") +
                               "#X",
       R"([{name: X, type: vless, server: c.com, port: "443", uuid: u, udp: true, xudp: true, network: xhttp,
            xhttp-opts: {path: /x, host: h, mode: packet-up, no-grpc-header: true, x-padding-bytes: 100-1000}}])"},
      {"xhttp with broken extra", "vless://u@c.com:443?type=xhttp&extra=%7B%7D%20x#X2",
       R"([{name: X2, type: vless, server: c.com, port: "443", uuid: u, udp: true, xudp: true, network: xhttp,
            xhttp-opts: {}}])"},
      {"base64 host and port", "vless://u@" + B64("d.com:2053", base64::Alphabet::kStd, base64::Padding::kUnpadded) +
                                   "?type=kcp#B",
       R"([{name: B, type: vless, server: d.com, port: "2053", uuid: u, udp: true, xudp: true, network: kcp}])"},
      {"not a URL", "vless://u@c.com:44x#bad", "[]"},
  });
}

TEST(Convert, VmessLinks) {
  std::string ws_json = R"({"v":"2","ps":"J1","add":"j.com","port":443,"id":"uid","aid":"0","net":"ws",)"
                        R"("type":"none","host":"h.com","path":"/ray?ed=2048","tls":"TLS","sni":"s.com",)"
                        R"("alpn":"h2,http/1.1","scy":"aes-128-gcm"})";
  std::string h2_json = R"({"ps":"J2","add":"j.com","port":"8443","id":"uid","net":"HTTP","tls":""})";
  std::string http_json = R"({"ps":"J3","add":"j.com","port":80,"id":"uid","net":"tcp","type":"http","host":"h"})";
  std::string grpc_json = R"({"ps":"J4","add":"j.com","port":80,"id":"uid","net":"grpc","aid":null} trailing)";
  std::string ed_json = R"({"ps":"J5","add":"j.com","port":80,"id":"uid","net":"httpupgrade",)"
                        R"("path":"/u?ed=x&eh=X-E"})";
  std::string ed_keep_json = R"({"ps":"J6","add":"j.com","port":80,"id":"uid","net":"ws","path":"/u?z=1&ed=9&a=b"})";
  RunGolden({
      {"json ws", "vmess://" + B64(ws_json),
       R"([{name: J1, type: vmess, server: j.com, port: 443, uuid: uid, alterId: "0", udp: true, xudp: true,
            tls: true, skip-cert-verify: false, cipher: aes-128-gcm, servername: s.com, network: ws,
            alpn: [h2, http/1.1], ws-opts: {headers: {Host: h.com}, path: /ray, max-early-data: 2048,
            early-data-header-name: Sec-WebSocket-Protocol}}])"},
      {"json h2 unpadded", "vmess://" + B64(h2_json, base64::Alphabet::kStd, base64::Padding::kUnpadded),
       R"([{name: J2, type: vmess, server: j.com, port: "8443", uuid: uid, alterId: 0, udp: true, xudp: true,
            tls: false, skip-cert-verify: false, cipher: auto, network: h2, h2-opts: {path: /}}])"},
      {"json type http", "vmess://" + B64(http_json),
       R"([{name: J3, type: vmess, server: j.com, port: 80, uuid: uid, alterId: 0, udp: true, xudp: true,
            tls: false, skip-cert-verify: false, cipher: auto, network: http,
            http-opts: {path: [/], headers: {Host: [h]}}}])"},
      {"json grpc copies path, null aid, trailing text", "vmess://" + B64(grpc_json),
       R"([{name: J4, type: vmess, server: j.com, port: 80, uuid: uid, alterId: null, udp: true, xudp: true,
            tls: false, skip-cert-verify: false, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: null}}])"},
      {"json ed not an integer", "vmess://" + B64(ed_json),
       R"([{name: J5, type: vmess, server: j.com, port: 80, uuid: uid, alterId: 0, udp: true, xudp: true,
            tls: false, skip-cert-verify: false, cipher: auto, network: httpupgrade,
            ws-opts: {headers: {}, path: "/u?ed=x&eh=X-E", early-data-header-name: X-E}}])"},
      {"json ed removed, rest sorted", "vmess://" + B64(ed_keep_json),
       R"([{name: J6, type: vmess, server: j.com, port: 80, uuid: uid, alterId: 0, udp: true, xudp: true,
            tls: false, skip-cert-verify: false, cipher: auto, network: ws,
            ws-opts: {headers: {}, path: "/u?a=b&z=1", max-early-data: 9,
            early-data-header-name: Sec-WebSocket-Protocol}}])"},
      {"json ps not a text", "vmess://" + B64(R"({"ps":1,"add":"j.com"})"), "[]"},
      {"json not an object", "vmess://" + B64("[1,2]"), "[]"},
      {"base64 but not json", "vmess://" + B64("hello world"), "[]"},
      {"url form", "vmess://uid@v.com:443?security=tls&type=grpc&serviceName=g&encryption=aes-128-gcm#VM",
       R"([{name: VM, type: vmess, server: v.com, port: "443", uuid: uid, udp: true, tls: true,
            client-fingerprint: chrome, xudp: true, network: grpc, grpc-opts: {grpc-service-name: g},
            alterId: 0, cipher: aes-128-gcm}])"},
      {"url form default cipher", "vmess://uid@v.com:443#VM2",
       R"([{name: VM2, type: vmess, server: v.com, port: "443", uuid: uid, udp: true, xudp: true, network: tcp,
            alterId: 0, cipher: auto}])"},
  });
}

TEST(Convert, RejectedVLinksAreToldWithoutCredentials) {
  std::vector<std::string> warnings;
  auto warn = [&warnings](std::string_view w) { warnings.emplace_back(w); };
  const std::string secret = "b831381d-6324-4d53-ad4f-8cda48b30811";
  std::string url_safe_json = B64URLRaw(R"({"ps":"???>>>","add":"j.com","port":443,"id":"x"})");
  ASSERT_NE(url_safe_json.find_first_of("-_"), std::string::npos);
  std::string text = "vless://" + secret + "@a.com?type=tcp#N\n"        // no port
                     "vless://" + secret + ":pw@a.com:443?type=ws&ed=abc#N\n"  // bad early data
                     "vmess://" + secret + "@:443#M\n"                   // no host
                     "vmess://" + url_safe_json + "\n"                   // URL-safe JSON is read as a URL
                     "vless://" + secret + "@a.com:443#N\n";
  auto r = ConvertsV2Ray(text, warn);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  // The two rejected links named N still count.
  EXPECT_EQ(r->at(0).Find("name")->AsString(), "N-02");

  ASSERT_EQ(warnings.size(), 4u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.find(secret), std::string::npos) << w;
    EXPECT_EQ(w.find("pw"), std::string::npos) << w;
  }
  EXPECT_EQ(warnings[0], "error:url.Port() is empty line:vless://a.com?type=tcp#N");
  EXPECT_NE(warnings[1].find("error:bad WebSocket max early data size: "), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("line:vless://a.com:443?type=ws&ed=abc#N"), std::string::npos) << warnings[1];
  EXPECT_EQ(warnings[2], "error:url.Hostname() is empty line:vmess://:443#M");
  EXPECT_NE(warnings[3].find("error:url.Port() is empty"), std::string::npos) << warnings[3];
  // Without a listener the same text converts alike.
  auto quiet = ConvertsV2Ray(text);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->size(), 1u);

  EXPECT_EQ(HideUserinfo("vless://a@b@h.com:1/p@q?x=@#@"), "vless://h.com:1/p@q?x=@#@");
  EXPECT_EQ(HideUserinfo("vless://h.com:1?x=a@b"), "vless://h.com:1?x=a@b");
}

TEST(Convert, XHTTPExtra) {
  struct Case {
    const char* extra;
    const char* expected;
  };
  std::vector<Case> cases = {
      {R"({"xPaddingBytes":"100-1000","noGRPCHeader":false,"xPaddingObfsMode":false})",
       R"({x-padding-bytes: 100-1000, x-padding-obfs-mode: false})"},
      {R"({"sessionIDKey":"a","sessionKey":"b","sessionIDPlacement":"","sessionPlacement":"cookie"})",
       R"({session-placement: cookie, session-key: a})"},
      {R"({"sessionIDLength":12.9,"uplinkChunkSize":1024.7,"scMaxEachPostBytes":"100-200","xPaddingBytes":5})",
       R"({session-length: "12", uplink-chunk-size: 1024})"},
      {R"({"sessionIDLength":"8-16","scMinPostsIntervalMs":-30.5,"headers":{"X":"1"},"uplinkHTTPMethod":"PUT"})",
       R"({headers: {X: "1"}, uplink-http-method: PUT, session-length: 8-16, sc-min-posts-interval-ms: -30})"},
      {R"({"xmux":{},"headers":{}})", "{}"},
      {R"({"xmux":{"foo":1}})", "{}"},
      {R"({"xmux":{"maxConnections":"16-32","maxConcurrency":8,"hKeepAlivePeriod":30.9,"cMaxReuseTimes":true}})",
       R"({reuse-settings: {max-connections: 16-32, max-concurrency: "8", h-keep-alive-period: 30}})"},
      {R"({"downloadSettings":{"address":"d.com","port":443,"security":"TLS",
           "tlsSettings":{"serverName":"s","fingerprint":"chrome","alpn":["h2",3,"http/1.1"],"allowInsecure":true},
           "xhttpSettings":{"path":"/d","host":"h","headers":{"A":"b"},"extra":{"xmux":{"maxConnections":2}}}}})",
       R"({download-settings: {server: d.com, port: 443, tls: true, servername: s, client-fingerprint: chrome,
           alpn: [h2, http/1.1], skip-cert-verify: true, path: /d, host: h, headers: {A: b},
           reuse-settings: {max-connections: "2"}}})"},
      {R"({"downloadSettings":{"security":"reality"}})", R"({download-settings: {tls: true}})"},
      {R"({"downloadSettings":{"security":"reality","realitySettings":{"publicKey":"pk","shortId":"ab"}}})",
       R"({download-settings: {tls: true, reality-opts: {public-key: pk, short-id: ab}}})"},
      {R"({"downloadSettings":{"security":"none","tlsSettings":{"serverName":"s"}}})", "{}"},
      {R"({"downloadSettings":{"tlsSettings":{"alpn":[1,2]},"security":"tls"}})", R"({download-settings: {tls: true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto extra = ParseJSONValue(c.extra);
    ASSERT_TRUE(extra.ok() && extra->IsMapping());
    Mapping opts;
    parseXHTTPExtra(extra->AsMapping(), opts);
    EXPECT_EQ(yaml::Write(Value(opts)), GoldenText(c.expected));
  }
}

// ------------------------------------------- Shadowsocks, SSR, Trojan

TEST(Convert, ShadowsocksLinks) {
  std::string sip002 = B64URLRaw("chacha20-ietf-poly1305:pw");
  std::string legacy = B64("aes-128-gcm:pw@l.com:443", base64::Alphabet::kStd, base64::Padding::kUnpadded);
  ASSERT_EQ(legacy.find_first_of("+/"), std::string::npos);
  std::string legacy_padded = B64("aes-128-gcm:pw@l.com:4433");
  ASSERT_NE(legacy_padded.find('='), std::string::npos);
  RunGolden({
      {"clear text user information", "ss://aes-256-gcm:p%40ss@s.com:8388#S1",
       R"([{name: S1, type: ss, server: s.com, port: "8388", cipher: aes-256-gcm, password: p@ss, udp: true}])"},
      {"base64 user information with obfs plugin and uot",
       "ss://" + sip002 + "@s.com:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.b&uot=1#S2",
       R"([{name: S2, type: ss, server: s.com, port: "8388", cipher: chacha20-ietf-poly1305, password: pw,
            udp: true, udp-over-tcp: true, plugin: obfs, plugin-opts: {mode: http, host: a.b}}])"},
      {"v2ray plugin", "ss://" + sip002 + "@s.com:8388?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Da.b#S3",
       R"([{name: S3, type: ss, server: s.com, port: "8388", cipher: chacha20-ietf-poly1305, password: pw,
            udp: true, plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: a.b, path: "", tls: true}}])"},
      {"v2ray plugin from obfs keys", "ss://" + sip002 + "@s.com:1?plugin=v2ray-plugin%3Bobfs%3Dws%3Bobfs-host%3Dh#S4",
       R"([{name: S4, type: ss, server: s.com, port: "1", cipher: chacha20-ietf-poly1305, password: pw,
            udp: true, plugin: v2ray-plugin, plugin-opts: {mode: ws, host: h, path: "", tls: false}}])"},
      {"plugin without options, bare semicolons, uot=true",
       "ss://" + sip002 + "@s.com:1?plugin=obfs-local&uot=true#S5\n"
       "ss://" + sip002 + "@s.com:1?plugin=obfs-local;obfs=http&udp-over-tcp=true#S6",
       R"([{name: S5, type: ss, server: s.com, port: "1", cipher: chacha20-ietf-poly1305, password: pw, udp: true},
           {name: S6, type: ss, server: s.com, port: "1", cipher: chacha20-ietf-poly1305, password: pw, udp: true,
            udp-over-tcp: true}])"},
      {"padded standard base64 user information", "ss://" + B64("aes-256-gcm:pass") + "@s.com:1#S7",
       R"([{name: S7, type: ss, server: s.com, port: "1", cipher: aes-256-gcm, password: pass, udp: true}])"},
      {"unknown method decodes again", "ss://" + B64URLRaw("rot13:pw") + "@s.com:1#S8",
       R"([{name: S8, type: ss, server: s.com, port: "1", cipher: rot13, password: pw, udp: true}])"},
      {"legacy form", "ss://" + legacy + "#L",
       R"([{name: L, type: ss, server: l.com, port: "443", cipher: aes-128-gcm, password: pw, udp: true}])"},
      {"legacy form with padding", "ss://" + legacy_padded + "#LP", "[]"},
      {"base64 without colon", "ss://" + B64URLRaw("nocolon") + "@s.com:1#S9", "[]"},
  });
}

TEST(Convert, ShadowsocksRLinks) {
  auto link = [](std::string_view main, std::string_view query) {
    return "ssr://" + B64URLRaw(std::string(main) + "/?" + std::string(query));
  };
  std::string pass = B64URLRaw("p?ss>");
  // Standard base64 in the query survives the form reading ("+" is no blank there).
  std::string remarks = B64("R?>>>?", base64::Alphabet::kStd, base64::Padding::kUnpadded);
  ASSERT_NE(remarks.find('+'), std::string::npos);
  ASSERT_NE(remarks.find('/'), std::string::npos);
  RunGolden({
      {"all parameters",
       link("r.com:443:auth_sha1_v4:aes-128-cfb:tls1.2_ticket_auth:" + pass,
            "remarks=" + remarks + "&obfsparam=" + B64URLRaw("o.com") + "&protoparam=" + B64URLRaw("pp")),
       R"([{name: "R?>>>?", type: ssr, server: r.com, port: "443", cipher: aes-128-cfb, password: "p?ss>",
            obfs: tls1.2_ticket_auth, protocol: auth_sha1_v4, udp: true, obfs-param: o.com, protocol-param: pp}])"},
      {"no remarks, bad obfsparam", link("r.com:1:origin:none:plain:" + pass, "obfsparam=!!"),
       R"([{name: "", type: ssr, server: r.com, port: "1", cipher: none, password: "p?ss>", obfs: plain,
            protocol: origin, udp: true}])"},
      {"IPv6 server", link("::1:1:origin:none:plain:" + pass, "remarks=" + B64URLRaw("x")), "[]"},
      {"no query", "ssr://" + B64URLRaw("r.com:1:origin:none:plain:" + pass), "[]"},
      {"malformed pair", link("r.com:1:origin:none:plain:" + pass, "remarks=eA;x=1"), "[]"},
  });
}

TEST(Convert, TrojanLinks) {
  RunGolden({
      {"ws", "trojan://pw@t.com:443?allowInsecure=1&sni=s&alpn=h2&type=WS&path=/t&fp=safari&pcs=ff#T",
       R"([{name: T, type: trojan, server: t.com, port: "443", password: pw, udp: true, skip-cert-verify: true,
            sni: s, alpn: [h2], network: ws, ws-opts: {path: /t, headers: {User-Agent: UA}},
            client-fingerprint: safari, fingerprint: ff}])"},
      {"grpc", "trojan://pw@t.com:443?allowInsecure=yes&type=grpc&serviceName=g#G",
       R"([{name: G, type: trojan, server: t.com, port: "443", password: pw, udp: true, skip-cert-verify: false,
            network: grpc, grpc-opts: {grpc-service-name: g}, client-fingerprint: chrome}])"},
      {"bare", "trojan://t.com:443",
       R"([{name: "", type: trojan, server: t.com, port: "443", password: "", udp: true, skip-cert-verify: false,
            client-fingerprint: chrome}])"},
  });
}

TEST(Convert, HTTPAndSocksLinks) {
  RunGolden({
      {"named by host and port, repeated", "http://h.com:8080\nhttp://h.com:8080",
       R"([{name: "h.com:8080", type: http, server: h.com, port: "8080", username: "", password: ""},
           {name: "h.com:8080-01", type: http, server: h.com, port: "8080", username: "", password: ""}])"},
      {"https keeps certificate checks; escaped credentials are decoded", "https://u%20x:p%40ss@h.com:443#H",
       R"([{name: H, type: http, server: h.com, port: "443", username: u x, password: p@ss, tls: true}])"},
      {"socks with base64 credentials", "socks5://" + B64("user:pass") + "@s.com:1080#S",
       R"([{name: S, type: socks5, server: s.com, port: "1080", username: user, password: pass}])"},
      {"base64 with more than one colon", "socks://" + B64("user:pa:ss") + "@s.com:1080#S2",
       R"([{name: S2, type: socks5, server: s.com, port: "1080", username: user, password: ""}])"},
      {"colon inside the password", "socks5h://a:b%3Ac@[::1]:1080",
       R"([{name: "::1:1080", type: socks5, server: "::1", port: "1080", username: a, password: "b:c"}])"},
      {"user name only", "socks5://admin@s.com:1080#U",
       R"([{name: U, type: socks5, server: s.com, port: "1080", username: admin, password: ""}])"},
      {"no port", "http://h.com#N", "[]"},
      {"no host", "socks5://:1080#N", "[]"},
  });
}

// ------------------------------- Hysteria, Hysteria 2, TUIC, AnyTLS, Mieru

TEST(Convert, HysteriaLinks) {
  RunGolden({
      {"all parameters", "hysteria://h.com:443?peer=p.com&obfs=xplus&alpn=h3,h2&auth=secret&protocol=udp"
                         "&upmbps=100&downmbps=200&insecure=1#HY",
       R"([{name: HY, type: hysteria, server: h.com, port: "443", sni: p.com, obfs: xplus, alpn: [h3, h2],
            auth_str: secret, protocol: udp, up: "100", down: "200", skip-cert-verify: true}])"},
      {"up wins over upmbps", "hysteria://h.com:443?up=50&upmbps=100&insecure=yes#HY2",
       R"([{name: HY2, type: hysteria, server: h.com, port: "443", sni: "", obfs: "", auth_str: "", protocol: "",
            up: "50", down: "", skip-cert-verify: false}])"},
  });
}

TEST(Convert, Hysteria2Links) {
  RunGolden({
      {"port list, decoded credentials",
       "hysteria2://user:p%40ss@h.com:443,8443-8450/?obfs=salamander&obfs-password=op&sni=s.com&insecure=1"
       "&alpn=h3&pinSHA256=AB&up=10&down=20#H2",
       R"([{name: H2, type: hysteria2, server: h.com, port: "443", ports: "443,8443-8450", obfs: salamander,
            obfs-password: op, sni: s.com, skip-cert-verify: true, alpn: [h3], fingerprint: AB, up: "10",
            down: "20", password: "user:p@ss"}])"},
      {"hy2 without port", "hy2://pw@h.com?sni=x#N",
       R"([{name: N, type: hysteria2, server: h.com, port: "443", obfs: "", obfs-password: "", sni: x,
            skip-cert-verify: false, fingerprint: "", up: "", down: "", password: pw}])"},
      {"port range", "hysteria2://h.com:20000-30000#R",
       R"([{name: R, type: hysteria2, server: h.com, port: "20000", ports: 20000-30000, obfs: "", obfs-password: "",
            sni: "", skip-cert-verify: false, fingerprint: "", up: "", down: ""}])"},
      {"realm", "hysteria2+realm://tok%2Fen@r.com:8443/realm1?auth=pw&stun=a:3478&stun=b:3478#RL",
       R"([{name: RL, type: hysteria2, server: r.com, port: "8443", obfs: "", obfs-password: "", sni: "",
            skip-cert-verify: false, fingerprint: "", up: "", down: "", password: pw,
            realm-opts: {enable: true, server-url: "https://r.com:8443", token: tok/en, realm-id: realm1,
            stun-servers: ["a:3478", "b:3478"]}}])"},
      {"realm without token or id", "hy2+realm://r.com:1,2#RL2",
       R"([{name: RL2, type: hysteria2, server: r.com, port: "1", ports: "1,2", obfs: "", obfs-password: "",
            sni: "", skip-cert-verify: false, fingerprint: "", up: "", down: "",
            realm-opts: {enable: true, server-url: "https://r.com:1"}}])"},
      {"leading comma", "hysteria2://h.com:,443#X", "[]"},
      {"IPv6 with range", "hysteria2://[::1]:443-445#X", "[]"},
  });

  struct Split {
    const char* link;
    const char* want_link;
    const char* want_ports;
  };
  for (const auto& c : std::vector<Split>{
           {"hy2://u@a@h:443,8443-8450/p?x=1#f", "hy2://u@a@h:443/p?x=1#f", "443,8443-8450"},
           {"hy2://h:20000-30000", "hy2://h:20000", "20000-30000"},
           {"hy2://h:443", "hy2://h:443", ""},
           {"hy2://h:,443", "hy2://h:,443", ""},
           {"hy2://[::1]:1-2", "hy2://[::1]:1-2", ""},
           {"hy2://h", "hy2://h", ""},
           {"no scheme", "no scheme", ""},
       }) {
    SplitPorts s = splitHysteria2Ports(c.link);
    EXPECT_EQ(s.link, c.want_link);
    EXPECT_EQ(s.ports, c.want_ports);
  }
}

TEST(Convert, TUICAnyTLSAndMieruLinks) {
  RunGolden({
      {"tuic v5", "tuic://uid:p%40w@t.com:443?congestion_control=bbr&alpn=h3&sni=s&disable_sni=1"
                  "&udp_relay_mode=native#T5",
       R"([{name: T5, type: tuic, server: t.com, port: "443", udp: true, uuid: uid, password: p@w,
            congestion-controller: bbr, alpn: [h3], sni: s, disable-sni: true, udp-relay-mode: native}])"},
      {"tuic v4", "tuic://tok@t.com:443?disable_sni=true#T4",
       R"([{name: T4, type: tuic, server: t.com, port: "443", udp: true, token: tok}])"},
      {"tuic without host", "tuic://:443",
       R"([{name: "", type: tuic, server: "", port: "443", udp: true, token: ""}])"},
      {"anytls", "anytls://pw@a.com:443?sni=s&hpkp=HP&insecure=1\nanytls://u:p@a.com:443?insecure=true#A",
       R"([{name: "a.com:443", type: anytls, server: a.com, port: "443", username: pw, password: pw, sni: s,
            fingerprint: HP, skip-cert-verify: true, udp: true},
           {name: A, type: anytls, server: a.com, port: "443", username: u, password: p, sni: "", fingerprint: "",
            skip-cert-verify: false, udp: true}])"},
      {"anytls without port", "anytls://pw@a.com", "[]"},
      {"mieru ports and ranges", "mierus://u:p@m.com?profile=base&port=6666&port=7000-7100&protocol=TCP"
                                 "&protocol=UDP&multiplexing=MULTIPLEXING_HIGH&handshake-mode=H&traffic-pattern=T",
       R"([{name: "base:6666/TCP", type: mieru, server: m.com, port: 6666, transport: TCP, udp: true, username: u,
            password: p, multiplexing: MULTIPLEXING_HIGH, handshake-mode: H, traffic-pattern: T},
           {name: "base:7000-7100/UDP", type: mieru, server: m.com, port-range: 7000-7100, transport: UDP,
            udp: true, username: u, password: p, multiplexing: MULTIPLEXING_HIGH, handshake-mode: H,
            traffic-pattern: T}])"},
      {"mieru bad port drops its position only; fragment wins over profile",
       "mierus://u@m.com?profile=p&port=abc&port=1&protocol=TCP&protocol=TCP#F\n"
       "trojan://p@t.com:1#F:abc/TCP",
       R"([{name: "F:1/TCP", type: mieru, server: m.com, port: 1, transport: TCP, udp: true, username: u,
            password: ""},
           {name: "F:abc/TCP-01", type: trojan, server: t.com, port: "1", password: p, udp: true,
            skip-cert-verify: false, client-fingerprint: chrome}])"},
  });
}

TEST(Convert, MieruCounts) {
  // Two ports and one protocol give nothing; the host names an unnamed link.
  EXPECT_FALSE(ConvertsV2Ray("mierus://u@m.com?port=1&port=2&protocol=TCP").ok());
  EXPECT_FALSE(ConvertsV2Ray("mierus://u@m.com?protocol=TCP").ok());
  auto r = ConvertsV2Ray("mierus://u@m.com?port=1&protocol=TCP\nmierus://u@m.com?port=abc&protocol=TCP");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).Find("name")->AsString(), "m.com:1/TCP");
}

// -------------------------------------- random hosts and User-Agents

TEST(UserAgent, Tables) {
  auto uas = UserAgents();
  ASSERT_EQ(uas.size(), 250u);
  EXPECT_EQ(std::set<std::string_view>(uas.begin(), uas.end()).size(), 250u);
  for (auto ua : uas) {
    EXPECT_GE(ua.size(), 93u) << ua;
    EXPECT_LE(ua.size(), 164u) << ua;
    EXPECT_NE(ua.find(" Chrome/"), std::string_view::npos) << ua;
  }
  auto suffixes = HostSuffixes();
  ASSERT_EQ(suffixes.size(), 20u);
  EXPECT_EQ(std::count_if(suffixes.begin(), suffixes.end(), [](auto s) { return s.starts_with('.'); }), 19);
  EXPECT_EQ(std::count_if(suffixes.begin(), suffixes.end(), [](auto s) { return s.starts_with('-'); }), 1);
}

TEST(UserAgent, RandomDrawsCoverTables) {
  // xxx---yy-zzzzzzzz in lower-case letters and digits, then the suffix.
  auto generated_ok = [](std::string_view h) {
    const std::string_view pattern = "aaa---aa-aaaaaaaa";
    if (h.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); i++) {
      bool alnum = (h[i] >= 'a' && h[i] <= 'z') || (h[i] >= '0' && h[i] <= '9');
      if (pattern[i] == 'a' ? !alnum : h[i] != '-') return false;
    }
    return true;
  };
  std::set<std::string> hosts, suffixes_seen, uas_seen;
  auto suffixes = HostSuffixes();
  for (int i = 0; i < 4000; i++) {
    std::string h = RandHost();
    ASSERT_TRUE(generated_ok(h)) << h;
    std::string suffix = h.substr(17);
    ASSERT_NE(std::find(suffixes.begin(), suffixes.end(), suffix), suffixes.end()) << h;
    suffixes_seen.insert(suffix);
    hosts.insert(h);
    uas_seen.insert(RandUserAgent());
  }
  EXPECT_EQ(suffixes_seen.size(), 20u);
  EXPECT_EQ(uas_seen.size(), 250u);
  EXPECT_GT(hosts.size(), 3990u);
}

TEST(UserAgent, SetUserAgent) {
  Header kept{{"user-agent", {"mine"}}};
  SetUserAgent(kept);
  EXPECT_EQ(kept, (Header{{"user-agent", {"mine"}}}));

  for (Header h : {Header{}, Header{{"User-Agent", {""}}}, Header{{"uSer-agent", {}}, {"Host", {"h"}}}}) {
    SetUserAgent(h);
    ASSERT_EQ(h.count("User-Agent"), 1u);
    ASSERT_EQ(h["User-Agent"].size(), 1u);
    EXPECT_TRUE(InUserAgentTable(h["User-Agent"][0]));
    EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const auto& f) { return f.first != "Host"; }), 1);
  }
}

TEST(Shadowsocks, CipherCheck) {
  std::string key16 = B64(std::string(16, 'k'));
  std::string key32 = B64(std::string(32, 'k'));
  EXPECT_TRUE(ShadowsocksCipherSupported("aes-128-gcm", "x"));
  EXPECT_TRUE(ShadowsocksCipherSupported("none", ""));
  EXPECT_FALSE(ShadowsocksCipherSupported("aes-128-gcm", ""));
  EXPECT_FALSE(ShadowsocksCipherSupported("AES-128-GCM", "x"));
  EXPECT_FALSE(ShadowsocksCipherSupported("", "x"));
  EXPECT_TRUE(ShadowsocksCipherSupported("2022-blake3-aes-128-gcm", key16));
  EXPECT_TRUE(ShadowsocksCipherSupported("2022-blake3-aes-256-gcm", key32 + ":" + key32));
  EXPECT_FALSE(ShadowsocksCipherSupported("2022-blake3-aes-256-gcm", key16));
  EXPECT_FALSE(ShadowsocksCipherSupported("2022-blake3-chacha20-poly1305", "plain password"));
}

}  // namespace
}  // namespace veltrane::convert
