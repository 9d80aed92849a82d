#include "core/component/pool/pool.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::idlepool {
namespace {

using testing::RunCo;
using P = Pool<int>;

// Items are numbers; the factory makes 100, 101, ... and can fail.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  int next = 100;
  bool fail = false;
  std::vector<int> evicted;

  std::unique_ptr<P> Make(std::vector<P::Option> extra = {}) {
    std::vector<P::Option> o{P::WithEvict([this](int v) { evicted.push_back(v); }),
                             P::WithClock([this] { return now; })};
    o.insert(o.end(), extra.begin(), extra.end());
    return std::make_unique<P>([this](Context::Ptr) { return Factory(this); }, o);
  }
  static asio::awaitable<Result<int>> Factory(Fixture* f) {
    if (f->fail) co_return Error::New("dial failed");
    co_return f->next++;
  }
  void Advance(int ms) { now += std::chrono::milliseconds(ms); }
};

int Get(asio::io_context& io, P& p) {
  auto r = RunCo(io, p.Get());
  return r.ok() ? *r : -1;
}

TEST(IdlePool, AgeLimitKeepsAtTheLimitAndEvictsPastIt) {
  asio::io_context io;
  Fixture f;
  auto p = f.Make({P::WithAge(15000)});
  p->Put(1);
  f.Advance(15000);
  EXPECT_EQ(Get(io, *p), 1);
  p->Put(2);
  p->Put(3);
  f.Advance(15001);
  // Both are too old: evicted in turn, then the factory makes a new one.
  EXPECT_EQ(Get(io, *p), 100);
  EXPECT_EQ(f.evicted, (std::vector<int>{2, 3}));
}

TEST(IdlePool, FullQueueEvictsTheItemGivenAndOrderIsFirstInFirstOut) {
  asio::io_context io;
  Fixture f;
  auto p = f.Make({P::WithSize(2)});
  p->Put(1);
  p->Put(2);
  p->Put(3);
  EXPECT_EQ(f.evicted, (std::vector<int>{3}));
  EXPECT_EQ(Get(io, *p), 1);
  EXPECT_EQ(Get(io, *p), 2);
  EXPECT_EQ(Get(io, *p), 100);
}

TEST(IdlePool, FactoryErrorPassesAndTheEndEvictsWhatIsQueuedOnce) {
  asio::io_context io;
  Fixture f;
  {
    auto p = f.Make();
    f.fail = true;
    auto r = RunCo(io, p->Get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "dial failed");
    // Without an age limit nothing is too old; ten fit by default.
    for (int i = 0; i < 11; ++i) p->Put(i);
    EXPECT_EQ(f.evicted, (std::vector<int>{10}));
    f.Advance(1 << 30);
    EXPECT_EQ(Get(io, *p), 0);
    f.evicted.clear();
  }
  EXPECT_EQ(f.evicted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace veltrane::idlepool
