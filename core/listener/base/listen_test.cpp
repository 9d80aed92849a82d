// The accept loop backs off on errors that repeat (EMFILE and the like)
// instead of spinning, and ends once the listener is marked closed.
#include "core/listener/base/listen.h"

#include "core/testing/async.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace veltrane::listener {
namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

// Every accept fails at once, as with no file descriptors left.
class FailingListener final : public net::Listener {
 public:
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    ++calls;
    co_return Error(std::make_error_code(std::errc::too_many_files_open));
  }
  std::error_code Close() override { return {}; }
  net::Address Addr() const override { return {}; }
  std::atomic<int> calls{0};
};

TEST(AcceptLoop, BacksOffOnRepeatedErrors) {
  asio::io_context io;
  auto l = std::make_shared<FailingListener>();
  auto closed = NewClosedFlag();
  StartAcceptLoop(io.get_executor(), l, closed, [](net::ConnPtr) {}, "test");
  io.run_for(600ms);
  // 5, 10, 20, ... ms between attempts: about seven in 600 ms; a loop
  // without the back-off makes many thousands.
  EXPECT_GE(l->calls.load(), 2);
  EXPECT_LT(l->calls.load(), 40);
  closed->store(true);
  const int before = l->calls.load();
  io.restart();
  io.run_for(1500ms);
  EXPECT_LE(l->calls.load(), before + 1);
}

TEST(RetryBackoff, DoublesUpToOneSecond) {
  RetryBackoff b;
  asio::io_context io;
  std::vector<int64_t> seen;
  for (int i = 0; i < 10; ++i) {
    seen.push_back(b.Next().count());
    // Only the schedule is checked here; Wait's timer is tested above.
    auto next = std::min(b.Next() * 2, RetryBackoff::kMax);
    vt::RunCo(io, b.Wait());
    EXPECT_EQ(b.Next(), next);
    if (b.Next() == RetryBackoff::kMax) break;
  }
  EXPECT_EQ(seen.front(), 5);
  EXPECT_EQ(b.Next(), RetryBackoff::kMax);
  b.Reset();
  EXPECT_EQ(b.Next(), RetryBackoff::kFirst);
}

TEST(AuthStores, GlobalAndEmpty) {
  auto users = auth::NewAuthenticator({{"u", "p"}});
  auto s = NewAuthStore();
  EXPECT_FALSE(s->Authenticator());
  s->SetAuthenticator(users);
  EXPECT_EQ(s->Authenticator(), users);
  s->SetAuthenticator(nullptr);
  EXPECT_FALSE(s->Authenticator());
  EmptyAuthStore()->SetAuthenticator(users);
  EXPECT_FALSE(EmptyAuthStore()->Authenticator());
  EXPECT_NE(GlobalAuthStore(), EmptyAuthStore());
}

}  // namespace
}  // namespace veltrane::listener
