// The pool's choice of client on clients whose load the test sets: the
// least loaded (the newest among equals), the retry on a full client, the
// idle sweep on a fake clock, and TCP and UDP kept apart.
#include "core/transport/tuic/pool.h"

#include "core/common/net/test_conns.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tuic {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

struct FakeClient final : common::Client {
  int64_t open = 0;
  int64_t max = 100;
  int requests = 0;
  bool closed = false;
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, socks5::AddrView) override {
    requests++;
    if (open + 1 >= max) co_return common::ErrTooManyOpenStreams;
    open++;
    co_return net::ConnPtr(std::make_shared<net::testconn::ManualConn>(co_await asio::this_coro::executor));
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr) override {
    requests++;
    co_return Error::New("no udp here");
  }
  void Close() override { closed = true; }
  int64_t OpenStreams() const override { return open; }
};

struct Fixture {
  asio::io_context io;
  PoolClient::Clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::shared_ptr<FakeClient>> made;
  int64_t nextMax = 100;
  PoolClientPtr pool = PoolClient::New(
      [this](bool) {
        auto c = std::make_shared<FakeClient>();
        c->max = nextMax;
        made.push_back(c);
        return c;
      },
      [this] { return now; });

  Result<net::ConnPtr> Dial() {
    Result<net::ConnPtr> out = Error::New("not run");
    RunCo(io, [&]() -> asio::awaitable<void> {
      out = co_await pool->DialContext(Context::Background(), *socks5::AddrFromName("example.com", 80));
    }());
    return out;
  }
};

TEST(TuicPool, TheLeastLoadedClientIsChosenAndTheNewestAmongEquals) {
  Fixture f;
  ASSERT_TRUE(f.Dial().ok());  // the first request makes the first client
  ASSERT_EQ(f.made.size(), 1u);
  f.made[0]->max = 2;  // full after its first stream
  ASSERT_TRUE(f.Dial().ok());  // the retry makes a second client, in front
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.pool->Clients(false).front(), f.made[1]);
  EXPECT_EQ(f.made[0]->requests, 2);
  EXPECT_EQ(f.made[1]->requests, 1);

  // 1 and 1: the front one (the newest) wins; then 3 and 1: the other.
  f.made[0]->max = 100;
  ASSERT_TRUE(f.Dial().ok());
  EXPECT_EQ(f.made[1]->requests, 2);
  f.made[1]->open = 3;
  ASSERT_TRUE(f.Dial().ok());
  EXPECT_EQ(f.made[0]->requests, 3);
  EXPECT_EQ(f.made.size(), 2u);
}

TEST(TuicPool, ARetryThatIsFullAgainReturnsItsError) {
  Fixture f;
  f.nextMax = 1;  // every client refuses
  auto c = f.Dial();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrTooManyOpenStreams));
  EXPECT_EQ(f.made.size(), 2u);  // one retry, no more
}

// Sets the loads, then makes one request; the fake counts it as one more
// stream of the client it reached.
void DialWith(Fixture& f, int64_t older, int64_t newer) {
  f.made[0]->open = older;
  f.made[1]->open = newer;
  ASSERT_TRUE(f.Dial().ok());
}

TEST(TuicPool, IdleClientsAreClosedAfterThirtyMinutes) {
  Fixture f;
  ASSERT_TRUE(f.Dial().ok());
  f.made[0]->max = 2;
  ASSERT_TRUE(f.Dial().ok());  // a second client in front; both visited now
  f.made[0]->max = 100;
  auto older = f.made[0], newer = f.made[1];

  // Equal loads: the front (newer) is chosen, the other idles.
  f.now += 29min;
  DialWith(f, 0, 0);
  EXPECT_FALSE(older->closed);  // idle 29 minutes: kept
  // A client with open streams is never swept, however long it idles.
  f.now += 2min;
  DialWith(f, 1, 0);
  EXPECT_FALSE(older->closed);
  f.now += 2min;  // 33 minutes since the older one was visited
  DialWith(f, 0, 0);
  EXPECT_TRUE(older->closed);
  EXPECT_FALSE(newer->closed);
  EXPECT_EQ(f.pool->Clients(false), std::vector<common::ClientPtr>{newer});

  // The only client is chosen, never swept, however long it idled.
  f.now += 5h;
  newer->open = 0;
  ASSERT_TRUE(f.Dial().ok());
  EXPECT_FALSE(newer->closed);
  EXPECT_EQ(f.made.size(), 2u);
}

TEST(TuicPool, TcpAndUdpNeverShareAClient) {
  Fixture f;
  ASSERT_TRUE(f.Dial().ok());
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto pc = co_await f.pool->ListenPacket(Context::Background());
    EXPECT_FALSE(pc.ok());
    if (!pc.ok()) {
      EXPECT_EQ(pc.error().Message(), "no udp here");  // returned unchanged, no retry
    }
  }());
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.pool->Clients(true), std::vector<common::ClientPtr>{f.made[1]});
  EXPECT_EQ(f.pool->Clients(false), std::vector<common::ClientPtr>{f.made[0]});
}

}  // namespace
}  // namespace veltrane::transport::tuic
