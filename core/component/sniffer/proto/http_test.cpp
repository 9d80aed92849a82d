#include "core/component/sniffer/proto/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::sniffer {
namespace {

SniffResult Sniff(const std::string& s) { return SniffHTTP({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

TEST(SniffHTTP1, Hosts) {
  struct Case {
    std::string req;
    std::string host;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nhOsT:  WWW.Example.ORG.:8080 \r\n\r\n", "www.example.org"},
      {"get http://user:pw@Proxy.Example:3128/a?b HTTP/1.1\r\n", "proxy.example"},
      {"CONNECT tunnel.example:443 HTTP/1.1\r\nHost: other.example\r\n\r\n", "tunnel.example"},
      {"OPTIONS * HTTP/1.1\r\nHost: star.example\r\n\r\n", "star.example"},
      // An absolute target with an IP host falls back to the Host header.
      {"GET http://10.0.0.1/ HTTP/1.1\r\nHost: named.example\r\n\r\n", "named.example"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto r = Sniff(c.req);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(SniffHTTP1, NeedsAndFailures) {
  struct Case {
    std::string req;
    int64_t need;
    const Error* err;
  };
  std::vector<Case> cases = {
      {"PO", 3, &ErrNoClue},
      {"POSTX", 0, &ErrNotHTTP},
      {"BREW / HTTP/1.1\r\n", 0, &ErrNotHTTP},
      {"GET / HTTP/1.1\r\nHo", 19, &ErrNoClue},
      {"GET / HTTP/1.1", 15, &ErrNoClue},
      {"GET / HTTP/1\r\n", 0, &ErrNoClue},  // request line under 14 bytes
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 0, &ErrNoClue},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0, &ErrHostIsIP},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, &ErrHostIsIP},
      {"GET / HTTP/1.1\r\nHost: ...\r\n\r\n", 0, &ErrNoClue},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto r = Sniff(c.req);
    EXPECT_EQ(r.need, c.need);
    EXPECT_TRUE(r.err.Is(*c.err)) << r.err.Message();
  }
}

const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f += char(payload.size() >> 16);
  f += char(payload.size() >> 8);
  f += char(payload.size());
  f += char(type);
  f += char(flags);
  f += char(stream >> 24);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  return f + payload;
}

// HPACK literals without Huffman coding.
std::string Authority(const std::string& v) { return std::string(1, '\x01') + char(v.size()) + v; }
std::string Literal(const std::string& n, const std::string& v) {
  return std::string(1, '\0') + char(n.size()) + n + char(v.size()) + v;
}
const std::string kMethodGet("\x82", 1);

TEST(SniffHTTP2, AuthorityWinsOverHost) {
  auto block = kMethodGet + Literal("host", "host.example") + Authority("Auth.Example:443");
  auto data = kPreface + Frame(4, 0, 0, std::string(6, '\0')) + Frame(8, 0, 0, "abcd") + Frame(1, 0x5, 1, block);
  auto r = Sniff(data);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.host, "auth.example");
}

TEST(SniffHTTP2, ContinuationAndPaddingAndPartialData) {
  auto block = kMethodGet + Literal("x-a", std::string(40, 'a')) + Authority("cont.example");
  std::string padded = std::string(1, '\x03') + std::string(20, '\0') + block.substr(0, 10) + "pad";
  auto data = kPreface + Frame(4, 0, 0, "") + Frame(1, 0x8 | 0x20, 3, padded) + Frame(9, 0x4, 3, block.substr(10));
  auto r = Sniff(data);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.host, "cont.example");
  // Every prefix either asks for more than it holds or (at the end) names the host.
  for (size_t n = 0; n < data.size(); n++) {
    auto p = Sniff(data.substr(0, n));
    ASSERT_GT(p.need, int64_t(n)) << n << ": " << p.err.Message();
  }
}

TEST(SniffHTTP2, Failures) {
  auto settings = Frame(4, 0, 0, "");
  std::vector<std::pair<const char*, std::string>> cases = {
      {"first not settings", Frame(8, 0, 0, "abcd")},
      {"settings ack first", Frame(4, 1, 0, "")},
      {"settings not on 0", Frame(4, 0, 1, "")},
      {"settings size", Frame(4, 0, 0, "abcde")},
      {"continuation first", settings + Frame(9, 4, 1, kMethodGet)},
      {"headers on stream 0", settings + Frame(1, 4, 0, kMethodGet)},
      {"no host", settings + Frame(1, 4, 1, kMethodGet)},
      {"ip host", settings + Frame(1, 4, 1, Authority("[::1]:443"))},
      {"bad hpack", settings + Frame(1, 4, 1, "\xff\xff\xff\xff\xff\xff")},
      {"other frame in block", settings + Frame(1, 0, 1, kMethodGet) + Frame(0, 0, 1, "x")},
  };
  for (auto& [name, frames] : cases) {
    SCOPED_TRACE(name);
    auto r = Sniff(kPreface + frames);
    EXPECT_EQ(r.need, 0);
    EXPECT_TRUE(r.err.Is(ErrNoClue)) << r.err.Message();
  }
  EXPECT_EQ(Sniff(kPreface.substr(0, 10)).need, 11);
}

}  // namespace
}  // namespace veltrane::sniffer
