#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include "core/common/base64/base64.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using TP = TunnelAuth::TimePoint;

TP At(int64_t s) { return TP(std::chrono::seconds(s)); }
std::string Str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(SudokuTunnel, ModesNormalise) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{" Stream ", "stream"}, {"WS", "ws"}, {"poll", "poll"}, {"AUTO", "auto"},
               {"websocket", "legacy"}, {"", "legacy"}, {"legacy", "legacy"}};
  for (auto& c : cases) EXPECT_EQ(NormalizeTunnelMode(c.in), c.want) << c.in;
}

TEST(SudokuTunnel, TokenMatchesTheFixture) {
  auto a = TunnelAuth::New("  fixture tunnel key ", 0s);
  ASSERT_TRUE(a);
  EXPECT_EQ(kTunnelAuthLabel.size(), 24u);
  EXPECT_EQ(a->Token("ws", "GET", "/ws", At(1700000000)), Str(testvec::Vec("tunnel.token.ws")));
  // Method case and white space around method and path do not count.
  EXPECT_EQ(a->Token("ws", " post ", " /r/ws ", At(1700000001)), Str(testvec::Vec("tunnel.token.post")));
  EXPECT_EQ(a->Token("ws", "GET", "/ws", At(1700000000)).size(), 32u);
}

TEST(SudokuTunnel, TokenTimeWindow) {
  auto a = TunnelAuth::New("k", 0s);
  const int64_t t = 1700000000;
  std::string tok = a->Token("ws", "GET", "/ws", At(t));
  EXPECT_TRUE(a->VerifyValue(tok, "ws", "GET", "/ws", At(t + 60)));
  EXPECT_TRUE(a->VerifyValue(tok, "ws", "GET", "/ws", At(t - 60)));
  EXPECT_FALSE(a->VerifyValue(tok, "ws", "GET", "/ws", At(t + 61)));
  EXPECT_FALSE(a->VerifyValue(tok, "ws", "GET", "/ws", At(t - 61)));
  auto b = TunnelAuth::New("k", 1500ms);
  EXPECT_TRUE(b->VerifyValue(tok, "ws", "GET", "/ws", At(t + 1)));
  EXPECT_FALSE(b->VerifyValue(tok, "ws", "GET", "/ws", At(t + 2)));
  // An issue time at the far end of the range must not overflow the check.
  std::string far = a->Token("ws", "GET", "/ws", TP(std::chrono::seconds(INT64_MIN / 2000000000)));
  EXPECT_FALSE(a->VerifyValue(far, "ws", "GET", "/ws", At(t)));
}

TEST(SudokuTunnel, TokenPresentations) {
  auto a = TunnelAuth::New("k", 0s);
  const auto now = At(1700000000);
  std::string tok = a->Token("ws", "GET", "/ws", now);
  for (std::string v : {tok, "Bearer " + tok, "bearer " + tok, "  BEARER   " + tok + "  ", " " + tok + " "}) {
    EXPECT_TRUE(a->VerifyValue(v, "ws", "GET", "/ws", now)) << v;
  }
  EXPECT_TRUE(a->VerifyValue(tok, "ws", " get ", " /ws ", now));
  EXPECT_FALSE(a->VerifyValue(tok, "ws", "POST", "/ws", now));
  EXPECT_FALSE(a->VerifyValue(tok, "ws", "GET", "/stream", now));
  EXPECT_FALSE(a->VerifyValue(tok, "stream", "GET", "/ws", now));
  EXPECT_FALSE(a->VerifyValue("Bearer ", "ws", "GET", "/ws", now));
  EXPECT_FALSE(a->VerifyValue("", "ws", "GET", "/ws", now));
  std::string empty = a->Token("ws", "", "/ws", now);
  EXPECT_TRUE(a->VerifyValue(empty, "ws", "GET", "/ws", now));

  auto raw = base64::Decode(tok, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  ASSERT_TRUE(raw);
  std::string shortTok = base64::Encode(std::string_view(*raw).substr(0, 23), base64::Alphabet::kURL,
                                        base64::Padding::kUnpadded);
  std::string longTok = base64::Encode(*raw + "x", base64::Alphabet::kURL, base64::Padding::kUnpadded);
  std::string padded = base64::Encode(*raw + "x", base64::Alphabet::kURL, base64::Padding::kPadded);
  EXPECT_FALSE(a->VerifyValue(shortTok, "ws", "GET", "/ws", now));
  EXPECT_FALSE(a->VerifyValue(longTok, "ws", "GET", "/ws", now));
  EXPECT_FALSE(a->VerifyValue(padded, "ws", "GET", "/ws", now));
  std::string flipped = tok;
  flipped[31] = flipped[31] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a->VerifyValue(flipped, "ws", "GET", "/ws", now));
}

TEST(SudokuTunnel, BlankKeyMeansNoAuthentication) {
  EXPECT_FALSE(TunnelAuth::New("", 0s));
  EXPECT_FALSE(TunnelAuth::New(" \t ", 0s));
  EXPECT_EQ(TunnelToken(nullptr, "ws", "GET", "/ws", At(1)), "");
  EXPECT_TRUE(VerifyTunnelValue(nullptr, "anything", "ws", "GET", "/ws", At(1)));
}

TEST(SudokuTunnel, TunnelHeadersReplaceEarlierValues) {
  httputils::HeaderMap h;
  h.Add("User-Agent", "one");
  h.Add("user-agent", "two");
  h.Add("X-Other", "kept");
  ApplyTunnelHeaders(&h, "example.com:443", "stream");
  EXPECT_EQ(h.Values("User-Agent").size(), 1u);
  EXPECT_NE(h.Get("User-Agent"), "one");
  EXPECT_EQ(h.Get("Host"), "example.com:443");
  EXPECT_EQ(h.Get("X-Sudoku-Tunnel"), "stream");
  EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(h.Get("Pragma"), "no-cache");
  EXPECT_EQ(h.Get("Connection"), "keep-alive");
  EXPECT_FALSE(h.Get("Accept").empty());
  EXPECT_FALSE(h.Get("Accept-Language").empty());
  EXPECT_FALSE(h.Has("Accept-Encoding"));
  EXPECT_EQ(h.Get("X-Other"), "kept");
  ApplyTunnelHeaders(nullptr, "h", "poll");
}

}  // namespace
}  // namespace veltrane::sudoku::httpmask
