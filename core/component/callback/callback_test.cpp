#include "core/component/callback/callback.h"

#include "core/common/net/packet.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::callback {
namespace {

using testing::RunCo;

// A proxied stream over a plain connection, counting closes.
class ChainedConn : public constant::ConnectionBase<constant::Conn> {
 public:
  explicit ChainedConn(net::ConnPtr c) : c_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  std::error_code Close() override {
    closes++;
    return c_->Close();
  }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  net::Address RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  std::atomic<int> closes{0};

 private:
  net::ConnPtr c_;
};

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWrite) {
  asio::io_context io;
  auto [a, b] = testing::MakeTcpPair(io);
  auto inner = std::make_shared<ChainedConn>(a);
  std::vector<std::error_code> seen;
  auto c = NewFirstWriteCallBackConn(inner, [&](const std::error_code& ec) { seen.push_back(ec); });
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_EQ(c->Upstream(), inner);
  RunCo(io, [](constant::ConnPtr c) -> asio::awaitable<void> {
    co_await c->Write({});  // a zero-byte write still counts as the first
    const uint8_t x[] = {1};
    co_await c->Write(x);
  }(c));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(c->WriterReplaceable());
}

TEST(FirstWriteCallBackConn, FailedFirstWriteGoesToCallbackAndCaller) {
  asio::io_context io;
  auto [a, b] = testing::MakeTcpPair(io);
  auto inner = std::make_shared<ChainedConn>(a);
  a->Close();
  std::vector<std::error_code> seen;
  auto c = NewFirstWriteCallBackConn(inner, [&](const std::error_code& ec) { seen.push_back(ec); });
  auto r = RunCo<net::IoResult>(io, [](constant::ConnPtr c) -> asio::awaitable<net::IoResult> {
    const uint8_t x[] = {1, 2};
    auto first = co_await c->Write(x);
    co_await c->Write(x);
    co_return first;
  }(c));
  EXPECT_EQ(r.ec, NetErrc::closed);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], r.ec);
}

TEST(CloseCallbackConn, FunctionRunsOnceEveryCloseReachesInner) {
  asio::io_context io;
  auto [a, b] = testing::MakeTcpPair(io);
  auto inner = std::make_shared<ChainedConn>(a);
  int runs = 0;
  auto c = NewCloseCallbackConn(inner, [&] {
    runs++;
    EXPECT_EQ(inner->closes.load(), 0) << "the function runs before the inner close";
  });
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->Close(), NetErrc::closed) << "the second close returns the inner second close";
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes.load(), 2);
}

TEST(CloseCallbackConn, ConcurrentClosesWaitForTheFunction) {
  asio::io_context io;
  auto [a, b] = testing::MakeTcpPair(io);
  auto inner = std::make_shared<ChainedConn>(a);
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  auto c = NewCloseCallbackConn(inner, [&] {
    runs++;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finished = true;
  });
  std::vector<std::thread> ts;
  std::atomic<int> early{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      c->Close();
      if (!finished) early++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(inner->closes.load(), 4);
}

}  // namespace
}  // namespace veltrane::callback
