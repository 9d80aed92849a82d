#include "core/transport/mkcp/mkcp.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::transport::mkcp {
namespace {

using veltrane::testing::Eventually;
using veltrane::testing::RunCo;

std::shared_ptr<net::UdpConn> Udp(asio::io_context& io) {
  return *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
}

net::Address To(const std::shared_ptr<Listener>& l) { return l->Addr(); }

asio::awaitable<void> Echo(std::shared_ptr<Listener> l) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::vector<uint8_t> b(8192);
  for (;;) {
    auto r = co_await (*c)->Read(b);
    if (r.ec) break;
    auto w = co_await (*c)->Write(std::span<const uint8_t>(b).first(r.n));
    if (w.ec) break;
  }
  (*c)->Close();
}

asio::awaitable<std::string> Exchange(std::shared_ptr<Conn> c, std::string payload) {
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got;
  std::vector<uint8_t> b(65536);
  while (got.size() < payload.size()) {
    auto r = co_await c->Read(b);
    if (r.ec) co_return "read: " + r.ec.message();
    got.append(b.begin(), b.begin() + long(r.n));
  }
  co_return got;
}

TEST(MkcpConnTest, EchoOverLoopbackForEverySetting) {
  struct Case {
    const char* seed;
    const char* header;
    bool congestion;
  } cases[] = {{"", "", false}, {"seed", "dtls", true}, {"", "wechat-video", false}, {"k", "srtp", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.seed) + "/" + tc.header);
    asio::io_context io;
    Config cfg;
    cfg.Seed = tc.seed;
    cfg.Header = tc.header;
    cfg.Congestion = tc.congestion;
    auto l = *Listen(Udp(io), cfg);
    asio::co_spawn(io, Echo(l), asio::detached);
    auto c = *Dial(Udp(io), To(l), cfg);
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char(i * 131 % 251);
    auto got = RunCo(io, Exchange(c, payload));
    EXPECT_TRUE(got == payload) << got.substr(0, 80);
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(c->Close(), make_error_code(NetErrc::closed));
    auto w = RunCo(io, c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
    EXPECT_EQ(w.ec, make_error_code(NetErrc::closed_pipe));
    // Both sides run the close handshake to its end (once: it takes the
    // protocol's 8 s).
    if (&tc == &cases[0]) {
      std::function<bool()> done = [&] { return c->Done() && l->Sessions() == 0; };
      EXPECT_TRUE(RunCo(io, Eventually(done, std::chrono::seconds(25))));
    }
    c->Terminate();
    l->Close();
  }
}

TEST(MkcpConnTest, ConsecutiveDialsTakeConsecutiveIds) {
  asio::io_context io;
  auto peer = Udp(io);
  auto a = *Dial(Udp(io), peer->LocalAddr(), Config{});
  auto b = *Dial(Udp(io), peer->LocalAddr(), Config{});
  EXPECT_EQ(uint16_t(a->Conversation() + 1), b->Conversation());
  a->Terminate();
  b->Terminate();
  peer->Close();
  io.poll();
}

// Packets written by hand: a terminate or another seed's packet opens no
// conversation; the next good packet does.
TEST(MkcpConnTest, WhatOpensAConversation) {
  asio::io_context io;
  Config cfg;
  cfg.Seed = "right";
  auto l = *Listen(Udp(io), cfg);
  auto raw = Udp(io);
  auto send = [&](const std::string& seed, Segment s) {
    Config c;
    c.Seed = seed;
    PacketWriter w(*Security(c), NewPacketHeader(""));
    std::vector<uint8_t> p;
    w.Build(s, p);
    RunCo(io, raw->WriteTo(p, To(l)));
  };
  CmdOnlySegment terminate;
  terminate.conv = 11;
  terminate.cmd = kCmdTerminate;
  send("right", terminate);
  CmdOnlySegment ping;
  ping.conv = 12;
  send("wrong", ping);
  ping.conv = 13;
  send("right", ping);
  auto c = RunCo(io, l->Accept());
  ASSERT_TRUE(c);
  EXPECT_EQ(std::dynamic_pointer_cast<Conn>(*c)->Conversation(), 13);
  EXPECT_EQ(l->Sessions(), 1u);
  // The same id from another address is another conversation.
  auto raw2 = Udp(io);
  std::vector<uint8_t> p;
  PacketWriter w(*Security(cfg), NewPacketHeader(""));
  w.Build(Segment(ping), p);
  RunCo(io, raw2->WriteTo(p, To(l)));
  auto c2 = RunCo(io, l->Accept());
  ASSERT_TRUE(c2);
  EXPECT_EQ(l->Sessions(), 2u);

  // Closing the listener ends the accepting and every conversation.
  l->Close();
  auto after = RunCo(io, l->Accept());
  EXPECT_FALSE(after);
  auto r = RunCo(io, (*c)->Read(std::span<uint8_t>(p)));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
  raw->Close();
  raw2->Close();
}

// With the accept queue full an opening packet is dropped, and the packets
// of known conversations still pass.
TEST(MkcpConnTest, AFullAcceptQueueDropsOpenings) {
  asio::io_context io;
  Config slow;
  slow.TTI = 1000;  // a thousand conversations ticking once a second
  auto l = *Listen(Udp(io), slow);
  auto raw = Udp(io);
  PacketWriter w(NewSimpleAuthenticator(), NewPacketHeader(""));
  std::vector<uint8_t> p;
  auto ping = [&](uint16_t conv) -> asio::awaitable<void> {
    CmdOnlySegment c;
    c.conv = conv;
    w.Build(Segment(c), p);
    co_await raw->WriteTo(p, To(l));
  };
  const size_t n = Listener::kAcceptQueue + 5;
  for (size_t i = 0; i < n; i++) {
    RunCo(io, ping(uint16_t(i)));
    // Paced in batches on the listener, so the socket's buffer drops
    // nothing.
    if (i % 64 != 63 && i + 1 != n) continue;
    std::function<bool()> seen = [&] { return l->Sessions() == std::min(i + 1, Listener::kAcceptQueue); };
    ASSERT_TRUE(RunCo(io, Eventually(seen))) << i << " " << l->Sessions();
  }
  EXPECT_EQ(l->Sessions(), Listener::kAcceptQueue);
  // Once one is taken the next opening finds room.
  auto first = RunCo(io, l->Accept());
  ASSERT_TRUE(first);
  RunCo(io, ping(uint16_t(n)));
  std::function<bool()> room = [&] { return l->Sessions() == Listener::kAcceptQueue + 1; };
  EXPECT_TRUE(RunCo(io, Eventually(room)));
  l->Close();
  raw->Close();
  io.poll();
}

TEST(MkcpConnTest, DeadlinesEndBlockedCalls) {
  asio::io_context io;
  auto peer = Udp(io);
  auto c = *Dial(Udp(io), peer->LocalAddr(), Config{});
  std::vector<uint8_t> b(16);
  c->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(30));
  auto r = RunCo(io, c->Read(b));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::timeout));
  // A deadline in the past set while the read waits ends it.
  c->SetReadDeadline(net::kNoDeadline);
  auto pending = veltrane::testing::StartCo(io, c->Read(b));
  io.poll();
  c->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(10));
  auto v = pending.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ec, make_error_code(NetErrc::timeout));
  c->Terminate();
  peer->Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane::transport::mkcp
