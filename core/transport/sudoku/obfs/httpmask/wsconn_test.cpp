#include "core/transport/sudoku/obfs/httpmask/wsconn.h"

#include "core/common/net/deadline/pipe.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace veltrane::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;

// A frame as a client sends it: masked with a fixed key.
std::string ClientFrame(uint8_t op, std::string_view payload, bool fin = true) {
  std::array<uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  std::string f = WSStreamConn::FrameHeader(op, payload.size(), true, key);
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7F);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

asio::awaitable<std::pair<std::string, std::error_code>> ReadAll(std::shared_ptr<WSStreamConn> c) {
  std::string out;
  std::vector<uint8_t> b(5);
  for (;;) {
    auto r = co_await c->Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) co_return std::pair<std::string, std::error_code>{out, r.ec};
  }
}

TEST(SudokuWSConn, ServerReadsAcrossFramesAndAnswersControls) {
  asio::io_context io;
  // A long frame is unmasked in 5-byte reads, the key carried across them.
  std::string lng(1001, '\0');
  for (size_t i = 0; i < lng.size(); ++i) lng[i] = static_cast<char>(i * 31 + 7);
  std::string in = ClientFrame(2, "hello ") + ClientFrame(9, "pp") + ClientFrame(2, lng) +
                   ClientFrame(1, "fragm", false) + ClientFrame(0, "ented") + ClientFrame(2, "") +
                   ClientFrame(8, "\x03\xe8");
  auto raw = testing::ScriptedConn::Make(io.get_executor(), in);
  auto ws = std::make_shared<WSStreamConn>(raw, false);
  auto [data, ec] = testing::RunCo(io, ReadAll(ws));
  EXPECT_EQ(data, "hello " + lng + "fragmented");
  EXPECT_TRUE(IsEOFCode(ec));
  // A pong with the ping's payload, then the close echoed, both unmasked.
  EXPECT_EQ(raw->Written(), std::string("\x8a\x02pp\x88\x02\x03\xe8", 8));
}

TEST(SudokuWSConn, ServerRefusesUnmaskedFrames) {
  asio::io_context io;
  std::array<uint8_t, 4> none{};
  std::string in = WSStreamConn::FrameHeader(2, 3, false, none) + "abc";
  auto ws = std::make_shared<WSStreamConn>(testing::ScriptedConn::Make(io.get_executor(), in), false);
  auto [data, ec] = testing::RunCo(io, ReadAll(ws));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(ec, std::errc::protocol_error);
}

TEST(SudokuWSConn, ClientReadsUnmaskedAndMasksWrites) {
  asio::io_context io;
  std::array<uint8_t, 4> none{};
  std::string big(70000, 'x');
  std::string in = WSStreamConn::FrameHeader(2, big.size(), false, none) + big;
  auto raw = testing::ScriptedConn::Make(io.get_executor(), in);
  auto ws = std::make_shared<WSStreamConn>(raw, true);
  auto [data, ec] = testing::RunCo(io, ReadAll(ws));
  EXPECT_EQ(data, big);
  // Long enough for the masking's word and tail paths.
  std::string payload(125, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + 1);
  auto w = testing::RunCo(io, ws->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
  EXPECT_EQ(w.n, payload.size());
  std::string out = raw->Written();
  ASSERT_EQ(out.size(), 2u + 4 + payload.size());
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x82);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 0x80 | payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    EXPECT_EQ(static_cast<char>(out[6 + i] ^ out[2 + (i & 3)]), payload[i]);
  }
}

TEST(SudokuWSConn, ServerCloseSendsTheFixtureFrame) {
  asio::io_context io;
  testing::ScriptedConn::Options o;
  o.end = {};
  auto raw = testing::ScriptedConn::Make(io.get_executor(), "", o);
  auto ws = std::make_shared<WSStreamConn>(raw, false);
  ws->Close();
  auto closed = [&raw] { return raw->Closed(); };
  EXPECT_TRUE(testing::RunCo(io, testing::Eventually(closed, 5s)));
  auto want = testvec::Vec("tunnel.ws.close");
  EXPECT_EQ(raw->Written(), std::string(want.begin(), want.end()));
}

asio::awaitable<void> Send(std::shared_ptr<net::deadline::PipeConn> c, std::string data) {
  (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

asio::awaitable<std::pair<std::string, std::error_code>> ReadOne(std::shared_ptr<WSStreamConn> c) {
  std::vector<uint8_t> b(64);
  auto r = co_await c->Read(b);
  co_return std::pair<std::string, std::error_code>{std::string(reinterpret_cast<const char*>(b.data()), r.n), r.ec};
}

// A read that meets its deadline inside a frame head keeps what it read.
TEST(SudokuWSConn, AHeadCutByTheDeadlineIsKept) {
  asio::io_context io;
  auto [a, b] = net::deadline::HalfPipe(io.get_executor());
  auto ws = std::make_shared<WSStreamConn>(b, true);
  std::array<uint8_t, 4> none{};
  std::string frame = WSStreamConn::FrameHeader(2, 5, false, none) + "hello";
  asio::co_spawn(io, Send(a, frame.substr(0, 1)), asio::detached);
  ws->SetReadDeadline(net::Clock::now() + 100ms);
  auto first = testing::RunCo(io, ReadOne(ws));
  EXPECT_EQ(first.second, make_error_code(NetErrc::timeout));
  ws->SetReadDeadline(net::kNoDeadline);
  asio::co_spawn(io, Send(a, frame.substr(1)), asio::detached);
  auto second = testing::RunCo(io, ReadOne(ws));
  EXPECT_FALSE(second.second);
  EXPECT_EQ(second.first, "hello");
}

}  // namespace
}  // namespace veltrane::sudoku::httpmask
