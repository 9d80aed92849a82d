#include "core/transport/sudoku/obfs/httpmask/httpmask.h"

#include "core/common/base64/base64.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <regex>

namespace veltrane::sudoku::httpmask {
namespace {

TEST(SudokuHTTPMask, RandomHeadersHaveTheirShape) {
  std::mt19937_64 rng(42);
  int upgrades = 0;
  for (int i = 0; i < 500; ++i) {
    std::string h = RandomRequestHeader("H:8443", "", rng);
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    EXPECT_NE(h.find("\r\nHost: H:8443\r\n"), std::string::npos);
    if (h.starts_with("GET ")) {
      ++upgrades;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(h, m, std::regex("Sec-WebSocket-Key: ([A-Za-z0-9+/=]{24})\r\n")));
      EXPECT_EQ(base64::Decode(m[1].str())->size(), 16u);
      EXPECT_NE(h.find("\r\nOrigin: https://H\r\n"), std::string::npos);
    } else {
      ASSERT_TRUE(h.starts_with("POST "));
      std::smatch m;
      ASSERT_TRUE(std::regex_search(h, m, std::regex("Content-Length: ([0-9]+)")));
      long long n = std::stoll(m[1].str());
      EXPECT_GE(n, 4096);
      EXPECT_LE(n, 10485760);
      auto ref = h.find("Referer: ");
      if (ref != std::string::npos) {
        EXPECT_EQ(h.substr(ref, 21), "Referer: https://H/\r\n");
      }
    }
  }
  EXPECT_GT(upgrades, 50);
  EXPECT_LT(upgrades, 150);
  std::mt19937_64 r2(1);
  std::string rooted = RandomRequestHeader("h:1", " /api/ ", r2);
  EXPECT_NE(rooted.find(" /api/"), std::string::npos);
}

TEST(SudokuHTTPMask, StartsAndPaths) {
  auto b = [](std::string_view s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_TRUE(LooksLikeHTTPRequestStart(b("OPTI")));
  EXPECT_TRUE(LooksLikeHTTPRequestStart(b("PATC")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(b("get ")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(b("CONN")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(b("GET")));
  EXPECT_EQ(NormalizePathRoot(" /api/ "), "/api");
  for (std::string_view bad : {"a/b", "a b", "/"}) EXPECT_EQ(NormalizePathRoot(bad), "") << bad;
  EXPECT_EQ(JoinPathRoot("api", "ws"), "/api/ws");
  EXPECT_EQ(JoinPathRoot("api", ""), "/api");
  EXPECT_EQ(JoinPathRoot("", "/x"), "/x");
  EXPECT_EQ(StripPathRoot("api", "/api/session"), std::make_pair(std::string("/session"), true));
  EXPECT_EQ(StripPathRoot("api", "/api/"), std::make_pair(std::string("/"), true));
  EXPECT_EQ(StripPathRoot("api", "/api"), std::make_pair(std::string(), false));
  EXPECT_EQ(StripPathRoot("api", "/apix/session"), std::make_pair(std::string(), false));
  EXPECT_EQ(StripPathRoot("", "/any"), std::make_pair(std::string("/any"), true));
  EXPECT_EQ(TrimPortForHost("[::1]:443"), "::1");
  EXPECT_EQ(TrimPortForHost("name"), "name");
  EXPECT_EQ(TrimPortForHost(":443"), ":443");
}

TEST(SudokuHTTPMask, ConsumeHeaderCases) {
  asio::io_context io;
  struct Case {
    std::string in, consumed, err, next;
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nS", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "", "S"},
      {"GET / HTTP/1.1\nX: y\n\nS", "GET / HTTP/1.1\nX: y\n\n", "", "S"},
      {"CONNECT a:1 HTTP/1.1\r\n\r\n", "CONNECT a:1 HTTP/1.1\r\n", "invalid method or garbage: CONNECT a:1 HTTP/1.1", ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nhalf", "POST / HTTP/1.1\r\nHost: a\r\nhalf", "EOF", ""},
      {"", "", "EOF", ""},
  };
  for (const auto& c : cases) {
    auto br = std::make_shared<net::BufReader>(testing::ScriptedConn::Make(io.get_executor(), c.in), 4096);
    auto r = testing::RunCo(io, ConsumeHeader(*br));
    EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), c.consumed) << c.in;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.in;
    if (!c.next.empty()) {
      auto p = testing::RunCo(io, br->Peek(1));
      EXPECT_EQ(std::string(p.bytes.begin(), p.bytes.end()), c.next);
    }
  }
  std::string longLine = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
  auto br = std::make_shared<net::BufReader>(testing::ScriptedConn::Make(io.get_executor(), longLine), 4096);
  auto r = testing::RunCo(io, ConsumeHeader(*br));
  EXPECT_EQ(r.err.Message(), "bufio: buffer full");
  EXPECT_EQ(r.consumed.size(), 4096u);
}

}  // namespace
}  // namespace veltrane::sudoku::httpmask
