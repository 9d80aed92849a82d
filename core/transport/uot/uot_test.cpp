#include "core/transport/uot/uot.h"

#include "core/common/crypto/vectors_test.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::uot {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
namespace testvec = veltrane::crypto::testvec;

std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }
std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(UotMagicTest, DestinationsAndNames) {
  socks5::Addr v1 = RequestDestination(1), v2 = RequestDestination(2);
  EXPECT_EQ(std::string(v1.begin(), v1.end()), std::string("\x03\x14sp.udp-over-tcp.arpa\0\0", 24));
  EXPECT_EQ(std::string(v2.begin(), v2.end()), std::string("\x03\x17sp.v2.udp-over-tcp.arpa\0\0", 27));
  EXPECT_EQ(MagicVersion("sp.udp-over-tcp.arpa"), 1);
  EXPECT_EQ(MagicVersion("sp.v2.udp-over-tcp.arpa"), 2);
  EXPECT_EQ(MagicVersion("SP.UDP-OVER-TCP.ARPA"), 0);
  EXPECT_EQ(MagicVersion("udp-over-tcp.arpa"), 0);
}

// The frames of tests/vectors/uot/uot_frames.py: our client writes the same
// bytes, and our server reads them back, delivered in small uneven pieces.
TEST(UotFixtureTest, WriterAndReaderMatchTheFixture) {
  asio::io_context io;
  int n = 0;
  for (const auto& r : testvec::Load("../uot/uot_frames.txt")) {
    const bool v2 = Str(r.Get("kind")) == "v2";
    const std::string wire = Str(r.Get("wire"));
    SCOPED_TRACE(n);
    n++;
    auto out = ScriptedConn::Make(io.get_executor(), "");
    net::PacketConnPtr client;
    if (v2) {
      Request req{r.Get("connect")[0] == 1, net::Address::ParseSocks(Str(r.Get("dest")))};
      auto c = NewLazyConn(out, req);
      ASSERT_TRUE(c) << c.error().Message();
      client = *c;
    } else {
      client = NewConn(out);
    }
    for (size_t i = 0; i < r.Count("payload"); i++) {
      net::Address to = net::Address::ParseSocks(Str(r.Get("addr", i)));
      std::error_code ec = RunCo(io, client->WriteTo(r.Get("payload", i), to));
      ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(out->Written(), wire);

    ScriptedConn::Options opt;
    opt.chunks = {1, 2, 3, 5, 8, 13, 200, 1};
    auto in = ScriptedConn::Make(io.get_executor(), wire, opt);
    auto server = NewServerConn(in, v2 ? 2 : 1);
    std::vector<uint8_t> b(2048);
    for (size_t i = 0; i < r.Count("payload"); i++) {
      auto got = RunCo(io, server->ReadFrom(b));
      ASSERT_FALSE(got.ec) << got.ec.message();
      EXPECT_EQ(got.from.String(), Str(r.Get("addr", i)));
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(got.n)), r.Get("payload", i));
    }
    auto end = RunCo(io, server->ReadFrom(b));
    EXPECT_EQ(end.ec, make_error_code(NetErrc::eof));
  }
  EXPECT_EQ(n, 5);
}

TEST(UotReaderTest, BrokenAndShortInput) {
  struct Case {
    const char* name;
    int version;
    std::string wire;
    std::error_code want;
    bool closes;
  };
  const std::error_code proto = std::make_error_code(std::errc::protocol_error);
  const std::vector<Case> cases = {
      {"unknown address family", 1, std::string("\x03\x7f\0\0\x01\0\x35\0\x01x", 10), proto, true},
      {"connect flag other than 0 or 1", 2, std::string("\x02\x00\x7f\0\0\x01\0\x35", 8), proto, true},
      {"empty name", 1, std::string("\x02\x00\0\x35\0\x01x", 7), proto, true},
      {"stream ends inside the length", 1, std::string("\x00\x7f\0\0\x01\0\x35\0", 8),
       make_error_code(NetErrc::unexpected_eof), false},
      {"stream ends inside the payload", 2, std::string("\x01\x00\x7f\0\0\x01\0\x35\0\x05" "ab", 12),
       make_error_code(NetErrc::unexpected_eof), false},
  };
  asio::io_context io;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto in = ScriptedConn::Make(io.get_executor(), tc.wire);
    auto pc = NewServerConn(in, tc.version);
    std::vector<uint8_t> b(64);
    auto got = RunCo(io, pc->ReadFrom(b));
    EXPECT_EQ(got.ec, tc.want) << got.ec.message();
    EXPECT_EQ(in->Closed(), tc.closes);
  }
}

TEST(UotReaderTest, LongPacketIsCutAndTheNextStillReads) {
  asio::io_context io;
  std::vector<uint8_t> wire;
  const std::string big(1000, 'x'), small = "next";
  net::Address dst = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 53});
  ASSERT_TRUE(AppendPacket(wire, Span(big), &dst));
  ASSERT_TRUE(AppendPacket(wire, Span(small), &dst));
  auto pc = NewServerConn(ScriptedConn::Make(io.get_executor(), std::string(wire.begin(), wire.end())), 1);
  std::vector<uint8_t> b(10);
  auto first = RunCo(io, pc->ReadFrom(b));
  ASSERT_FALSE(first.ec);
  EXPECT_EQ(first.n, 10u);
  auto second = RunCo(io, pc->ReadFrom(b));
  ASSERT_FALSE(second.ec);
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(second.n)), small);
}

TEST(UotWriterTest, OversizedPayloadIsRefusedAndNothingIsSent) {
  asio::io_context io;
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto c = NewLazyConn(out, {false, net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 53})});
  ASSERT_TRUE(c);
  std::vector<uint8_t> huge(65536, 1);
  auto to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 53});
  EXPECT_EQ(RunCo(io, (*c)->WriteTo(huge, to)), std::make_error_code(std::errc::message_size));
  EXPECT_EQ(out->Written(), "");
  // The request still goes out with the first packet that fits.
  huge.resize(65535);
  EXPECT_FALSE(RunCo(io, (*c)->WriteTo(huge, to)));
  EXPECT_EQ(out->Written().size(), 8u + 9 + 65535);
}

asio::awaitable<std::string> ReadAcrossATimeout(std::shared_ptr<net::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await net::DialTCP(ex, l->Addr().AddrPort());
  if (!client) co_return "dial: " + client.error().Message();
  auto accepted = co_await l->Accept();
  if (!accepted) co_return "accept: " + accepted.error().Message();
  std::vector<uint8_t> wire;
  net::Address dst = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), 53});
  const std::string msg = "across the timeout";
  AppendPacket(wire, Span(msg), &dst);
  auto server = NewServerConn(*accepted, 1);
  // Half a packet, then a read that times out: the half must be kept.
  co_await (*client)->Write(std::span<const uint8_t>(wire).first(9));
  server->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(100));
  std::vector<uint8_t> b(64);
  auto first = co_await server->ReadFrom(b);
  if (first.ec != make_error_code(NetErrc::timeout)) co_return "first read: " + first.ec.message();
  server->SetReadDeadline(net::kNoDeadline);
  co_await (*client)->Write(std::span<const uint8_t>(wire).subspan(9));
  auto r = co_await server->ReadFrom(b);
  if (r.ec) co_return "second read: " + r.ec.message();
  (*client)->Close();
  server->Close();
  co_return std::string(b.begin(), b.begin() + long(r.n)) + " from " + r.from.String();
}

TEST(UotReaderTest, ReadThatTimesOutKeepsAHalfPacket) {
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(l);
  EXPECT_EQ(RunCo(io, ReadAcrossATimeout(*l)), "across the timeout from 127.0.0.1:53");
  (*l)->Close();
}

}  // namespace
}  // namespace veltrane::transport::uot
