#include "core/common/net/packet/enhance.h"

#include "core/common/net/deadline/conn.h"
#include "core/common/net/test_conns.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace veltrane::net::packet {
namespace {

using namespace std::chrono_literals;
using testconn::Bytes;
using testconn::ManualPacketConn;
using testconn::Text;
using testing::RunCo;

const netip::IPAddr kLoopback = netip::IPAddr::V4(127, 0, 0, 1);

TEST(EnhancePacketConn, IsTheConnectionItself) {
  asio::io_context io;
  PacketConnPtr udp = *UdpConn::Listen(io.get_executor(), {kLoopback, 0});
  EXPECT_EQ(NewEnhancePacketConn(udp), udp);
  // A wrapper around a socket keeps its own read path.
  PacketConnPtr wrapped = deadline::NewNetPacketConn(udp);
  EXPECT_EQ(NewEnhancePacketConn(wrapped), wrapped);
}

// Sends raw datagrams to a UDP connection from a plain socket.
class RawSender {
 public:
  explicit RawSender(const Address& to) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    dst_.sin_family = AF_INET;
    dst_.sin_port = htons(to.Port());
    dst_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t len = sizeof me;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    port_ = ntohs(me.sin_port);
  }
  ~RawSender() { close(fd_); }
  void Send(std::string_view s) {
    sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&dst_), sizeof dst_);
  }
  Address Addr() const { return Address::UDP({kLoopback, port_}); }

 private:
  int fd_;
  sockaddr_in dst_{};
  uint16_t port_ = 0;
};

TEST(UdpWaitReadFrom, PooledDatagramsAndTheEmptyOne) {
  asio::io_context io;
  auto udp = *UdpConn::Listen(io.get_executor(), {kLoopback, 0});
  RawSender tx(udp->LocalAddr());
  RunCo(io, [](std::shared_ptr<UdpConn> udp, RawSender* tx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The read waits first (nothing sent yet), then receives.
    asio::co_spawn(ex, [](RawSender* tx) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(use_nothrow);
      tx->Send("datagram");
      tx->Send("");
    }(tx), asio::detached);
    auto d = co_await udp->WaitReadFrom();
    EXPECT_FALSE(d.ec);
    EXPECT_EQ(Text(d.payload.Bytes()), "datagram");
    EXPECT_TRUE(d.payload.IsManaged());
    EXPECT_EQ(d.payload.Cap(), buf::PacketBufferSize);
    EXPECT_EQ(d.from, tx->Addr());
    // An empty datagram: no buffer at all, its sender, no error.
    auto e = co_await udp->WaitReadFrom();
    EXPECT_FALSE(e.ec);
    EXPECT_EQ(e.payload.Cap(), 0u);
    EXPECT_FALSE(e.payload.IsManaged());
    EXPECT_EQ(e.from, tx->Addr());
    udp->SetReadDeadline(Clock::now() + 20ms);
    auto t = co_await udp->WaitReadFrom();
    EXPECT_EQ(t.ec, NetErrc::timeout);
    EXPECT_EQ(t.payload.Cap(), 0u);
  }(udp, &tx));
}

// Two reads wait on one socket and one datagram wakes both: the read that
// finds nothing left gets "would block" from the receive and waits again
// instead of returning it.
TEST(UdpWaitReadFrom, AReceiveThatWouldBlockWaitsAgain) {
  asio::io_context io;
  auto udp = *UdpConn::Listen(io.get_executor(), {kLoopback, 0});
  RawSender tx(udp->LocalAddr());
  RunCo(io, [](std::shared_ptr<UdpConn> udp, RawSender* tx) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto texts = std::make_shared<std::vector<std::string>>();
    auto errors = std::make_shared<int>(0);
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(ex, [](std::shared_ptr<UdpConn> udp, std::shared_ptr<std::vector<std::string>> texts,
                            std::shared_ptr<int> errors) -> asio::awaitable<void> {
        auto d = co_await udp->WaitReadFrom();
        if (d.ec) ++*errors;
        texts->push_back(Text(d.payload.Bytes()));
      }(udp, texts, errors), asio::detached);
    }
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(use_nothrow);
    tx->Send("first");
    while (texts->empty()) {
      t.expires_after(1ms);
      co_await t.async_wait(use_nothrow);
    }
    // Let the other read see the socket drained before the second datagram.
    t.expires_after(20ms);
    co_await t.async_wait(use_nothrow);
    EXPECT_EQ(texts->size(), 1u);
    EXPECT_EQ(*errors, 0);
    tx->Send("second");
    while (texts->size() < 2) {
      t.expires_after(1ms);
      co_await t.async_wait(use_nothrow);
    }
    EXPECT_EQ(*errors, 0);
    EXPECT_EQ(*texts, (std::vector<std::string>{"first", "second"}));
  }(udp, &tx));
}

// Writes from tasks on four threads: each starts only after the one before
// it has returned, and each runs on the wrapped connection's own thread.
TEST(ThreadSafePacketConn, WritesFromSeveralThreadsAreSerialised) {
  asio::io_context home;
  auto guard = asio::make_work_guard(home);
  auto m = std::make_shared<ManualPacketConn>(home.get_executor());
  m->write_delay = 1ms;
  std::thread home_thread([&] { home.run(); });
  m->home = home_thread.get_id();
  auto ts = NewThreadSafePacketConn(m);
  EXPECT_FALSE(ts->WriterReplaceable());
  EXPECT_TRUE(ts->ReaderReplaceable());
  EXPECT_EQ(ts->Upstream(), m);

  constexpr int kThreads = 4, kWrites = 20;
  // The writers' contexts outlive every thread: a write that completes on
  // the home thread still holds the writer's executor for a moment.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kThreads; ++i) ios.push_back(std::make_unique<asio::io_context>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([ts, &io = *ios[i]] {
      RunCo(io, [](PacketConnPtr ts) -> asio::awaitable<void> {
        auto to = Address::UDP({kLoopback, 9});
        for (int k = 0; k < kWrites; ++k) {
          auto ec = co_await ts->WriteTo(Bytes("w"), to);
          EXPECT_FALSE(ec);
        }
      }(ts));
    });
  }
  for (auto& t : threads) t.join();
  guard.reset();
  home_thread.join();
  EXPECT_EQ(m->writes.load(), kThreads * kWrites);
  EXPECT_EQ(m->max_active.load(), 1);
  EXPECT_EQ(m->foreign_thread_writes.load(), 0);
}

TEST(ThreadSafePacketConn, AReadIsNotHeldUpByAWrite) {
  asio::io_context io;
  auto m = std::make_shared<ManualPacketConn>(io.get_executor());
  auto ts = NewThreadSafePacketConn(m);
  m->CloseGate();
  RunCo(io, [](PacketConnPtr ts, std::shared_ptr<ManualPacketConn> m) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto written = std::make_shared<bool>(false);
    asio::co_spawn(ex, [](PacketConnPtr ts, std::shared_ptr<bool> written) -> asio::awaitable<void> {
      auto to = Address::UDP({kLoopback, 9});
      co_await ts->WriteTo(Bytes("held"), to);
      *written = true;
    }(ts, written), asio::detached);
    auto from = Address::UDP({kLoopback, 53});
    m->Push("answer", from);
    uint8_t b[16];
    auto r = co_await ts->ReadFrom(b);
    EXPECT_EQ(Text({b, r.n}), "answer");
    EXPECT_FALSE(*written);
    m->OpenGate();
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(use_nothrow);
    EXPECT_TRUE(*written);
  }(ts, m));
}

TEST(RefPacketConn, KeepsItsOwnerUntilDropped) {
  asio::io_context io;
  auto m = std::make_shared<ManualPacketConn>(io.get_executor());
  auto owner = std::make_shared<int>(42);
  std::weak_ptr<int> watch = owner;
  auto ref = NewRefPacketConn(m, std::move(owner));
  EXPECT_EQ(ref->Upstream(), m);
  EXPECT_TRUE(ref->ReaderReplaceable());
  EXPECT_TRUE(ref->WriterReplaceable());
  ref->Close();
  EXPECT_FALSE(watch.expired());
  ref.reset();
  EXPECT_TRUE(watch.expired());
}

// A call in progress keeps the owner alive even when the caller drops the
// wrapper meanwhile.
TEST(RefPacketConn, ACallInProgressKeepsTheOwner) {
  asio::io_context io;
  auto m = std::make_shared<ManualPacketConn>(io.get_executor());
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  auto ref = std::make_shared<PacketConnPtr>(NewRefPacketConn(m, std::move(owner)));
  RunCo(io, [](std::shared_ptr<PacketConnPtr> ref, std::shared_ptr<ManualPacketConn> m,
               std::weak_ptr<int> watch) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<PacketConnPtr> ref, std::shared_ptr<ManualPacketConn> m,
                          std::weak_ptr<int> watch) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(use_nothrow);
      ref->reset();
      EXPECT_FALSE(watch.expired());
      m->Push("x", {});
    }(ref, m, watch), asio::detached);
    auto conn = *ref;
    auto aw = conn->WaitReadFrom();
    conn.reset();
    auto d = co_await std::move(aw);
    EXPECT_EQ(Text(d.payload.Bytes()), "x");
  }(ref, m, watch));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace veltrane::net::packet
