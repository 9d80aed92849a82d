#include "core/common/net/deadline/pipe.h"

#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace veltrane::net::deadline {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct WriteOut {
  net::IoResult r;
  bool done = false;
};

asio::awaitable<void> WriteTask(std::shared_ptr<PipeConn> c, std::string data, std::shared_ptr<WriteOut> out) {
  out->r = co_await c->Write(Bytes(data));
  out->done = true;
}

asio::awaitable<std::vector<size_t>> ReadSizes(std::shared_ptr<PipeConn> c, size_t bufSize, size_t total) {
  std::vector<size_t> sizes;
  std::vector<uint8_t> b(bufSize);
  size_t got = 0;
  while (got < total) {
    auto r = co_await c->Read(b);
    if (r.ec) break;
    sizes.push_back(r.n);
    got += r.n;
  }
  co_return sizes;
}

TEST(HalfPipe, WriteIsTakenInReaderSizedPieces) {
  asio::io_context io;
  auto [a, b] = HalfPipe(io.get_executor());
  auto w = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(a, "0123456789", w), asio::detached);
  auto sizes = testing::RunCo(io, ReadSizes(b, 4, 10));
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  io.restart();
  io.poll();
  EXPECT_TRUE(w->done);
  EXPECT_EQ(w->r.n, 10u);
  EXPECT_FALSE(w->r.ec);
}

asio::awaitable<net::IoResult> ReadOnce(std::shared_ptr<PipeConn> c, size_t n) {
  std::vector<uint8_t> b(n);
  co_return co_await c->Read(b);
}

TEST(HalfPipe, CloseWriteEndsOneDirectionOnly) {
  asio::io_context io;
  auto [a, b] = HalfPipe(io.get_executor());
  EXPECT_FALSE(a->CloseWrite());
  auto r = testing::RunCo(io, ReadOnce(b, 8));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
  // The other direction still flows.
  auto w = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(b, "back", w), asio::detached);
  auto r2 = testing::RunCo(io, ReadOnce(a, 8));
  EXPECT_EQ(r2.n, 4u);
  EXPECT_FALSE(r2.ec);
  io.restart();
  io.poll();
  EXPECT_TRUE(w->done);
  auto w2 = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(a, "x", w2), asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(w2->done);
  EXPECT_EQ(w2->r.ec, make_error_code(NetErrc::closed_pipe));
}

TEST(HalfPipe, CloseReadStopsABlockedWriterWithItsCount) {
  asio::io_context io;
  auto [a, b] = HalfPipe(io.get_executor());
  auto w = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(a, std::string(100, 'x'), w), asio::detached);
  auto r = testing::RunCo(io, ReadOnce(b, 30));
  EXPECT_EQ(r.n, 30u);
  io.restart();
  io.poll();
  EXPECT_FALSE(w->done);
  b->CloseRead();
  io.restart();
  io.poll();
  ASSERT_TRUE(w->done);
  EXPECT_EQ(w->r.n, 30u);
  EXPECT_EQ(w->r.ec, make_error_code(NetErrc::closed_pipe));
  // b still writes, a still reads.
  auto w2 = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(b, "ok", w2), asio::detached);
  auto r2 = testing::RunCo(io, ReadOnce(a, 8));
  EXPECT_EQ(r2.n, 2u);
  auto r3 = testing::RunCo(io, ReadOnce(b, 8));
  EXPECT_EQ(r3.ec, make_error_code(NetErrc::closed_pipe));
}

TEST(HalfPipe, PastReadDeadlineFailsReadsOnly) {
  asio::io_context io;
  auto [a, b] = HalfPipe(io.get_executor());
  a->SetReadDeadline(net::Clock::now() - 1s);
  auto r = testing::RunCo(io, ReadOnce(a, 8));
  EXPECT_EQ(r.ec, make_error_code(NetErrc::timeout));
  auto w = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(a, "still", w), asio::detached);
  auto r2 = testing::RunCo(io, ReadOnce(b, 8));
  EXPECT_EQ(r2.n, 5u);
  a->SetReadDeadline(net::kNoDeadline);
  auto w2 = std::make_shared<WriteOut>();
  asio::co_spawn(io, WriteTask(b, "again", w2), asio::detached);
  auto r3 = testing::RunCo(io, ReadOnce(a, 8));
  EXPECT_EQ(r3.n, 5u);
  EXPECT_FALSE(r3.ec);
}

TEST(HalfPipe, ClosingTwiceSucceedsAndAddressesArePipe) {
  asio::io_context io;
  auto [a, b] = HalfPipe(io.get_executor());
  EXPECT_FALSE(a->CloseWrite());
  EXPECT_FALSE(a->CloseWrite());
  EXPECT_FALSE(a->CloseRead());
  EXPECT_FALSE(a->CloseRead());
  EXPECT_FALSE(a->Close());
  for (auto& c : {a, b}) {
    EXPECT_EQ(c->LocalAddr().Network(), "pipe");
    EXPECT_EQ(c->LocalAddr().String(), "pipe");
    EXPECT_EQ(c->RemoteAddr().String(), "pipe");
  }
}

// Two workers: the writer on one, the reader on the other.
TEST(HalfPipe, EndsOnDifferentExecutors) {
  asio::io_context io1, io2;
  auto [a, b] = HalfPipe(io1.get_executor());
  auto guard = asio::make_work_guard(io2);
  std::thread t([&io2] { io2.run(); });
  std::string big(200000, 'q');
  auto fut = testing::StartCo(io2, ReadSizes(b, 16384, big.size()));
  auto w = std::make_shared<WriteOut>();
  testing::RunCo(io1, WriteTask(a, big, w));
  auto sizes = fut.get();
  guard.reset();
  io2.stop();
  t.join();
  ASSERT_TRUE(sizes);
  size_t total = 0;
  for (auto n : *sizes) total += n;
  EXPECT_EQ(total, big.size());
  EXPECT_EQ(w->r.n, big.size());
}

}  // namespace
}  // namespace veltrane::net::deadline
