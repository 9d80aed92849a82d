#include "core/common/net/packet.h"

#include "core/common/net/test_conns.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::net {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

TEST(UdpConn, RoundTripWithSenderAndDeadline) {
  asio::io_context io;
  auto a = *UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto b = *UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
    const uint8_t msg[] = {1, 2, 3};
    auto ec = co_await a->WriteTo(msg, b->LocalAddr());
    EXPECT_FALSE(ec);
    auto d = co_await b->WaitReadFrom();
    EXPECT_FALSE(d.ec);
    EXPECT_EQ(d.payload.Len(), 3u);
    EXPECT_EQ(d.payload.Cap(), buf::PacketBufferSize);
    EXPECT_EQ(d.from, a->LocalAddr());
    b->SetReadDeadline(Clock::now() + 20ms);
    uint8_t x[4];
    auto r = co_await b->ReadFrom(x);
    EXPECT_EQ(r.ec, NetErrc::timeout);
  }(a, b));
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::shared_ptr<UdpConn> Loopback(asio::io_context& io, std::string_view ip = "127.0.0.1") {
  return *UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse(ip), 0});
}

// Nine datagrams of 1200 bytes and one of 700 laid back to back (they may
// leave as one segmented send), one elsewhere in memory, one empty, and
// nine more back to back: a plain reader gets each alone, whole, in order,
// over IPv4 and IPv6.
TEST(UdpConn, BatchWriteKeepsEveryDatagramWhole) {
  for (std::string_view ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    asio::io_context io;
    auto a = Loopback(io, ip), b = Loopback(io, ip);
    RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
      std::vector<std::vector<uint8_t>> want;
      std::vector<uint8_t> run;
      for (int i = 0; i < 10; i++) {
        auto d = Bytes(i == 9 ? 700 : 1200, static_cast<uint8_t>(i));
        run.insert(run.end(), d.begin(), d.end());
        want.push_back(std::move(d));
      }
      auto apart = Bytes(300, 99);
      want.push_back(apart);
      want.push_back({});
      std::vector<uint8_t> run2;
      for (int i = 0; i < 9; i++) {
        auto d = Bytes(1000, static_cast<uint8_t>(50 + i));
        run2.insert(run2.end(), d.begin(), d.end());
        want.push_back(std::move(d));
      }
      std::vector<std::span<const uint8_t>> out;
      for (size_t off = 0, i = 0; i < 10; off += want[i].size(), i++)
        out.push_back(std::span(run).subspan(off, want[i].size()));
      out.push_back(apart);
      out.push_back({});
      for (size_t i = 0; i < 9; i++) out.push_back(std::span(run2).subspan(i * 1000, 1000));
      auto ec = co_await a->WriteBatchTo(out, b->LocalAddr());
      EXPECT_FALSE(ec) << ec.message();
      std::vector<uint8_t> got(65536);
      for (const auto& w : want) {
        auto r = co_await b->ReadFrom(got);
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.from, a->LocalAddr());
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(r.n)), w);
      }
    }(a, b));
  }
}

// Equal datagrams each in storage of its own, some of them next to the one
// before, more than one segmented send takes (by count and by bytes), a
// shorter one closing a run and one of another size after it: a plain
// reader gets each alone, whole, in order.
TEST(UdpConn, BatchWriteGathersScatteredDatagrams) {
  asio::io_context io;
  auto a = Loopback(io), b = Loopback(io);
  RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
    std::vector<std::vector<uint8_t>> want;
    // Room for all of them at once in the reader's socket.
    int room = 1 << 20;
    ::setsockopt(b->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    for (int i = 0; i < 9; i++) want.push_back(Bytes(8000, static_cast<uint8_t>(i)));
    want.push_back(Bytes(500, 200));
    for (int i = 0; i < 70; i++) want.push_back(Bytes(100, static_cast<uint8_t>(100 + i)));
    want.push_back(Bytes(3000, 201));
    // Datagrams 4 and 5 lie back to back, the rest apart.
    std::vector<uint8_t> pair(want[4]);
    pair.insert(pair.end(), want[5].begin(), want[5].end());
    std::vector<std::span<const uint8_t>> out;
    for (size_t i = 0; i < want.size(); i++) {
      if (i == 4 || i == 5) {
        out.push_back(std::span<const uint8_t>(pair).subspan(i == 4 ? 0 : 8000, 8000));
      } else {
        out.push_back(want[i]);
      }
    }
    auto ec = co_await a->WriteBatchTo(out, b->LocalAddr());
    EXPECT_FALSE(ec) << ec.message();
    std::vector<uint8_t> got(65536);
    for (size_t i = 0; i < want.size(); i++) {
      auto r = co_await b->ReadFrom(got);
      EXPECT_FALSE(r.ec);
      if (r.ec) break;
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(r.n)), want[i]) << "datagram " << i;
    }
  }(a, b));
}

// A datagram no IP packet can carry, in the middle of a batch: it alone is
// lost (as a path MTU probe too large for the device is), the call says
// so, and the datagrams around it arrive, those after it in a segmented run.
TEST(UdpConn, BatchWriteDropsOnlyTheDatagramTooLarge) {
  asio::io_context io;
  auto a = Loopback(io), b = Loopback(io);
  RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
    const std::vector<std::vector<uint8_t>> want{Bytes(1200, 1), Bytes(1200, 2), Bytes(1200, 3)};
    const auto big = Bytes(70000, 9);
    std::vector<uint8_t> run(want[1]);
    run.insert(run.end(), want[2].begin(), want[2].end());
    std::vector<std::span<const uint8_t>> out{want[0], big, std::span(run).first(1200), std::span(run).subspan(1200)};
    auto ec = co_await a->WriteBatchTo(out, b->LocalAddr());
    EXPECT_EQ(ec, std::error_code(EMSGSIZE, std::system_category()));
    std::vector<uint8_t> got(65536);
    for (const auto& w : want) {
      auto r = co_await b->ReadFrom(got);
      EXPECT_FALSE(r.ec);
      if (r.ec) break;
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(r.n)), w);
    }
  }(a, b));
}

// A batch reader gets the datagrams the kernel joined split again, each
// with its sender. Single reads after it (the socket joins from then on)
// still get one datagram each, and the next batch takes what they left.
TEST(UdpConn, BatchReadSplitsJoinedDatagrams) {
  asio::io_context io;
  auto a = Loopback(io), b = Loopback(io);
  RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
    PacketBatch batch;
    const auto first = Bytes(100, 1);
    co_await a->WriteTo(first, b->LocalAddr());
    auto ec = co_await b->ReadBatch(batch);
    EXPECT_FALSE(ec);
    EXPECT_EQ(batch.Size(), 1u);
    if (batch.Size() == 1) {
      EXPECT_EQ(std::vector<uint8_t>(batch.Items()[0].bytes.begin(), batch.Items()[0].bytes.end()), first);
      EXPECT_EQ(batch.Items()[0].from, a->LocalAddr());
    }

    std::vector<std::vector<uint8_t>> want;
    std::vector<uint8_t> run;
    for (int i = 0; i < 12; i++) {
      auto d = Bytes(i == 11 ? 77 : 1350, static_cast<uint8_t>(10 + i));
      run.insert(run.end(), d.begin(), d.end());
      want.push_back(std::move(d));
    }
    std::vector<std::span<const uint8_t>> out;
    for (size_t off = 0, i = 0; i < want.size(); off += want[i].size(), i++)
      out.push_back(std::span(run).subspan(off, want[i].size()));
    for (int round = 0; round < 2; round++) {
      ec = co_await a->WriteBatchTo(out, b->LocalAddr());
      EXPECT_FALSE(ec);
    }
    // The first round: a single read, a pooled one, then a batch.
    std::vector<uint8_t> got(65536);
    auto r = co_await b->ReadFrom(got);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(r.n)), want[0]);
    auto d = co_await b->WaitReadFrom();
    EXPECT_EQ(std::vector<uint8_t>(d.payload.Bytes().begin(), d.payload.Bytes().end()), want[1]);
    EXPECT_EQ(d.from, a->LocalAddr());
    std::vector<std::vector<uint8_t>> rest;
    while (rest.size() < 2 * want.size() - 2) {
      ec = co_await b->ReadBatch(batch);
      EXPECT_FALSE(ec);
      if (ec) break;
      for (const auto& item : batch.Items()) {
        EXPECT_EQ(item.from, a->LocalAddr());
        rest.emplace_back(item.bytes.begin(), item.bytes.end());
      }
    }
    std::vector<std::vector<uint8_t>> expect(want.begin() + 2, want.end());
    expect.insert(expect.end(), want.begin(), want.end());
    EXPECT_EQ(rest, expect);
  }(a, b));
}

// A burst of equal datagrams and a shorter one closing it, sent and read in
// batches: each arrives whole and in order, whether the kernel segments
// and joins them or the offloads are off on both ends.
TEST(UdpConn, BurstArrivesInOrderWithAndWithoutOffload) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    asio::io_context io;
    auto a = Loopback(io), b = Loopback(io);
    a->SetOffload(offload);
    b->SetOffload(offload);
    RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
      int room = 4 << 20;
      ::setsockopt(b->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      std::vector<std::vector<uint8_t>> want;
      std::vector<uint8_t> run;
      for (int i = 0; i < 64; i++) {
        auto d = Bytes(i == 63 ? 333 : 1252, static_cast<uint8_t>(i));
        run.insert(run.end(), d.begin(), d.end());
        want.push_back(std::move(d));
      }
      std::vector<std::span<const uint8_t>> out;
      for (size_t off = 0, i = 0; i < want.size(); off += want[i].size(), i++)
        out.push_back(std::span(run).subspan(off, want[i].size()));
      auto ec = co_await a->WriteBatchTo(out, b->LocalAddr());
      EXPECT_FALSE(ec) << ec.message();
      PacketBatch batch;
      std::vector<std::vector<uint8_t>> got;
      while (got.size() < want.size()) {
        ec = co_await b->ReadBatch(batch);
        EXPECT_FALSE(ec);
        if (ec) break;
        for (const auto& item : batch.Items()) {
          EXPECT_EQ(item.from, a->LocalAddr());
          got.emplace_back(item.bytes.begin(), item.bytes.end());
        }
      }
      EXPECT_EQ(got, want);
    }(a, b));
  }
}

// Wrappers that frame what they carry keep the defaults: a batch goes
// datagram by datagram through them.
TEST(PacketConn, WrappersBatchDatagramByDatagram) {
  asio::io_context io;
  using testconn::XorPacketConn;
  auto a = std::make_shared<XorPacketConn>(Loopback(io), 0x5a);
  auto b = std::make_shared<XorPacketConn>(Loopback(io), 0x5a);
  RunCo(io, [](std::shared_ptr<XorPacketConn> a, std::shared_ptr<XorPacketConn> b) -> asio::awaitable<void> {
    std::vector<uint8_t> run = Bytes(3000, 3);
    std::vector<std::span<const uint8_t>> out{std::span(run).first(1000), std::span(run).subspan(1000, 1000),
                                              std::span(run).subspan(2000)};
    auto ec = co_await a->WriteBatchTo(out, b->LocalAddr());
    EXPECT_FALSE(ec);
    EXPECT_EQ(a->writes, 3);
    PacketBatch batch;
    for (size_t i = 0; i < out.size(); i++) {
      ec = co_await b->ReadBatch(batch);
      EXPECT_FALSE(ec);
      EXPECT_EQ(batch.Size(), 1u);
      if (batch.Size() != 1) break;
      EXPECT_EQ(std::vector<uint8_t>(batch.Items()[0].bytes.begin(), batch.Items()[0].bytes.end()),
                std::vector<uint8_t>(out[i].begin(), out[i].end()));
      EXPECT_EQ(batch.Items()[0].from, a->LocalAddr());
    }
  }(a, b));
}

}  // namespace
}  // namespace veltrane::net
