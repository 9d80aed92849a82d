#include "core/component/ipstack/ipstack.h"

#include "core/component/tun/packet.h"
#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::ipstack {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

TEST(IPStackOptionTest, NormalizeAndValidate) {
  struct Case {
    std::string mode, cc, wantMode, err;
  };
  const Case cases[] = {
      {"", "", "auto", ""},
      {"GVisor", "BBR", "gvisor", ""},
      {"mips", "reno", "mips", ""},
      {"system", "", "system", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {"auto", "vegas", "auto", "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
  };
  for (const auto& c : cases) {
    IPStackOption o{c.mode, c.cc};
    o.normalize();
    EXPECT_EQ(o.Mode, c.wantMode);
    EXPECT_EQ(o.validate().Message(), c.err);
  }
  auto bad = newIPStack("system", "", {}, 1280);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid IP stack mode");
}

uint16_t Sum(std::span<const uint8_t> b, uint32_t acc = 0) { return tun::Checksum(b, acc); }
uint16_t Fold(uint32_t folded) { return uint16_t(~folded); }

// The IPv4 packet back to the stack: addresses swapped, ports swapped,
// body replaced by the caller; header and transport checksums made anew.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& in, std::vector<uint8_t> transport) {
  const size_t total = 20 + transport.size();
  std::vector<uint8_t> p(total);
  std::copy_n(in.begin(), 20, p.begin());
  std::copy(transport.begin(), transport.end(), p.begin() + 20);
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[10] = p[11] = 0;
  const uint16_t hs = Fold(Sum(std::span(p).first(20)));
  p[10] = uint8_t(hs >> 8);
  p[11] = uint8_t(hs);
  // The pseudo-header: addresses, protocol, transport length.
  const uint32_t acc = uint32_t(Sum(std::span(p).subspan(12, 8))) + p[9] + uint32_t(transport.size());
  const size_t cs = p[9] == 6 ? 16 : 6;
  const uint16_t ts = Fold(Sum(std::span(p).subspan(20), acc));
  p[20 + cs] = uint8_t(ts >> 8);
  p[20 + cs + 1] = uint8_t(ts);
  return p;
}

TEST(IPStackTest, UDPAndARefusedTCPThroughPackets) {
  asio::io_context io;
  auto st = newIPStack("auto", "", {*netip::Prefix::Parse("10.9.0.2/32")}, 1280);
  ASSERT_TRUE(st);
  auto s = *st;
  ASSERT_FALSE(s->Start());
  const auto peer = netip::AddrPort{*netip::IPAddr::Parse("10.9.0.1"), 5353};

  RunCo(io, [&]() -> asio::awaitable<void> {
    auto pc = s->ListenUDP(io.get_executor(), std::nullopt);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(co_await (*pc)->WriteTo(hello, net::Address::UDP(peer)));
    std::vector<uint8_t> out(2048);
    auto n = co_await s->Read(out);
    EXPECT_TRUE(n);
    if (!n) co_return;
    out.resize(*n);
    EXPECT_EQ(out.size(), 20u + 8 + 5);
    if (out.size() != 33) co_return;
    EXPECT_EQ(out[9], 17);
    EXPECT_EQ(netip::IPAddr::V4({out[12], out[13], out[14], out[15]}).String(), "10.9.0.2");
    EXPECT_EQ(netip::IPAddr::V4({out[16], out[17], out[18], out[19]}).String(), "10.9.0.1");
    EXPECT_EQ(out[22] << 8 | out[23], 5353);
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), out.begin() + 28));
    // The answer comes back through Write.
    std::vector<uint8_t> udp(out.begin() + 20, out.end());
    std::swap_ranges(udp.begin(), udp.begin() + 2, udp.begin() + 2);
    udp[6] = udp[7] = 0;
    std::copy_n("world", 5, udp.begin() + 8);
    EXPECT_FALSE(s->Write(Answer(out, udp)));
    std::vector<uint8_t> in(64);
    auto r = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(in.begin(), in.begin() + long(r.n)), "world");
    EXPECT_EQ(r.from.String(), "10.9.0.1:5353");
    (*pc)->Close();

    // A SYN goes out from our address; a reset refuses it.
    std::optional<Result<net::ConnPtr>> dialed;
    asio::co_spawn(
        io,
        [](ipStackPtr s, std::optional<Result<net::ConnPtr>>& dst) -> asio::awaitable<void> {
          const netip::AddrPort to{*netip::IPAddr::Parse("10.9.0.1"), 80};
          dst.emplace(co_await s->DialTCP(Context::Background(), std::nullopt, to));
        }(s, dialed),
        asio::detached);
    std::vector<uint8_t> syn(2048);
    auto m = co_await s->Read(syn);
    EXPECT_TRUE(m);
    if (!m) co_return;
    syn.resize(*m);
    EXPECT_EQ(syn[9], 6);
    EXPECT_EQ(syn[20 + 13] & 0x12, 0x02);  // SYN without ACK
    std::vector<uint8_t> tcp(20, 0);
    std::copy_n(syn.begin() + 22, 2, tcp.begin());      // our source port: their destination
    std::copy_n(syn.begin() + 20, 2, tcp.begin() + 2);  // and back
    uint32_t seq = uint32_t(syn[24]) << 24 | uint32_t(syn[25]) << 16 | uint32_t(syn[26]) << 8 | syn[27];
    seq++;
    tcp[8] = uint8_t(seq >> 24), tcp[9] = uint8_t(seq >> 16), tcp[10] = uint8_t(seq >> 8), tcp[11] = uint8_t(seq);
    tcp[12] = 0x50;
    tcp[13] = 0x14;  // RST, ACK
    EXPECT_FALSE(s->Write(Answer(syn, tcp)));
    asio::steady_timer t(io);
    for (int i = 0; i < 500 && !dialed; i++) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    EXPECT_FALSE(*dialed);
    if (!*dialed) {
      EXPECT_EQ(dialed->error().Message(), "dial tcp 10.9.0.1:80: connection refused");
    }
  }());
  s->Close();
  std::vector<uint8_t> b(16);
  auto after = RunCo(io, s->Read(b));
  EXPECT_FALSE(after);
}


// A UDP datagram 10.9.0.1:5353 -> 10.9.0.2:7000 carrying seq in four bytes.
std::vector<uint8_t> Datagram(uint32_t seq) {
  std::vector<uint8_t> in(20, 0);  // the header Answer turns around
  in[9] = 17;
  in[12] = 10, in[13] = 9, in[14] = 0, in[15] = 2;
  in[16] = 10, in[17] = 9, in[18] = 0, in[19] = 1;
  std::vector<uint8_t> udp{0x14, 0xe9, 0x1b, 0x58, 0, 12, 0, 0};
  for (int i = 3; i >= 0; i--) udp.push_back(uint8_t(seq >> (8 * i)));
  return Answer(in, udp);
}

// WriteBatch: each batch arrives whole and in order, batches after one
// another too, and one larger than a pass to the lwIP thread (256) loses
// nothing; empty packets in it are skipped. A closed stack refuses a batch
// as it refuses a packet.
TEST(IPStackTest, WriteBatchKeepsWholeBatchesInOrder) {
  asio::io_context io;
  auto st = newIPStack("auto", "", {*netip::Prefix::Parse("10.9.0.2/32")}, 1280);
  ASSERT_TRUE(st);
  auto s = *st;
  ASSERT_FALSE(s->Start());
  struct Case {
    const char* name;
    std::vector<size_t> batches;  // sizes, written one right after another
  };
  // Every case stays within what a UDP socket holds for its reader (1024).
  const Case cases[] = {
      {"one packet", {1}},
      {"a pass of 64", {64}},
      {"larger than a pass", {700}},
      {"batches in a row", {100, 1, 300, 5}},
  };
  const netip::AddrPort local{*netip::IPAddr::Parse("10.9.0.2"), 7000};
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto pc = s->ListenUDP(io.get_executor(), local);
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      uint32_t next = 0;
      for (size_t n : c.batches) {
        std::vector<std::vector<uint8_t>> pkts;
        std::vector<std::span<const uint8_t>> batch;
        for (size_t i = 0; i < n; i++) pkts.push_back(Datagram(next++));
        for (const auto& p : pkts) {
          batch.emplace_back(p);
          if (batch.size() % 50 == 0) batch.emplace_back();  // nothing to deliver
        }
        EXPECT_FALSE(s->WriteBatch(batch));
      }
      std::vector<uint8_t> in(64);
      for (uint32_t want = 0; want < next; want++) {
        auto r = co_await (*pc)->ReadFrom(in);
        EXPECT_FALSE(r.ec) << r.ec.message();
        if (r.ec) co_return;
        EXPECT_EQ(r.n, 4u);
        const uint32_t got = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
        EXPECT_EQ(got, want);
        if (got != want) co_return;
      }
    }
    (*pc)->Close();
  }());
  const auto p = Datagram(0);
  std::vector<std::span<const uint8_t>> batch{p, p};
  s->Close();
  const Error single = s->Write(p);
  const Error whole = s->WriteBatch(batch);
  ASSERT_TRUE(single);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole.Message(), single.Message());
  EXPECT_TRUE(s->WriteBatch({}));
}

}  // namespace
}  // namespace veltrane::ipstack
