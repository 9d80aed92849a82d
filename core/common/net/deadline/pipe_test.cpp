#include "core/common/net/deadline/pipe.h"
#include "core/common/net/test_conns.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>

namespace veltrane::net::deadline {
namespace {

using namespace std::chrono_literals;
using testconn::Bytes;
using testconn::Text;
using testing::RunCo;
using End = std::shared_ptr<PipeConn>;

asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

struct WriteOutcome {
  bool done = false;
  IoResult r;
};

// Writes data on e in a task of its own and notes the outcome.
asio::awaitable<void> WriteTask(End e, std::string data, std::shared_ptr<WriteOutcome> out) {
  out->r = co_await e->Write(Bytes(data));
  out->done = true;
}

void SpawnWrite(asio::io_context& io, const End& e, std::string data, const std::shared_ptr<WriteOutcome>& out) {
  asio::co_spawn(io, WriteTask(e, std::move(data), out), asio::detached);
}

class PipeTest : public ::testing::Test {
 protected:
  asio::io_context io;
  End a, b;
  void SetUp() override { std::tie(a, b) = Pipe(io.get_executor()); }
};

TEST_F(PipeTest, AWriteReturnsOnlyOnceTheReaderHasTakenAllOfIt) {
  auto out = std::make_shared<WriteOutcome>();
  SpawnWrite(io, a, "0123456789", out);
  RunCo(io, [](End b, std::shared_ptr<WriteOutcome> out) -> asio::awaitable<void> {
    uint8_t x[4];
    std::string got;
    for (size_t want : {4u, 4u, 2u}) {
      auto r = co_await b->Read(x);
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(r.n, want);
      got += Text({x, r.n});
      if (got.size() < 10) {
        EXPECT_FALSE(out->done);
      }
    }
    EXPECT_EQ(got, "0123456789");
    co_await Sleep(5ms);
    EXPECT_TRUE(out->done);
    EXPECT_EQ(out->r.n, 10u);
    EXPECT_FALSE(out->r.ec);
  }(b, out));
}

TEST_F(PipeTest, AnEmptyWriteMeetsOneRead) {
  auto out = std::make_shared<WriteOutcome>();
  SpawnWrite(io, a, "", out);
  RunCo(io, [](End b, std::shared_ptr<WriteOutcome> out) -> asio::awaitable<void> {
    uint8_t x[4];
    auto r = co_await b->Read(x);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 0u);
    co_await Sleep(5ms);
    EXPECT_TRUE(out->done);
    EXPECT_EQ(out->r.n, 0u);
    EXPECT_FALSE(out->r.ec);
  }(b, out));
}

TEST_F(PipeTest, ClosingEitherEnd) {
  struct Case {
    const char* name;
    bool close_self;  // close a itself, else its peer b
    std::error_code read, write;
  } cases[] = {
      {"peer closed", false, make_error_code(NetErrc::eof), make_error_code(NetErrc::closed_pipe)},
      {"self closed", true, make_error_code(NetErrc::closed_pipe), make_error_code(NetErrc::closed_pipe)},
  };
  for (const auto& c : cases) {
    auto [x, y] = Pipe(io.get_executor());
    (c.close_self ? x : y)->Close();
    auto [rd, wr] = RunCo(io, [](End x) -> asio::awaitable<std::pair<std::error_code, std::error_code>> {
      uint8_t buf[4];
      auto r = co_await x->Read(buf);
      auto w = co_await x->Write(Bytes("z"));
      co_return std::pair{r.ec, w.ec};
    }(x));
    EXPECT_EQ(rd, c.read) << c.name;
    EXPECT_EQ(wr, c.write) << c.name;
    EXPECT_FALSE(x->Close()) << c.name;
    EXPECT_FALSE(x->Close()) << c.name;
  }
}

TEST_F(PipeTest, OnlyHalfPipeEndsCloseOneDirection) {
  // Pipe's ends refuse half close and stay open both ways.
  EXPECT_FALSE(a->CanCloseWrite());
  EXPECT_EQ(a->CloseWrite(), NetErrc::not_supported);
  EXPECT_EQ(a->CloseRead(), NetErrc::not_supported);
  auto out = std::make_shared<WriteOutcome>();
  SpawnWrite(io, a, "ab", out);
  RunCo(io, [](End b) -> asio::awaitable<void> {
    uint8_t x[4];
    auto r = co_await b->Read(x);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 2u);
  }(b));

  // HalfPipe's: once the writer stopped, the read waiter sees the end too,
  // while the other direction still carries data.
  auto [h1, h2] = HalfPipe(io.get_executor());
  EXPECT_TRUE(h1->CanCloseWrite());
  EXPECT_FALSE(h1->CloseWrite());
  ASSERT_FALSE(h2->InitializeReadWaiter({}));
  auto back = std::make_shared<WriteOutcome>();
  SpawnWrite(io, h2, "up", back);
  RunCo(io, [](End h1, End h2) -> asio::awaitable<void> {
    auto w = co_await h2->WaitReadBuffer();
    EXPECT_EQ(w.ec, NetErrc::eof);
    uint8_t x[4];
    auto r = co_await h1->Read(x);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({x, r.n}), "up");
  }(h1, h2));
}

TEST_F(PipeTest, ClosingWakesABlockedReaderAndWriter) {
  RunCo(io, [](End a, End b) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](End b) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      b->Close();
    }(b), asio::detached);
    uint8_t buf[4];
    auto r = co_await a->Read(buf);
    EXPECT_EQ(r.ec, NetErrc::eof);
  }(a, b));
  auto [c, d] = Pipe(io.get_executor());
  RunCo(io, [](End c, End d) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](End d) -> asio::awaitable<void> {
      co_await Sleep(20ms);
      d->Close();
    }(d), asio::detached);
    auto w = co_await c->Write(Bytes("stuck"));
    EXPECT_EQ(w.ec, NetErrc::closed_pipe);
    EXPECT_EQ(w.n, 0u);
  }(c, d));
}

TEST_F(PipeTest, ReadDeadline) {
  RunCo(io, [](End a, End b) -> asio::awaitable<void> {
    a->SetReadDeadline(Clock::now() - 1ms);
    uint8_t buf[4];
    auto r = co_await a->Read(buf);
    EXPECT_EQ(r.ec, NetErrc::timeout);
    EXPECT_TRUE(IsTimeoutCode(r.ec));
    // Cleared: the next read waits for data again.
    a->SetReadDeadline(kNoDeadline);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](End b) -> asio::awaitable<void> {
      co_await Sleep(30ms);
      co_await b->Write(Bytes("late"));
    }(b), asio::detached);
    r = co_await a->Read(buf);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(Text({buf, r.n}), "late");
    // A deadline ahead ends a read that gets nothing.
    a->SetReadDeadline(Clock::now() + 30ms);
    r = co_await a->Read(buf);
    EXPECT_EQ(r.ec, NetErrc::timeout);
  }(a, b));
}

TEST_F(PipeTest, ABlockedWriteTimesOutWithWhatWasTaken) {
  RunCo(io, [](End a, End b) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](End b) -> asio::awaitable<void> {
      uint8_t x[3];
      co_await b->Read(x);
    }(b), asio::detached);
    a->SetWriteDeadline(Clock::now() + 50ms);
    auto w = co_await a->Write(Bytes("0123456789"));
    EXPECT_EQ(w.ec, NetErrc::timeout);
    EXPECT_EQ(w.n, 3u);
    // Nothing is left offered: a read now waits for a new write.
    b->SetReadDeadline(Clock::now() + 20ms);
    uint8_t y[8];
    auto r = co_await b->Read(y);
    EXPECT_EQ(r.ec, NetErrc::timeout);
  }(a, b));
}

TEST_F(PipeTest, ReadWaiterBuffersCarryTheHeadroom) {
  EXPECT_FALSE(b->InitializeReadWaiter({.front_headroom = 8, .rear_headroom = 16, .mtu = 4}));
  auto out = std::make_shared<WriteOutcome>();
  SpawnWrite(io, a, "hello", out);
  RunCo(io, [](End b) -> asio::awaitable<void> {
    auto r = co_await b->WaitReadBuffer();
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.buffer.Start(), 8u);
    EXPECT_EQ(Text(r.buffer.Bytes()), "hell");
    // The rear headroom is part of the capacity, free behind the payload.
    EXPECT_EQ(r.buffer.Cap(), 8u + 4u + 16u);
    EXPECT_EQ(r.buffer.FreeLen(), 16u);
    EXPECT_FALSE(b->InitializeReadWaiter({}));
    r = co_await b->WaitReadBuffer();
    EXPECT_EQ(Text(r.buffer.Bytes()), "o");
    EXPECT_EQ(r.buffer.Cap(), 32768u);
    co_await Sleep(5ms);
  }(b));
  EXPECT_TRUE(out->done);
}

// Options under which a buffer has no room for a byte are refused, so that
// no writer waits for ever on a run nobody can take.
TEST_F(PipeTest, ReadWaiterRefusesOptionsWithNoRoom) {
  EXPECT_EQ(b->InitializeReadWaiter({.front_headroom = 16, .rear_headroom = 32768 - 16}), NetErrc::short_buffer);
  EXPECT_EQ(b->InitializeReadWaiter({.front_headroom = 40000}), NetErrc::short_buffer);
  EXPECT_EQ(b->InitializeReadWaiter({.front_headroom = SIZE_MAX, .rear_headroom = 1, .mtu = 1}),
            NetErrc::short_buffer);
  // The options in force stay: the default buffer.
  auto out = std::make_shared<WriteOutcome>();
  SpawnWrite(io, a, "x", out);
  auto cap = RunCo(io, [](End b) -> asio::awaitable<size_t> {
    auto r = co_await b->WaitReadBuffer();
    co_return r.buffer.Cap();
  }(b));
  EXPECT_EQ(cap, 32768u);
}

// Ends driven from two threads at once; two writers on one end never mix
// their bytes.
TEST(PipeThreads, WritersAndReadersOnOtherThreads) {
  asio::io_context io_a, io_b;
  auto [a, b] = Pipe(io_a.get_executor());
  std::string one(200000, 'a'), two(200000, 'b');
  std::string got;
  auto writes_left = std::make_shared<std::atomic<int>>(2);
  auto writer = [](End a, const std::string* data, std::shared_ptr<std::atomic<int>> left) -> asio::awaitable<void> {
    auto w = co_await a->Write(Bytes(*data));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, data->size());
    if (--*left == 0) a->Close();
  };
  asio::co_spawn(io_a, writer(a, &one, writes_left), asio::detached);
  asio::co_spawn(io_a, writer(a, &two, writes_left), asio::detached);
  std::thread ta([&] { io_a.run(); });
  RunCo(io_b, [](End b, std::string* got) -> asio::awaitable<void> {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(70000);
    for (;;) {
      size_t n = 1 + rng() % buf.size();
      auto r = co_await b->Read(std::span<uint8_t>(buf.data(), n));
      got->append(reinterpret_cast<char*>(buf.data()), r.n);
      if (r.ec) {
        EXPECT_EQ(r.ec, NetErrc::eof);
        co_return;
      }
    }
  }(b, &got));
  ta.join();
  ASSERT_EQ(got.size(), one.size() + two.size());
  EXPECT_TRUE(got == one + two || got == two + one);
}

}  // namespace
}  // namespace veltrane::net::deadline
