#include "core/transport/v2ray-plugin/v2ray.h"

#include "core/common/net/websocket.h"
#include "core/common/textfmt/textfmt.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::transport::v2rayplugin {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

class RecordingConn : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    co_return co_await ScriptedConn::Write(b);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}
std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

asio::awaitable<std::pair<std::string, std::vector<size_t>>> ReadAll(net::Conn& c, size_t bufSize, std::error_code* end) {
  std::string out;
  std::vector<size_t> counts;
  std::vector<uint8_t> b(bufSize);
  for (;;) {
    auto r = co_await c.Read(b);
    if (r.ec) {
      if (end) *end = r.ec;
      break;
    }
    counts.push_back(r.n);
    out.append(reinterpret_cast<char*>(b.data()), r.n);
  }
  co_return std::pair{out, counts};
}

class V2rayTest : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(V2rayTest, MuxWritesNewFrameWithTheFirstKeepFrame) {
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto m = std::make_shared<Mux>(sink);
  EXPECT_EQ(RunCo(io, m->Write(Span("ABCDE"))).n, 5u);
  EXPECT_EQ(RunCo(io, m->Write(Span("FGHIJ"))).n, 5u);
  auto w = sink->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], S({0, 0x0C, 0, 0, 1, 0, 1, 0, 0, 1, 0x7F, 0, 0, 1, 0, 4, 0, 0, 2, 1, 0, 5}) + "ABCDE");
  EXPECT_EQ(w[1], S({0, 4, 0, 0, 2, 1, 0, 5}) + "FGHIJ");
  // More than the length field holds goes out as several Keep frames.
  std::string big(70000, 'x');
  EXPECT_EQ(RunCo(io, m->Write(Span(big))).n, 70000u);
  w = sink->Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[2].size(), 8u + 65535);
  EXPECT_EQ(w[3].substr(0, 8), S({0, 4, 0, 0, 2, 1, (70000 - 65535) >> 8, (70000 - 65535) & 0xff}));
}

TEST_F(V2rayTest, MuxReaderPassesOverFramesWholly) {
  std::string wire;
  wire += S({0, 4, 0, 0, 2, 1, 0, 10}) + "0123456789";          // Keep, 10 bytes
  wire += S({0, 4, 0, 0, 4, 1, 0, 3}) + "ka!";                  // KeepAlive with data: not the session's
  wire += S({0, 12, 0, 1, 1, 0, 1, 0, 0, 1, 127, 0, 0, 1});     // a New frame: extra metadata skipped
  wire += S({0, 6, 0, 0, 2, 1, 9, 9, 0, 2}) + "ab";             // Keep with two bytes of extra metadata
  wire += S({0, 4, 0, 0, 3, 0});                                // End without data
  ScriptedConn::Options opt;
  opt.chunks = {3, 5, 1, 7};
  auto m = std::make_shared<Mux>(ScriptedConn::Make(io.get_executor(), wire, opt));
  std::error_code end;
  auto [got, counts] = RunCo(io, ReadAll(*m, 4, &end));
  EXPECT_EQ(got, "0123456789ab");
  EXPECT_EQ(end, make_error_code(NetErrc::eof));

  auto exact = std::make_shared<Mux>(ScriptedConn::Make(io.get_executor(), S({0, 4, 0, 0, 2, 1, 0, 10}) + "0123456789"));
  auto [got2, counts2] = RunCo(io, ReadAll(*exact, 4, nullptr));
  EXPECT_EQ(counts2, (std::vector<size_t>{4, 4, 2}));
}

TEST_F(V2rayTest, MuxMetadataLimit) {
  std::string ok = S({0x02, 0x00, 0, 0, 2, 1}) + std::string(508, 'm') + S({0, 1}) + "z";
  auto a = std::make_shared<Mux>(ScriptedConn::Make(io.get_executor(), ok));
  auto [got, counts] = RunCo(io, ReadAll(*a, 16, nullptr));
  EXPECT_EQ(got, "z");
  auto b = std::make_shared<Mux>(ScriptedConn::Make(io.get_executor(), S({0x02, 0x01, 0, 0, 2, 1})));
  std::vector<uint8_t> buf(16);
  auto r = RunCo(io, b->Read(buf));
  EXPECT_EQ(r.ec.message(), "invalid metalen");
  EXPECT_TRUE(Error(r.ec).Is(ErrInvalidMetaLen));
}

TEST_F(V2rayTest, HeaderKeysAndHttpUpgradeRequest) {
  EXPECT_EQ(textfmt::CanonicalHeaderKey("host"), "Host");
  EXPECT_EQ(textfmt::CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
  Option o;
  o.Host = "cdn.example";
  o.Path = "ws";
  o.Headers = {{"host", "front.example"}, {"user-agent", "t"}};
  o.V2rayHttpUpgrade = true;
  auto peer = std::make_shared<RecordingConn>(io.get_executor(), "HTTP/1.1 101 Switching Protocols\r\n\r\nreply");
  auto c = RunCo(io, NewV2rayObfs(peer, o));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(peer->Writes().size(), 1u);
  EXPECT_EQ(peer->Writes()[0],
            "GET /ws HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "User-Agent: t\r\n\r\n");
  std::vector<uint8_t> b(16);
  auto r = RunCo(io, (*c)->Read(b));
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), "reply");

  // Fast open: the request goes out with the first data.
  o.V2rayHttpUpgradeFastOpen = true;
  auto fast = std::make_shared<RecordingConn>(io.get_executor(), "HTTP/1.1 101 OK\r\n\r\n");
  auto f = RunCo(io, NewV2rayObfs(fast, o));
  EXPECT_TRUE(fast->Writes().empty());
  RunCo(io, (*f)->Write(Span("data")));
  ASSERT_EQ(fast->Writes().size(), 1u);
  EXPECT_EQ(fast->Writes()[0].substr(fast->Writes()[0].size() - 8), "\r\n\r\ndata");

  auto refused = std::make_shared<RecordingConn>(io.get_executor(), "HTTP/1.1 403 Forbidden\r\n\r\n");
  o.V2rayHttpUpgradeFastOpen = false;
  EXPECT_FALSE(RunCo(io, NewV2rayObfs(refused, o)));
}

// Server frames: data of every data opcode, a ping answered with a pong,
// then close as the end of the stream.
TEST_F(V2rayTest, WebsocketFrames) {
  std::string wire = S({0x82, 5}) + "hello" + S({0x89, 2}) + "pp" + S({0x81, 0}) + S({0x02, 3}) + "abc" +
                     S({0x80, 126, 0, 200}) + std::string(200, 'y') + S({0x88, 2, 0x03, 0xe8});
  ScriptedConn::Options opt;
  opt.chunks = {1, 1, 3, 2, 1};
  auto peer = std::make_shared<RecordingConn>(io.get_executor(), wire, opt);
  auto ws = std::make_shared<WebsocketConn>(peer, std::vector<uint8_t>{});
  std::error_code end;
  auto [got, counts] = RunCo(io, ReadAll(*ws, 64, &end));
  EXPECT_EQ(got, "helloabc" + std::string(200, 'y'));
  EXPECT_EQ(end, make_error_code(NetErrc::eof));
  auto w = peer->Writes();
  ASSERT_EQ(w.size(), 2u);  // the pong and the close answer
  EXPECT_EQ(uint8_t(w[0][0]), 0x8A);
  EXPECT_EQ(uint8_t(w[1][0]), 0x88);

  // Writes are masked binary frames.
  auto sink = std::make_shared<RecordingConn>(io.get_executor(), "");
  auto out = std::make_shared<WebsocketConn>(sink, std::vector<uint8_t>{});
  RunCo(io, out->Write(Span(std::string(300, 'q'))));
  std::string f = sink->Writes().at(0);
  ASSERT_EQ(f.size(), 4u + 4 + 300);
  EXPECT_EQ(S({0x82, 0x80 | 126, 1, 44}), f.substr(0, 4));
  uint32_t key = uint8_t(f[4]) | uint32_t(uint8_t(f[5])) << 8 | uint32_t(uint8_t(f[6])) << 16 | uint32_t(uint8_t(f[7])) << 24;
  std::vector<uint8_t> payload(f.begin() + 8, f.end());
  net::MaskWebSocket(key, payload);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), std::string(300, 'q'));
}

}  // namespace
}  // namespace veltrane::transport::v2rayplugin
