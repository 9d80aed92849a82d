#include "core/common/httphead/httphead.h"

#include <gtest/gtest.h>

namespace veltrane::httphead {
namespace {

std::vector<std::string> Lines(const OutBlock& b) {
  std::vector<std::string> out;
  for (const auto& f : b.Fields()) out.push_back(std::string(f.name) + ": " + std::string(f.value));
  return out;
}

using L = std::vector<std::string>;

// Pseudo-header order is part of what a peer sees of us, so it is pinned
// per version.
TEST(OutBlock, RequestFieldsInWireOrder) {
  const Headers fields = {{"User-Agent", "x"}, {"Connection", "close"}, {"Host", "h"},   {"TE", "trailers"},
                          {"Keep-Alive", "5"}, {"X-Multi", "1"},        {"x-multi", "2"}};
  struct Case {
    const char* name;
    Version v;
    RequestLine line;
    L want;
  };
  const Case cases[] = {
      {"h2 GET",
       Version::h2,
       {"GET", "https", "a.test", "/p", {}},
       {":method: GET", ":authority: a.test", ":scheme: https", ":path: /p", "user-agent: x", "te: trailers",
        "x-multi: 1", "x-multi: 2"}},
      {"h3 GET",
       Version::h3,
       {"GET", "https", "a.test", "/p", {}},
       {":method: GET", ":scheme: https", ":authority: a.test", ":path: /p", "user-agent: x", "x-multi: 1",
        "x-multi: 2"}},
      {"h2 CONNECT",
       Version::h2,
       {"CONNECT", "https", "a.test:443", "/", {}},
       {":method: CONNECT", ":authority: a.test:443", "user-agent: x", "te: trailers", "x-multi: 1", "x-multi: 2"}},
      {"h3 CONNECT",
       Version::h3,
       {"CONNECT", "https", "a.test:443", "/", {}},
       {":method: CONNECT", ":authority: a.test:443", "user-agent: x", "x-multi: 1", "x-multi: 2"}},
      {"h3 extended CONNECT",
       Version::h3,
       {"CONNECT", "https", "a.test", "/.well-known/masque/udp/h/53/", "connect-udp"},
       {":method: CONNECT", ":scheme: https", ":authority: a.test", ":path: /.well-known/masque/udp/h/53/",
        ":protocol: connect-udp", "user-agent: x", "x-multi: 1", "x-multi: 2"}},
  };
  for (const auto& c : cases) {
    auto b = OutBlock::Request(c.v, c.line, fields);
    EXPECT_EQ(Lines(b), c.want) << c.name;
  }
}

TEST(OutBlock, ResponseStatusFirstThenFieldsLowered) {
  const Headers fields = {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}, {"TE", "x"}};
  auto h2 = OutBlock::Response(Version::h2, 204, fields);
  EXPECT_EQ(Lines(h2), (L{":status: 204", "content-type: text/plain", "te: x"}));
  auto h3 = OutBlock::Response(Version::h3, 404, fields);
  EXPECT_EQ(Lines(h3), (L{":status: 404", "content-type: text/plain"}));
}

// The fields point into the block: with more names than any small buffer
// holds, a block whose storage moved would point into freed memory.
TEST(OutBlock, ManyFieldsStayValidAsLibraryRecords) {
  Headers fields;
  for (int i = 0; i < 64; i++) fields.push_back({"X-" + std::to_string(i), std::to_string(i)});
  struct Nv {
    uint8_t* name;
    uint8_t* value;
    size_t namelen, valuelen;
    uint8_t flags;
  };
  auto b = OutBlock::Response(Version::h2, 200, fields);
  auto nv = b.As<Nv>();
  ASSERT_EQ(nv.size(), 65u);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(nv[0].value), nv[0].valuelen), "200");
  for (int i = 0; i < 64; i++) {
    const auto& r = nv[i + 1];
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(r.name), r.namelen), "x-" + std::to_string(i));
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(r.value), r.valuelen), std::to_string(i));
    EXPECT_EQ(r.flags, 0);
  }
}

TEST(ConnectionSpecific, TeOnlyInHTTP3) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"}) {
    EXPECT_TRUE(ConnectionSpecific(Version::h2, n)) << n;
    EXPECT_TRUE(ConnectionSpecific(Version::h3, n)) << n;
  }
  EXPECT_FALSE(ConnectionSpecific(Version::h2, "te"));
  EXPECT_TRUE(ConnectionSpecific(Version::h3, "te"));
  EXPECT_FALSE(ConnectionSpecific(Version::h3, "content-length"));
}

// The two sessions' request heads: HTTP/3's has a protocol, HTTP/2's not.
struct H2Request {
  std::string method = "GET", scheme = "https", authority, path = "/";
  Headers headers;
};
struct H3Request {
  std::string method = "GET", scheme = "https", authority, path = "/", protocol;
  Headers headers;
};

template <class R>
R Receive(Version v, std::vector<std::pair<std::string, std::string>> fields) {
  R r;
  r.headers.push_back({"stale", "x"});
  StartRequest(r);
  for (const auto& [n, val] : fields) TakeRequestField(v, r, n, val);
  return r;
}

TEST(TakeRequestField, PseudoFieldsToTheirPlaces) {
  auto r = Receive<H3Request>(Version::h3, {{":method", "CONNECT"},
                                            {":protocol", "connect-ip"},
                                            {":scheme", "https"},
                                            {":authority", "a.test"},
                                            {":path", "/ip"},
                                            {":unknown", "x"},
                                            {"user-agent", "u"},
                                            {"host", "other.test"}});
  EXPECT_EQ(r.method, "CONNECT");
  EXPECT_EQ(r.protocol, "connect-ip");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.authority, "a.test");
  EXPECT_EQ(r.path, "/ip");
  ASSERT_EQ(r.headers.size(), 2u);  // the stale field is gone, :unknown dropped
  EXPECT_EQ(r.headers[0].name, "user-agent");
  EXPECT_EQ(r.headers[1].name, "host");  // an :authority came first
  EXPECT_EQ(r.headers[1].value, "other.test");

  auto h2 = Receive<H2Request>(Version::h2, {{":method", "GET"}, {":protocol", "websocket"}, {":path", "/"}});
  EXPECT_EQ(h2.method, "GET");
  EXPECT_TRUE(h2.headers.empty());
}

TEST(TakeRequestField, HostStandsForAuthorityInHTTP3Only) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h.test"}};
  auto h3 = Receive<H3Request>(Version::h3, fields);
  EXPECT_EQ(h3.authority, "h.test");
  EXPECT_TRUE(h3.headers.empty());
  auto h2 = Receive<H2Request>(Version::h2, fields);
  EXPECT_EQ(h2.authority, "");
  ASSERT_EQ(h2.headers.size(), 1u);
  EXPECT_EQ(h2.headers[0].value, "h.test");
}

TEST(TakeRequestField, UnsetPseudoFieldsStayEmpty) {
  auto r = Receive<H2Request>(Version::h2, {{":method", "CONNECT"}, {":authority", "a.test:443"}});
  EXPECT_EQ(r.scheme, "");
  EXPECT_EQ(r.path, "");
}

TEST(TakeResponseField, StatusAndFieldsInOrder) {
  ResponseHead r;
  for (auto [n, v] : std::vector<std::pair<std::string_view, std::string_view>>{
           {":status", "103"}, {"link", "</a>"}, {":other", "x"}, {"Link", "</b>"}})
    TakeResponseField(r, n, v);
  EXPECT_EQ(r.status, 103);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(HeaderValue(r.headers, "LINK"), "</a>");  // the first, without case
  EXPECT_EQ(r.headers[1].value, "</b>");
  EXPECT_EQ(HeaderValue(r.headers, "missing"), "");
}

}  // namespace
}  // namespace veltrane::httphead
