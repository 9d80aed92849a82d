#include "core/transport/sudoku/multiplex/client.h"

#include "core/common/net/adapters.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace veltrane::sudoku::multiplex {
namespace {

using testing::RunCo;

// The far end of every carrier: it takes the start message, then answers
// each stream with its target and ends it.
struct Far {
  std::atomic<int> dials{0};
  std::atomic<int> failNext{0};
  std::vector<std::shared_ptr<MultiplexServer>> servers;
  std::vector<std::shared_ptr<net::Conn>> carriers;
};

asio::awaitable<void> ServeStreams(std::shared_ptr<MultiplexServer> srv) {
  for (;;) {
    auto in = co_await srv->AcceptTCP();
    if (!in) {
      if (srv->IsClosed()) co_return;
      continue;
    }
    std::string t = in->target;
    auto w = co_await in->conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    (void)w;
    in->conn->CloseWrite();
  }
}

asio::awaitable<void> ServeCarrier(std::shared_ptr<Far> far, net::ConnPtr c) {
  std::array<uint8_t, 6> start{};
  if (auto ec = co_await net::ReadFull(*c, start); ec) co_return;
  auto srv = AcceptMultiplexServer(c);
  if (!srv) co_return;
  far->servers.push_back(*srv);
  co_await ServeStreams(*srv);
}

asio::awaitable<Result<net::ConnPtr>> DialFar(std::shared_ptr<Far> far, Context::Ptr ctx) {
  (void)ctx;
  auto ex = co_await asio::this_coro::executor;
  ++far->dials;
  if (far->failNext > 0) {
    --far->failNext;
    co_return Error::New("connection refused");
  }
  // Another task may take the dial's turn before the carrier is up.
  co_await testing::SleepFor(std::chrono::milliseconds(5));
  auto [a, b] = net::Pipe(ex);
  far->carriers.push_back(a);
  asio::co_spawn(ex, ServeCarrier(far, b), asio::detached);
  co_return net::ConnPtr(a);
}

MultiplexBaseDialer BaseOf(const std::shared_ptr<Far>& far) {
  return [far](Context::Ptr ctx) { return DialFar(far, std::move(ctx)); };
}

asio::awaitable<std::string> DialAndRead(std::shared_ptr<MultiplexDialer> d, std::string target) {
  auto c = co_await d->Dial(nullptr, target);
  if (!c) co_return "error: " + c.error().Message();
  co_return co_await testing::ReadToEnd(**c);
}

TEST(SudokuMuxDialer, TenDialsShareOneBaseDial) {
  asio::io_context io;
  auto far = std::make_shared<Far>();
  auto d = *NewMultiplexDialer(BaseOf(far));
  std::vector<std::future<std::optional<std::string>>> futs;
  for (int i = 0; i < 10; ++i) futs.push_back(testing::StartCo(io, DialAndRead(d, fmt::format("10.0.0.{}:80", i))));
  auto all = [&] {
    for (auto& f : futs) {
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    return true;
  };
  EXPECT_TRUE(RunCo(io, testing::Eventually(all)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(futs[i].get().value_or("?"), fmt::format("10.0.0.{}:80", i));
  EXPECT_EQ(far->dials.load(), 1);
  d->Close();
  io.run_for(std::chrono::milliseconds(20));
}

TEST(SudokuMuxDialer, DialErrors) {
  asio::io_context io;
  auto far = std::make_shared<Far>();
  auto d = *NewMultiplexDialer(BaseOf(far));
  EXPECT_EQ(RunCo(io, DialAndRead(d, "   ")), "error: target address cannot be empty");
  auto noPort = RunCo(io, DialAndRead(d, "example.com"));
  EXPECT_EQ(noPort.rfind("error: encode target address failed: ", 0), 0u) << noPort;
  auto client = d->ClientForTest();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsClosed());
  // A cancelled context opens no stream and leaves the session open.
  auto pair = Context::WithCancel(Context::Background());
  pair.second();
  auto r = RunCo(io, d->Dial(pair.first, "1.2.3.4:5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_FALSE(client->IsClosed());
  EXPECT_EQ(client->SessionForTest()->StreamsForTest(), 0u);
  d->Close();
  auto after = RunCo(io, d->Dial(nullptr, "1.2.3.4:5"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "use of closed network connection");
  EXPECT_TRUE(client->IsClosed());
  auto none = NewMultiplexDialer(nullptr);
  EXPECT_EQ(none.error().Message(), "nil multiplex base dialer");
  io.run_for(std::chrono::milliseconds(20));
}

TEST(SudokuMuxDialer, DeadSessionIsReplacedWithBackoff) {
  asio::io_context io;
  auto far = std::make_shared<Far>();
  std::vector<int64_t> waits;
  MultiplexDialer::Options opt;
  opt.Wait = [&waits](Context::Ptr ctx, std::chrono::milliseconds d) -> asio::awaitable<bool> {
    return [](std::vector<int64_t>* w, Context::Ptr c, std::chrono::milliseconds ms) -> asio::awaitable<bool> {
      w->push_back(ms.count());
      co_await testing::SleepFor(std::chrono::milliseconds(1));
      co_return !c->Done();
    }(&waits, std::move(ctx), d);
  };
  auto d = *NewMultiplexDialer(BaseOf(far), opt);
  EXPECT_EQ(RunCo(io, DialAndRead(d, "1.1.1.1:1")), "1.1.1.1:1");
  EXPECT_EQ(far->dials.load(), 1);
  // The carrier dies and the server refuses the next seven connections.
  far->failNext = 7;
  far->carriers.back()->Close();
  auto replaced = [&] { return far->dials.load() == 9 && d->ClientForTest() && !d->ClientForTest()->IsClosed(); };
  EXPECT_TRUE(RunCo(io, testing::Eventually(replaced)));
  EXPECT_EQ(waits, (std::vector<int64_t>{250, 250, 500, 1000, 2000, 4000, 5000, 5000}));
  // A later outage starts the back-off at 250 ms again.
  waits.clear();
  far->failNext = 1;
  far->carriers.back()->Close();
  auto again = [&] { return far->dials.load() == 11 && d->ClientForTest() && !d->ClientForTest()->IsClosed(); };
  EXPECT_TRUE(RunCo(io, testing::Eventually(again)));
  EXPECT_EQ(waits, (std::vector<int64_t>{250, 250}));
  EXPECT_EQ(RunCo(io, DialAndRead(d, "2.2.2.2:2")), "2.2.2.2:2");
  d->Close();
  io.run_for(std::chrono::milliseconds(20));
}

TEST(SudokuMuxDialer, DialOnADeadSessionTriesOnceMore) {
  asio::io_context io;
  auto far = std::make_shared<Far>();
  MultiplexDialer::Options opt;
  opt.Wait = [](Context::Ptr, std::chrono::milliseconds) -> asio::awaitable<bool> {
    return []() -> asio::awaitable<bool> { co_return false; }();
  };
  auto d = *NewMultiplexDialer(BaseOf(far), opt);
  EXPECT_EQ(RunCo(io, DialAndRead(d, "1.1.1.1:1")), "1.1.1.1:1");
  // The session ends without the dialer noticing yet.
  auto client = d->ClientForTest();
  client->SessionForTest()->Close();
  EXPECT_EQ(RunCo(io, DialAndRead(d, "3.3.3.3:3")), "3.3.3.3:3");
  EXPECT_EQ(far->dials.load(), 2);
  d->Close();
  io.run_for(std::chrono::milliseconds(20));
}

// Where and whether the dialer went: its base dialer holds the only
// Token, so the Token dies with the dialer.
struct DropWatch {
  std::atomic<bool> gone{false};
  std::thread::id where;
};
struct Token {
  std::shared_ptr<DropWatch> w;
  ~Token() {
    w->where = std::this_thread::get_id();
    w->gone.store(true, std::memory_order_release);
  }
};

MultiplexBaseDialer WatchedBaseOf(const std::shared_ptr<Far>& far, const std::shared_ptr<DropWatch>& w) {
  auto t = std::make_shared<Token>();
  t->w = w;
  return [far, t](Context::Ptr ctx) { return DialFar(far, std::move(ctx)); };
}

// The carrier has died and every redial is refused, so the maintenance
// task sits in its back-off loop.
void KillCarrier(asio::io_context& io, const std::shared_ptr<Far>& far) {
  far->failNext = 1 << 20;
  far->carriers.back()->Close();
  EXPECT_TRUE(RunCo(io, testing::Eventually([&] { return far->dials.load() >= 3; })));
}

TEST(SudokuMuxDialer, CloseWhileTheRetryIsDueEndsTheTask) {
  asio::io_context io;
  auto far = std::make_shared<Far>();
  auto watch = std::make_shared<DropWatch>();
  std::atomic<int> waits{0};
  std::atomic<int> dueAt{1 << 30};
  std::atomic<bool> due{false};
  MultiplexDialer::Options opt;
  // From the dueAt-th wait on, the back-off holds until the dialer closes
  // and then reports its timer fired: the timer was due just as the close
  // came, and the completion won.
  opt.Wait = [&](Context::Ptr ctx, std::chrono::milliseconds) -> asio::awaitable<bool> {
    return [](std::atomic<int>* n, std::atomic<int>* at, std::atomic<bool>* isDue,
              Context::Ptr c) -> asio::awaitable<bool> {
      co_await testing::SleepFor(std::chrono::milliseconds(1));
      if (++*n < at->load()) co_return !c->Done();
      *isDue = true;
      while (!c->Done()) co_await testing::SleepFor(std::chrono::milliseconds(1));
      co_return true;
    }(&waits, &dueAt, &due, std::move(ctx));
  };
  auto d = *NewMultiplexDialer(WatchedBaseOf(far, watch), opt);
  EXPECT_EQ(RunCo(io, DialAndRead(d, "1.1.1.1:1")), "1.1.1.1:1");
  KillCarrier(io, far);
  dueAt = waits.load() + 2;
  EXPECT_TRUE(RunCo(io, testing::Eventually([&] { return due.load(); })));
  int dials = far->dials.load();
  RunCo(io, d->Shutdown());
  // By the time Shutdown returns the task has ended and dropped its
  // reference; it saw the close at its next step and dialed no more.
  EXPECT_EQ(d.use_count(), 1);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(far->dials.load(), dials);
  EXPECT_EQ(waits.load(), dueAt.load());
  EXPECT_FALSE(d->ClientForTest());
  auto r = RunCo(io, d->Dial(nullptr, "1.2.3.4:5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  // Shutdown again, or with no task ever started, returns at once.
  RunCo(io, d->Shutdown());
  auto idle = *NewMultiplexDialer(BaseOf(far));
  RunCo(io, idle->Shutdown());
  d.reset();
  EXPECT_TRUE(watch->gone.load());
}

TEST(SudokuMuxDialer, DroppedRightAfterCloseGoesOnTheTasksExecutor) {
  struct Case {
    const char* name;
    bool busy;  // the task is inside its back-off wait (else: waiting on a live session)
  };
  for (const Case& c : {Case{"backoff", true}, Case{"live session", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto far = std::make_shared<Far>();
    auto watch = std::make_shared<DropWatch>();
    MultiplexDialer::Options opt;
    opt.Wait = [](Context::Ptr ctx, std::chrono::milliseconds) -> asio::awaitable<bool> {
      return [](Context::Ptr cx) -> asio::awaitable<bool> {
        co_await testing::SleepFor(std::chrono::milliseconds(1));
        co_return !cx->Done();
      }(std::move(ctx));
    };
    auto d = *NewMultiplexDialer(WatchedBaseOf(far, watch), opt);
    EXPECT_EQ(RunCo(io, DialAndRead(d, "1.1.1.1:1")), "1.1.1.1:1");
    if (c.busy) KillCarrier(io, far);
    // The task's executor runs on another thread; it is held in a handler
    // while this thread closes and drops the dialer, so the task cannot
    // have ended before the drop.
    std::promise<void> release;
    std::promise<void> holding;
    asio::post(io, [&] {
      holding.set_value();
      release.get_future().wait();
    });
    io.restart();
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto runnerId = runner.get_id();
    holding.get_future().wait();
    d->Close();
    d.reset();
    EXPECT_FALSE(watch->gone.load());
    release.set_value();
    for (int i = 0; i < 10000 && !watch->gone.load(std::memory_order_acquire); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watch->gone.load(std::memory_order_acquire));
    guard.reset();
    asio::post(io, [&io] { io.stop(); });
    runner.join();
    EXPECT_EQ(watch->where, runnerId);
  }
}

asio::awaitable<std::vector<std::string>> AcceptTargets(std::shared_ptr<MultiplexServer> srv, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto in = co_await srv->AcceptTCP();
    if (in) {
      out.push_back(in->target);
    } else {
      out.push_back("error: " + in.error().Message());
    }
  }
  co_return out;
}

TEST(SudokuMuxServer, AcceptTCPDecodesTargets) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto client = *Session::NewClient(a);
  auto srv = *AcceptMultiplexServer(b);
  std::vector<uint8_t> empty{3, 0, 0, 0x50};
  std::vector<uint8_t> bad{2, 1, 2, 3, 4};
  std::vector<uint8_t> v4{1, 1, 2, 3, 4, 0, 53};
  for (auto* p : {&empty, &bad, &v4}) ASSERT_TRUE(RunCo(io, client->OpenStream(*p)));
  auto got = RunCo(io, AcceptTargets(srv, 3));
  EXPECT_EQ(got, (std::vector<std::string>{":80", "error: unknown address type: 2", "1.2.3.4:53"}));
  // One bad target does not end the session.
  EXPECT_FALSE(srv->IsClosed());
  EXPECT_EQ(AcceptMultiplexServer(nullptr).error().Message(), "nil conn");
  client->Close();
  srv->Close();
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace veltrane::sudoku::multiplex
