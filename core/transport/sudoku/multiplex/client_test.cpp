#include "core/transport/sudoku/multiplex/client.h"

#include "core/common/net/adapters.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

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
