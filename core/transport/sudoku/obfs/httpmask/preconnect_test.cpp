#include "core/transport/sudoku/obfs/httpmask/preconnect.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;

// A connection that only knows whether it was closed.
class MarkConn final : public net::Conn {
 public:
  explicit MarkConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, NetErrc::eof}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  std::error_code Close() override {
    closed = true;
    return {};
  }
  net::Address LocalAddr() const override { return net::Address::TCP(netip::AddrPort{}); }
  net::Address RemoteAddr() const override { return net::Address::TCP(netip::AddrPort{}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  bool closed = false;

 private:
  asio::any_io_executor ex_;
};

// A clock moved by hand (waits register until their time has come).
class HandClock final : public TunnelClock {
 public:
  net::TimePoint Now() const override { return now_; }
  asio::awaitable<void> WaitUntil(std::shared_ptr<runtime::Waker> w, net::TimePoint t) override {
    if (t <= now_) co_return;
    waits_.push_back({t, w});
    auto e = co_await w->Wait();
    (void)e;
    std::erase_if(waits_, [&w](const auto& x) { return x.second == w; });
  }
  void Advance(std::chrono::milliseconds d) {
    now_ += d;
    for (const auto& x : waits_)
      if (x.first <= now_) x.second->Wake();
  }
  size_t Waits() const { return waits_.size(); }

 private:
  net::TimePoint now_ = net::TimePoint{} + std::chrono::hours(1);
  std::vector<std::pair<net::TimePoint, std::shared_ptr<runtime::Waker>>> waits_;
};

// Preparations that finish when the test says: each one waits for a gate
// of its own and then succeeds or fails.
struct Preparer {
  explicit Preparer(asio::io_context& i) : io(i) {}
  asio::io_context& io;
  int started = 0;
  std::vector<std::shared_ptr<MarkConn>> made;
  std::vector<std::pair<std::shared_ptr<runtime::Waker>, bool*>> gates;
  std::vector<std::unique_ptr<bool>> outcomes;

  PreparedConnPool::PrepareFunc Func() {
    return [this](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      started++;
      auto w = std::make_shared<runtime::Waker>(io.get_executor());
      outcomes.push_back(std::make_unique<bool>(true));
      bool* ok = outcomes.back().get();
      gates.emplace_back(w, ok);
      auto h = ctx->AfterFunc(io.get_executor(), [w] { w->Wake(); });
      auto e = co_await w->Wait();
      (void)e;
      h->Stop();
      if (ctx->Done()) co_return ctx->Err();
      if (!*ok) co_return Error::New("refused");
      auto c = std::make_shared<MarkConn>(io.get_executor());
      made.push_back(c);
      co_return net::ConnPtr(c);
    };
  }
  // Ends the i-th preparation.
  void Finish(size_t i, bool ok) {
    *gates[i].second = ok;
    gates[i].first->Wake();
  }
};

void Settle(asio::io_context& io) {
  io.restart();
  io.run_for(20ms);
}

struct PoolFixture {
  asio::io_context io;
  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  std::shared_ptr<PreconnectLimiter> limiter = std::make_shared<PreconnectLimiter>(64);
  std::shared_ptr<PreparedConnPool> pool = std::make_shared<PreparedConnPool>(limiter, clock);
  Preparer prep{io};
  int dones = 0;
  void Fill(int target) { pool->Fill(io.get_executor(), Context::Background(), target, prep.Func(), [this] { dones++; }); }
  Result<net::ConnPtr> Take() { return testing::RunCo(io, pool->Take(io.get_executor(), Context::Background())); }
};

// The target is a level: what is ready or pending counts towards it.
TEST(SudokuPreconnect, FillToALevel) {
  PoolFixture f;
  f.Fill(3);
  Settle(f.io);
  EXPECT_EQ(f.prep.started, 3);
  EXPECT_EQ(f.limiter->InUse(), 3u);
  for (size_t i = 0; i < 3; i++) f.prep.Finish(i, true);
  Settle(f.io);
  EXPECT_EQ(f.pool->Ready(), 3u);
  EXPECT_EQ(f.dones, 1);

  f.Fill(3);
  Settle(f.io);
  EXPECT_EQ(f.prep.started, 3);
  EXPECT_EQ(f.dones, 2);  // at once

  ASSERT_TRUE(*f.Take());
  f.Fill(3);
  Settle(f.io);
  EXPECT_EQ(f.prep.started, 4);  // 2 ready + 1 pending
  f.prep.Finish(3, true);
  Settle(f.io);
  EXPECT_EQ(f.dones, 3);
  EXPECT_EQ(f.limiter->InUse(), 3u);  // a taken connection no longer counts

  f.pool->Close();
  EXPECT_EQ(f.limiter->InUse(), 0u);
  for (const auto& c : f.prep.made) EXPECT_EQ(c->closed, c != f.prep.made[0]) << "only the taken one stays open";
  f.Fill(3);
  Settle(f.io);
  EXPECT_EQ(f.prep.started, 4);
  EXPECT_EQ(f.dones, 4);
}

TEST(SudokuPreconnect, TakeWaitsForPending) {
  PoolFixture f;
  auto none = f.Take();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "empty pool, nothing pending: nothing at once";

  f.Fill(2);
  Settle(f.io);
  auto fut = testing::StartCo(f.io, f.pool->Take(f.io.get_executor(), Context::Background()));
  Settle(f.io);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "waits while preparations run";
  f.prep.Finish(1, true);
  Settle(f.io);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  auto got = fut.get();
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(**got, f.prep.made[0]);

  // The last preparation fails: the waiter gets nothing, the slot is back.
  auto fut2 = testing::StartCo(f.io, f.pool->Take(f.io.get_executor(), Context::Background()));
  Settle(f.io);
  f.prep.Finish(0, false);
  Settle(f.io);
  ASSERT_EQ(fut2.wait_for(0s), std::future_status::ready);
  auto got2 = fut2.get();
  ASSERT_TRUE(got2 && *got2);
  EXPECT_FALSE(**got2);
  EXPECT_EQ(f.limiter->InUse(), 0u);

  // A waiter whose context ends gets its error.
  f.Fill(1);
  Settle(f.io);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut3 = testing::StartCo(f.io, f.pool->Take(f.io.get_executor(), ctx));
  Settle(f.io);
  cancel();
  Settle(f.io);
  ASSERT_EQ(fut3.wait_for(0s), std::future_status::ready);
  auto got3 = fut3.get();
  ASSERT_TRUE(got3);
  ASSERT_FALSE(*got3);
  EXPECT_TRUE(got3->error().Is(ErrCanceled));
  f.pool->Close();
  Settle(f.io);
}

// A prepared connection lives 4 s: then its own task closes it, and one
// taken after its time is skipped and closed.
TEST(SudokuPreconnect, Expiry) {
  PoolFixture f;
  f.Fill(2);
  Settle(f.io);
  f.prep.Finish(0, true);
  Settle(f.io);
  f.clock->Advance(2000ms);
  f.prep.Finish(1, true);
  Settle(f.io);
  ASSERT_EQ(f.pool->Ready(), 2u);
  f.clock->Advance(2000ms);  // the first one's 4 s are up
  Settle(f.io);
  EXPECT_EQ(f.pool->Ready(), 1u);
  EXPECT_TRUE(f.prep.made[0]->closed);
  EXPECT_EQ(f.limiter->InUse(), 1u);
  auto got = f.Take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(*got, f.prep.made[1]);
  EXPECT_FALSE(f.prep.made[1]->closed);
  Settle(f.io);
  EXPECT_EQ(f.clock->Waits(), 0u) << "the taken one's expiry task ended";
}

// With every slot in use, preparations end without dialling.
TEST(SudokuPreconnect, LimiterFull) {
  PoolFixture f;
  for (int i = 0; i < 64; i++) ASSERT_TRUE(f.limiter->TryAcquire());
  f.Fill(3);
  Settle(f.io);
  EXPECT_EQ(f.prep.started, 0);
  EXPECT_EQ(f.pool->Pending(), 0);
  EXPECT_EQ(f.dones, 1);
  auto got = f.Take();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  f.limiter->Release();
  f.Fill(3);
  Settle(f.io);
  EXPECT_EQ(f.prep.started, 1);
  for (int i = 0; i < 63; i++) f.limiter->Release();
  f.pool->Close();
  Settle(f.io);
}

// Closing with preparations under way: they close what they made, and
// every slot comes back.
TEST(SudokuPreconnect, CloseWhilePreparing) {
  PoolFixture f;
  f.Fill(2);
  Settle(f.io);
  f.pool->Close();
  f.prep.Finish(0, true);
  f.prep.Finish(1, true);
  Settle(f.io);
  ASSERT_EQ(f.prep.made.size(), 2u);
  for (const auto& c : f.prep.made) EXPECT_TRUE(c->closed);
  EXPECT_EQ(f.pool->Ready(), 0u);
  EXPECT_EQ(f.limiter->InUse(), 0u);
  EXPECT_EQ(f.dones, 1);
}

}  // namespace
}  // namespace veltrane::sudoku::httpmask
