#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/net/test_conns.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace veltrane::net::deadline {
namespace {

using namespace std::chrono_literals;
using testconn::Bytes;
using testconn::ManualConn;
using testconn::ManualPacketConn;
using testconn::Text;
using testing::RunCo;

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

TEST(PipeDeadline, SignalFollowsMovesAndIsNeverReopened) {
  PipeDeadline d;
  auto open = d.Wait();
  EXPECT_FALSE(open->Fired());

  // Moved further out before it passes: the same signal, not fired.
  d.Set(Clock::now() + 200ms);
  d.Set(Clock::now() + 10s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.Wait(), open);
  EXPECT_FALSE(open->Fired());

  // A deadline in the past fires it at once.
  d.Set(Clock::now() - 1ms);
  EXPECT_TRUE(open->Fired());
  EXPECT_TRUE(d.Wait()->Fired());

  // Clearing after it fired installs a new open signal; the old one stays fired.
  d.Set(kNoDeadline);
  auto fresh = d.Wait();
  EXPECT_NE(fresh, open);
  EXPECT_FALSE(fresh->Fired());
  EXPECT_TRUE(open->Fired());

  // Clearing before it fires keeps the signal open for good.
  d.Set(Clock::now() + 50ms);
  d.Set(kNoDeadline);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(d.Wait(), fresh);
  EXPECT_FALSE(fresh->Fired());
}

TEST(PipeDeadline, WakesAWaiterOnAnotherExecutor) {
  asio::io_context io;
  PipeDeadline d;
  d.Set(Clock::now() + 30ms);
  auto sig = d.Wait();
  auto w = std::make_shared<Waker>(io.get_executor());
  auto ec = RunCo(io, WaitOrSignal(w, sig));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(sig->Fired());
}

class DeadlineConn : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<ManualConn> m = std::make_shared<ManualConn>(io.get_executor());
  std::shared_ptr<Conn> w = NewConn(m);
};

TEST_F(DeadlineConn, WithoutDeadlineReadsGoStraightThrough) {
  EXPECT_TRUE(w->ReaderReplaceable());
  EXPECT_TRUE(w->HonoursDeadlines());
  EXPECT_EQ(w->Upstream(), m);
  m->Push("abc");
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    uint8_t b[8];
    auto r = co_await w->Read(b);
    EXPECT_EQ(Text({b, r.n}), "abc");
    // No background task: the wrapped connection read into our own area.
    EXPECT_EQ(m->LastArea(), b);
    m->Push("de");
    auto buf = buf::Buffer::NewSize(16);
    auto ec = co_await w->ReadBuffer(buf);
    EXPECT_FALSE(ec);
    EXPECT_EQ(Text(buf.Bytes()), "de");
    EXPECT_EQ(m->LastArea(), buf.Bytes().data());
  }(w, m));
  EXPECT_TRUE(w->ReaderReplaceable());
}

TEST_F(DeadlineConn, TimedOutReadLeavesLateDataForTheNextRead) {
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() + 50ms);
    EXPECT_FALSE(w->ReaderReplaceable());
    uint8_t b[16];
    auto r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    EXPECT_EQ(r.n, 0u);
    // The background read still runs and takes what comes now.
    m->Push("late");
    w->SetReadDeadline(kNoDeadline);
    r = co_await w->Read(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({b, r.n}), "late");
    EXPECT_EQ(m->Reads(), 1);
    EXPECT_TRUE(w->ReaderReplaceable());
    // The wrapped connection's own deadline was never touched.
    EXPECT_EQ(m->DeadlineCalls(), 0);
  }(w, m));
}

TEST_F(DeadlineConn, WaitingDataIsPreferredOverAPassedDeadline) {
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() + 30ms);
    uint8_t b[16];
    auto r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    m->Push("x");
    co_await Sleep(20ms);
    // The deadline has passed and a result waits: the result wins, every time.
    r = co_await w->Read(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({b, r.n}), "x");
    // Nothing waits now; the passed deadline answers at once without reading.
    r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    EXPECT_EQ(m->Reads(), 1);
  }(w, m));
}

TEST_F(DeadlineConn, PastDeadlineFailsAtOnceAndClearingResumes) {
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() - 1ms);
    uint8_t b[4];
    auto r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    m->Push("ok");
    w->SetReadDeadline(kNoDeadline);
    r = co_await w->Read(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({b, r.n}), "ok");
  }(w, m));
}

TEST_F(DeadlineConn, AResultIsServedInPiecesEachWithItsError) {
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() + 30ms);
    uint8_t big[16];
    auto r = co_await w->Read(big);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    m->Push("0123456789", make_error_code(NetErrc::eof));
    w->SetReadDeadline(kNoDeadline);
    uint8_t b4[4], b6[6];
    r = co_await w->Read(b4);
    EXPECT_EQ(Text({b4, r.n}), "0123");
    EXPECT_EQ(r.ec, NetErrc::eof);
    EXPECT_FALSE(w->ReaderReplaceable());
    r = co_await w->Read(b6);
    EXPECT_EQ(Text({b6, r.n}), "456789");
    EXPECT_EQ(r.ec, NetErrc::eof);
    EXPECT_TRUE(w->ReaderReplaceable());
  }(w, m));
}

TEST_F(DeadlineConn, ReadBufferTakesTheWaitingResult) {
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m) -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() + 30ms);
    auto b = buf::Buffer::NewSize(8);
    auto ec = co_await w->ReadBuffer(b);
    EXPECT_EQ(ec, NetErrc::timeout);
    EXPECT_TRUE(b.IsEmpty());
    m->Push("0123456789abc");
    w->SetReadDeadline(kNoDeadline);
    // The background read asked for the free space of 8 bytes.
    ec = co_await w->ReadBuffer(b);
    EXPECT_FALSE(ec);
    EXPECT_EQ(Text(b.Bytes()), "01234567");
    uint8_t rest[8];
    auto r = co_await w->Read(rest);
    EXPECT_EQ(Text({rest, r.n}), "89abc");
  }(w, m));
}

TEST_F(DeadlineConn, MovingOrClearingTheDeadlineWhileWaitingIsFollowed) {
  for (bool clear : {false, true}) {
    auto m2 = std::make_shared<ManualConn>(io.get_executor());
    auto w2 = NewConn(m2);
    RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m, bool clear) -> asio::awaitable<void> {
      w->SetReadDeadline(Clock::now() + 100ms);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [](std::shared_ptr<Conn> w, std::shared_ptr<ManualConn> m, bool clear) -> asio::awaitable<void> {
        co_await Sleep(10ms);
        w->SetReadDeadline(clear ? kNoDeadline : Clock::now() + 10s);
        co_await Sleep(250ms);
        m->Push("data");
      }(w, m, clear), asio::detached);
      uint8_t b[8];
      auto r = co_await w->Read(b);
      EXPECT_FALSE(r.ec) << (clear ? "cleared" : "moved");
      EXPECT_EQ(Text({b, r.n}), "data");
    }(w2, m2, clear));
  }
}

TEST_F(DeadlineConn, ClosingFailsTheBackgroundReadThroughTheSlot) {
  RunCo(io, [](std::shared_ptr<Conn> w) -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() + 20ms);
    uint8_t b[8];
    auto r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    w->Close();
    w->SetReadDeadline(kNoDeadline);
    r = co_await w->Read(b);
    EXPECT_EQ(r.ec, NetErrc::closed);
  }(w));
}

TEST_F(DeadlineConn, SetDeadlineLeavesTheEmulatedDeadlineAlone) {
  w->SetDeadline(Clock::now() - 1ms);
  EXPECT_EQ(m->DeadlineCalls(), 1);
  EXPECT_TRUE(w->ReaderReplaceable());
  m->Push("a");
  auto n = RunCo(io, [](std::shared_ptr<Conn> w) -> asio::awaitable<size_t> {
    uint8_t b[4];
    auto r = co_await w->Read(b);
    co_return r.ec ? 0 : r.n;
  }(w));
  EXPECT_EQ(n, 1u);
}

// A deadline set while a direct read is blocked must reach the wrapped
// connection, the only one that can end that read; emulation stays off.
TEST(DeadlineConnDirect, DeadlineDuringADirectReadTurnsEmulationOff) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor());
  auto w = NewConn(a);
  RunCo(io, [](std::shared_ptr<Conn> w, std::shared_ptr<PipeConn> b) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<Conn> w) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      w->SetReadDeadline(Clock::now() + 30ms);
    }(w), asio::detached);
    uint8_t buf[8];
    auto r = co_await w->Read(buf);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    // From now on read deadlines pass straight to the pipe end.
    w->SetReadDeadline(Clock::now() + 10s);
    EXPECT_TRUE(w->ReaderReplaceable());
    w->SetReadDeadline(kNoDeadline);
    asio::co_spawn(ex, [](std::shared_ptr<PipeConn> b) -> asio::awaitable<void> {
      co_await b->Write(Bytes("hi"));
    }(b), asio::detached);
    r = co_await w->Read(buf);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({buf, r.n}), "hi");
    w->SetReadDeadline(Clock::now() - 1ms);
    r = co_await w->Read(buf);
    EXPECT_EQ(r.ec, NetErrc::timeout);
  }(w, b));
}

class DeadlinePacketConn : public ::testing::Test {
 protected:
  asio::io_context io;
  Address from = Address::UDP({netip::IPAddr::V4(192, 0, 2, 7), 5353});
  std::shared_ptr<ManualPacketConn> m = std::make_shared<ManualPacketConn>(io.get_executor());
  std::shared_ptr<NetPacketConn> w = NewNetPacketConn(m);
};

TEST_F(DeadlinePacketConn, WithoutDeadlineReadsGoStraightThrough) {
  EXPECT_TRUE(w->HonoursDeadlines());
  EXPECT_TRUE(w->ReaderReplaceable());
  m->Push("one", from);
  m->Push("two", from);
  RunCo(io, [](std::shared_ptr<NetPacketConn> w, std::shared_ptr<ManualPacketConn> m) -> asio::awaitable<void> {
    uint8_t b[8];
    auto r = co_await w->ReadFrom(b);
    EXPECT_EQ(Text({b, r.n}), "one");
    EXPECT_EQ(m->LastArea(), b);
    auto d = co_await w->WaitReadFrom();
    EXPECT_EQ(Text(d.payload.Bytes()), "two");
    EXPECT_EQ(m->WaitReadFroms(), 1);
  }(w, m));
}

TEST_F(DeadlinePacketConn, ALeftDatagramIsCutToTheNextAreaAndTheRestDropped) {
  RunCo(io, [](std::shared_ptr<NetPacketConn> w, std::shared_ptr<ManualPacketConn> m, Address from)
                -> asio::awaitable<void> {
    w->SetReadDeadline(Clock::now() + 30ms);
    std::vector<uint8_t> big(2000), small(1000);
    auto r = co_await w->ReadFrom(big);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    std::string dgram(1500, 'q');
    dgram[999] = 'e';
    m->Push(dgram, from);
    w->SetReadDeadline(kNoDeadline);
    r = co_await w->ReadFrom(small);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 1000u);
    EXPECT_EQ(small[999], 'e');
    EXPECT_EQ(r.from, from);
    // The other 500 bytes are gone: the next read waits for a new datagram.
    w->SetReadDeadline(Clock::now() + 30ms);
    r = co_await w->ReadFrom(small);
    EXPECT_EQ(r.ec, NetErrc::timeout);
  }(w, m, from));
}

// A datagram a timed-out read of one kind left behind goes to the next read
// of either kind, in that read's form.
TEST_F(DeadlinePacketConn, ALeftDatagramServesTheOtherReadKind) {
  for (bool left_by_wait : {true, false}) {
    auto m2 = std::make_shared<ManualPacketConn>(io.get_executor());
    auto w2 = NewNetPacketConn(m2);
    RunCo(io, [](std::shared_ptr<NetPacketConn> w, std::shared_ptr<ManualPacketConn> m, Address from,
                 bool left_by_wait) -> asio::awaitable<void> {
      w->SetReadDeadline(Clock::now() + 30ms);
      uint8_t b[64];
      if (left_by_wait) {
        auto d = co_await w->WaitReadFrom();
        EXPECT_EQ(d.ec, NetErrc::timeout);
        EXPECT_EQ(d.payload.Cap(), 0u);
      } else {
        auto r = co_await w->ReadFrom(b);
        EXPECT_EQ(r.ec, NetErrc::timeout);
      }
      m->Push("hello", from);
      w->SetReadDeadline(kNoDeadline);
      if (left_by_wait) {
        auto r = co_await w->ReadFrom(b);
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(Text({b, r.n}), "hello");
        EXPECT_EQ(r.from, from);
      } else {
        auto d = co_await w->WaitReadFrom();
        EXPECT_FALSE(d.ec);
        EXPECT_EQ(Text(d.payload.Bytes()), "hello");
        EXPECT_EQ(d.from, from);
      }
      EXPECT_TRUE(w->ReaderReplaceable());
    }(w2, m2, from, left_by_wait));
  }
}

}  // namespace
}  // namespace veltrane::net::deadline
