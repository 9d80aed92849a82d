#include "core/transport/xhttp/config.h"

#include "core/common/base64/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace veltrane::transport::xhttp {
namespace {

TEST(Range, ParseTable) {
  struct Case {
    std::string text, def;
    int64_t min, max;
    std::string err;
  } cases[] = {
      {"  ", "30", 30, 30, ""},
      {" 5 - 9 ", "", 5, 9, ""},
      {"100-1000", "", 100, 1000, ""},
      {"7", "", 7, 7, ""},
      {"9-5", "", 0, 0, "invalid range: 9-5"},
      {"1-2-3", "", 0, 0, "invalid range: 1-2-3"},
      {"-5", "", 0, 0, "parsing \"\": invalid syntax"},
      {"x", "", 0, 0, "parsing \"x\": invalid syntax"},
      {"99999999999999999999", "", 0, 0, "parsing \"99999999999999999999\": value out of range"},
      // More values than a signed 64-bit draw holds.
      {"0-9223372036854775807", "", 0, 0, "invalid range: 0-9223372036854775807"},
      {"1-9223372036854775807", "", 1, 9223372036854775807, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRange(c.text, c.def);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, (Range{c.min, c.max}));
  }
  Range r{3, 5};
  std::set<int64_t> seen;
  for (int i = 0; i < 200; i++) seen.insert(r.Rand());
  EXPECT_EQ(seen, (std::set<int64_t>{3, 4, 5}));
}

TEST(Config, Normalisers) {
  Config c;
  auto chunk = [&](std::string text, std::string placement) {
    c.UplinkChunkSize = std::move(text);
    c.UplinkDataPlacement = std::move(placement);
    auto r = c.GetNormalizedUplinkChunkSize();
    return r ? *r : Range{-1, -1};
  };
  EXPECT_EQ(chunk("10-20", ""), (Range{64, 64}));
  EXPECT_EQ(chunk("10-100", ""), (Range{64, 100}));
  EXPECT_EQ(chunk("0", "cookie"), (Range{2048, 3072}));
  EXPECT_EQ(chunk("", "header"), (Range{3072, 4096}));

  c.ScMaxEachPostBytes = "0";
  auto e = c.GetNormalizedScMaxEachPostBytes();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "invalid sc-max-each-post-bytes: must be greater than zero");
  c.ScMaxEachPostBytes = "0-10";
  EXPECT_TRUE(c.GetNormalizedScMaxEachPostBytes());
  c.ScMaxEachPostBytes = "";
  EXPECT_EQ(*c.GetNormalizedScMaxEachPostBytes(), (Range{1000000, 1000000}));
  c.ScMinPostsIntervalMs = "a-b";
  EXPECT_EQ(c.GetNormalizedScMinPostsIntervalMs().error().Message(),
            "invalid sc-min-posts-interval-ms: parsing \"a\": invalid syntax");
  EXPECT_EQ(*c.GetNormalizedXPaddingBytes(), (Range{100, 1000}));
  EXPECT_EQ(*c.GetNormalizedScStreamUpServerSecs(), (Range{20, 80}));
  EXPECT_EQ(*c.GetNormalizedScMaxBufferedPosts(), (Range{30, 30}));

  ReuseConfig rc;
  rc.HMaxRequestTimes = "2-1";
  EXPECT_TRUE(rc.ResolveManagerConfig());
  EXPECT_EQ(rc.ResolveEntryConfig().error().Message(), "invalid h-max-request-times: invalid range: 2-1");
}

TEST(Config, PathsAndMetadata) {
  Config c;
  c.Path = "abc";
  EXPECT_EQ(c.NormalizedPath(), "/abc/");
  c.SessionPlacement = c.SeqPlacement = "query";
  EXPECT_EQ(c.NormalizedPath(), "/abc");
  c.Path = "";
  EXPECT_EQ(c.NormalizedPath(), "/");

  Config d;
  d.Path = "/p/";
  httpclient::Request req;
  req.path = d.NormalizedPath();
  d.ApplyMetaToRequest(req, "s1", "7");
  EXPECT_EQ(req.path, "/p/s1/7");
  httpserver::Request sr;
  sr.path = req.path;
  auto m = d.ExtractMetaFromRequest(sr, "/p/");
  EXPECT_EQ(m.sessionID, "s1");
  EXPECT_EQ(m.seq, "7");
  sr.path = "/p/";
  m = d.ExtractMetaFromRequest(sr, "/p/");
  EXPECT_EQ(m.sessionID, "");
  EXPECT_EQ(m.seq, "");

  // Default names by placement, in a header, a query and a cookie.
  Config e;
  e.SessionPlacement = "header";
  e.SeqPlacement = "query";
  httpclient::Request r2;
  e.ApplyMetaToRequest(r2, "abc", "3");
  EXPECT_EQ(r2.header.Get("X-Session"), "abc");
  EXPECT_EQ(r2.rawQuery, "x_seq=3");
  e.SessionPlacement = "cookie";
  e.SeqKey = "n";
  httpclient::Request r3;
  r3.rawQuery = "z=1";
  e.ApplyMetaToRequest(r3, "abc", "4");
  EXPECT_EQ(r3.header.Get("Cookie"), "x_session=abc");
  EXPECT_EQ(r3.rawQuery, "n=4&z=1");
  httpserver::Request s3;
  s3.header = r3.header;
  s3.rawQuery = r3.rawQuery;
  m = e.ExtractMetaFromRequest(s3, "/");
  EXPECT_EQ(m.sessionID, "abc");
  EXPECT_EQ(m.seq, "4");
}

TEST(Config, PayloadInHeadersAndCookies) {
  Config c;
  c.UplinkDataPlacement = "header";
  c.UplinkDataKey = "x-data";
  std::vector<uint8_t> data(1000, 0xAB);
  auto chunk = c.GetNormalizedUplinkChunkSize();
  ASSERT_TRUE(chunk);
  HeaderMap h = c.GetRequestHeaderWithPayload(data, *chunk);
  ASSERT_TRUE(h.Has("X-Data-0"));
  EXPECT_EQ(h.Get("X-Data-0").size(), 1334u);
  EXPECT_FALSE(h.Has("X-Data-1"));
  std::vector<uint8_t> big(10000, 0x01);
  h = c.GetRequestHeaderWithPayload(big, *chunk);
  std::string joined;
  int n = 0;
  for (; h.Has("X-Data-" + std::to_string(n)); n++) joined += h.Get("X-Data-" + std::to_string(n));
  EXPECT_TRUE(n == 4 || n == 5) << n;
  EXPECT_EQ(joined.size(), 13334u);
  EXPECT_EQ(*base64::Decode(joined, base64::Alphabet::kURL, base64::Padding::kUnpadded),
            std::string(big.begin(), big.end()));
  auto cookies = c.GetRequestCookiesWithPayload(data, Range{100, 100});
  ASSERT_EQ(cookies.size(), 14u);
  EXPECT_EQ(cookies[13].first, "x-data_13");
  EXPECT_TRUE(c.GetRequestCookiesWithPayload({}, Range{100, 100}).empty());
}

TEST(Config, SessionIDs) {
  Config c;
  auto hex32 = c.GetGenerateSessionID();
  ASSERT_TRUE(hex32);
  std::string id = (*hex32)();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, (*hex32)());

  c.SessionTable = "number";
  c.SessionLength = "4-6";
  EXPECT_EQ(c.GetGenerateSessionID().error().Message(), "session-table or session-length is too small");
  c.SessionTable = "hex";
  c.SessionLength = "";
  auto g = c.GetGenerateSessionID();
  ASSERT_TRUE(g);
  for (int i = 0; i < 50; i++) {
    std::string s = (*g)();
    EXPECT_GE(s.size(), 16u);
    EXPECT_LE(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  c.SessionTable = "uuid";
  c.SessionLength = "broken";
  auto u = c.GetGenerateSessionID();
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)().size(), 36u);
  c.SessionTable = "Base62";
  c.SessionLength = "0-10";
  EXPECT_EQ(c.GetGenerateSessionID().error().Message(), "session-length must be greater than 0");
  c.SessionTable = "ab\xC3\xA9" "cdefghijklmnop";
  c.SessionLength = "16";
  EXPECT_EQ(c.GetGenerateSessionID().error().Message(), "session-table must contain only ASCII characters");
  c.SessionLength = "x";
  EXPECT_EQ(c.GetGenerateSessionID().error().Message(), "invalid session-length: parsing \"x\": invalid syntax");
}

TEST(Padding, GenerateAndValidate) {
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("other", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("tokenish", 0), "");
  EXPECT_EQ(GeneratePadding("repeat-x", -3), "");
  for (int i = 0; i < 20; i++) {
    std::string t = GenerateTokenishPaddingBase62(100);
    const size_t l = HPACKHuffmanLength(t);
    EXPECT_GE(l, 98u);
    EXPECT_LE(l, 102u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  EXPECT_EQ(HPACKHuffmanLength("XXXXXXXX"), 8u);
  EXPECT_EQ(HPACKHuffmanLength("0a"), 2u);  // 5 + 5 bits
  Config c;
  EXPECT_TRUE(c.IsPaddingValid(std::string(10, 'X'), 10, 20, "repeat-x"));
  EXPECT_TRUE(c.IsPaddingValid(std::string(10, 'X'), 10, 20, "tokenish"));
  EXPECT_FALSE(c.IsPaddingValid(std::string(9, 'X'), 10, 20, "repeat-x"));
  EXPECT_TRUE(c.IsPaddingValid(std::string(8, 'X'), 10, 20, "tokenish"));
  EXPECT_FALSE(c.IsPaddingValid(std::string(7, 'X'), 10, 20, "tokenish"));
  EXPECT_FALSE(c.IsPaddingValid("", 0, 0, "repeat-x"));
}

class FakeWriter : public httpserver::ResponseWriter {
 public:
  HeaderMap& Header() override { return h; }
  void WriteHeader(int) override {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  asio::awaitable<std::error_code> Flush() override { co_return std::error_code{}; }
  bool HeadWritten() const override { return false; }
  HeaderMap h;
};

TEST(Padding, RequestAndResponsePlacement) {
  Config c;
  c.Path = "/p/";
  c.XPaddingBytes = "5";
  c.Headers["user-agent"] = "beast";
  httpclient::Request req;
  req.host = "example.com";
  req.path = c.NormalizedPath();
  ASSERT_FALSE(c.FillStreamRequest(req, "sid"));
  EXPECT_EQ(req.path, "/p/sid");
  EXPECT_EQ(req.rawQuery, "");
  EXPECT_EQ(req.header.Get("Referer"), "https://example.com/p/?x_padding=XXXXX");
  httpserver::Request sr;
  sr.header = req.header;
  sr.rawQuery = "x_padding=YYYYY";
  EXPECT_EQ(c.ExtractXPaddingFromRequest(sr, false), "XXXXX");
  sr.header.Set("Referer", "https://example.com/p/");
  EXPECT_EQ(c.ExtractXPaddingFromRequest(sr, false), "");
  sr.header.Del("Referer");
  EXPECT_EQ(c.ExtractXPaddingFromRequest(sr, false), "YYYYY");

  FakeWriter w;
  ApplyXPaddingToResponse(w, 7, PaddingPlace{"header", "", "X-Padding", "", ""});
  EXPECT_EQ(w.h.Get("X-Padding"), "XXXXXXX");

  // Obfuscation mode with a cookie: the request's Cookie, the response's
  // Set-Cookie.
  Config o = c;
  o.XPaddingObfsMode = true;
  o.XPaddingPlacement = "cookie";
  o.XPaddingKey = "k";
  httpclient::Request r2;
  r2.host = "example.com";
  r2.path = "/p/";
  ASSERT_FALSE(o.FillStreamRequest(r2, ""));
  EXPECT_EQ(r2.header.Get("Cookie"), "k=XXXXX");
  httpserver::Request s2;
  s2.header = r2.header;
  EXPECT_EQ(o.ExtractXPaddingFromRequest(s2, true), "XXXXX");
  FakeWriter w2;
  ApplyXPaddingToResponse(w2, 3, PaddingPlace{"cookie", "k", "", "", ""});
  EXPECT_EQ(w2.h.Get("Set-Cookie"), "k=XXX; Path=/");

  c.XPaddingBytes = "9-1";
  httpclient::Request r3;
  EXPECT_EQ(c.FillStreamRequest(r3, "").Message(), "invalid x-padding-bytes: invalid range: 9-1");
}

TEST(Config, CrossOriginHeaders) {
  Config c;
  FakeWriter w;
  HeaderMap reqh;
  c.WriteResponseHeader(w, "OPTIONS", reqh);
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(w.h.Get("Access-Control-Allow-Headers"), "*");
  EXPECT_FALSE(w.h.Has("Access-Control-Allow-Credentials"));
  FakeWriter w2;
  reqh.Set("Origin", "https://a.example");
  reqh.Set("Access-Control-Request-Method", "PUT");
  c.SeqPlacement = "cookie";
  c.WriteResponseHeader(w2, "GET", reqh);
  EXPECT_EQ(w2.h.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(w2.h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_FALSE(w2.h.Has("Access-Control-Allow-Methods"));
}

TEST(Browser, BrandLists) {
  EXPECT_EQ(getGreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  EXPECT_EQ(getGreasedChUa(145, "chrome"),
            "\"Not:A-Brand\";v=\"99\", \"Google Chrome\";v=\"145\", \"Chromium\";v=\"145\"");
  EXPECT_EQ(getGreasedChUa(146, "chrome"),
            "\"Chromium\";v=\"146\", \"Not-A.Brand\";v=\"24\", \"Google Chrome\";v=\"146\"");
  EXPECT_EQ(getUngreasedChUa(146, "edge")[2], "\"Microsoft Edge\";v=\"146\"");
}

TEST(Browser, VersionsByDate) {
  using namespace std::chrono;
  const int64_t t = duration_cast<seconds>(sys_days(year(2026) / June / 1).time_since_epoch()).count();
  EXPECT_EQ(ChromeVersionAt(t, 0), 146);
  EXPECT_EQ(FirefoxVersionAt(t, 0), 149);
  EXPECT_EQ(CurlVersionAt(t, 0), "8.19.0");
  EXPECT_EQ(SafariVersionAt(t, 0), "26.5");
  // Jitter lags; a clock far in the past never gives a negative version.
  // Divisions truncate toward zero.
  EXPECT_EQ(ChromeVersionAt(t, 105), 144);
  const int64_t base = duration_cast<seconds>(sys_days(year(2026) / January / 13).time_since_epoch()).count();
  EXPECT_EQ(ChromeVersionAt(base, 105), 140);
  EXPECT_EQ(ChromeVersionAt(0, 0), 0);
  const int64_t before = duration_cast<seconds>(sys_days(year(2026) / September / 22).time_since_epoch()).count();
  EXPECT_EQ(SafariVersionAt(before, 0), "26.6");
  EXPECT_EQ(SafariVersionAt(before + 2 * 86400, 0), "27.0");
}

TEST(Browser, ProfileHeaders) {
  auto with = [](std::map<std::string, std::string> headers) {
    Config c;
    c.Headers = std::move(headers);
    return c.GetRequestHeader();
  };
  HeaderMap h = with({});
  EXPECT_NE(h.Get("User-Agent").find("Chrome/" + std::to_string(ChromeVersion()) + ".0.0.0"), std::string::npos);
  bool exact = false;
  for (const auto& f : h.Fields()) exact = exact || f.name == "Sec-CH-UA";
  EXPECT_TRUE(exact);  // kept in this spelling for HTTP/1.1
  EXPECT_EQ(h.Get("Sec-CH-UA-Platform"), "\"Windows\"");
  EXPECT_EQ(h.Get("Priority"), "u=1, i");
  EXPECT_EQ(h.Get("Accept"), "*/*");

  h = with({{"user-agent", "firefox"}});
  EXPECT_NE(h.Get("User-Agent").find("Firefox/"), std::string::npos);
  EXPECT_EQ(h.Get("Accept-Language"), "en-US,en;q=0.5");
  EXPECT_EQ(h.Get("DNT"), "1");
  EXPECT_FALSE(h.Has("Sec-CH-UA"));
  EXPECT_EQ(h.Get("Priority"), "u=4");

  h = with({{"User-Agent", "Chrome"}, {"X-A", "1"}});
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Get("User-Agent"), "Chrome");

  h = with({{"Accept", "text/html"}, {"Priority", "u=0"}, {"Accept-Language", "de"}, {"Sec-Fetch-Mode", "navigate"}});
  EXPECT_EQ(h.Get("Accept"), "text/html");
  EXPECT_EQ(h.Get("Priority"), "u=0");
  EXPECT_EQ(h.Get("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(h.Get("Sec-Fetch-Mode"), "cors");

  h = with({{"User-Agent", "curl"}, {"X-A", "1"}});
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Get("User-Agent"), "curl/" + CurlVersion());

  h = with({{"User-Agent", std::string(kClientKeyword)}});
  EXPECT_TRUE(h.empty());

  h = with({{"User-Agent", "safari"}});
  EXPECT_NE(h.Get("User-Agent").find("Version/" + SafariVersion() + " Safari"), std::string::npos);
  EXPECT_EQ(h.Get("Priority"), "u=3, i");
  h = with({{"User-Agent", "edge"}});
  EXPECT_NE(h.Get("Sec-CH-UA").find("Microsoft Edge"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::transport::xhttp
