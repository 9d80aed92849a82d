#include "core/transport/xhttp/upload_queue.h"

#include "core/common/http2/http2.h"
#include "core/common/net/deadline/pipe.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

namespace veltrane::transport::xhttp {
namespace {

using testing::RunCo;

void Poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

Packet P(uint64_t seq, std::string s) {
  Packet p;
  p.Seq = seq;
  p.Payload.assign(s.begin(), s.end());
  return p;
}

asio::awaitable<std::string> ReadN(std::shared_ptr<UploadQueue> q, size_t n, size_t chunk) {
  std::string out;
  std::vector<uint8_t> b(chunk);
  while (out.size() < n) {
    auto r = co_await q->Read(b);
    if (r.ec) break;
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
  }
  co_return out;
}

asio::awaitable<Error> Push(std::shared_ptr<UploadQueue> q, Packet p) { co_return co_await q->Push(std::move(p)); }

TEST(UploadQueue, DeliversInOrderAcrossSmallReads) {
  asio::io_context io;
  auto q = std::make_shared<UploadQueue>(io.get_executor(), 30);
  EXPECT_FALSE(RunCo(io, Push(q, P(2, "ccc"))));
  EXPECT_FALSE(RunCo(io, Push(q, P(0, "aaaaa"))));
  EXPECT_FALSE(RunCo(io, Push(q, P(1, ""))));  // an empty packet only moves the number on
  // Pushed twice before it is read: the later one counts.
  EXPECT_FALSE(RunCo(io, Push(q, P(3, "old"))));
  EXPECT_FALSE(RunCo(io, Push(q, P(3, "dd"))));
  EXPECT_EQ(RunCo(io, ReadN(q, 5, 1)), "aaaaa");
  EXPECT_EQ(RunCo(io, ReadN(q, 5, 64)), "cccdd");
  // A number already passed is dropped, not stored against the limit.
  EXPECT_FALSE(RunCo(io, Push(q, P(0, "late"))));
  EXPECT_FALSE(RunCo(io, Push(q, P(4, "e"))));
  EXPECT_EQ(RunCo(io, ReadN(q, 1, 64)), "e");
}

TEST(UploadQueue, LimitMissingPacketAndWaitingPusher) {
  asio::io_context io;
  auto q = std::make_shared<UploadQueue>(io.get_executor(), 30);
  for (uint64_t i = 1; i <= 31; i++) ASSERT_FALSE(RunCo(io, Push(q, P(i, "x"))));
  // The 32nd push waits for room.
  std::optional<Error> pushed;
  asio::co_spawn(io, Push(q, P(32, "y")), [&](std::exception_ptr, Error e) { pushed = e; });
  Poll(io);
  EXPECT_FALSE(pushed);
  auto read = [](std::shared_ptr<UploadQueue> q) -> asio::awaitable<std::error_code> {
    uint8_t b[8];
    auto r = co_await q->Read(b);
    co_return r.ec;
  };
  EXPECT_EQ(RunCo(io, read(q)), http2::ErrorCode(ErrQueueTooLarge));
  EXPECT_EQ(http2::ErrorCode(ErrQueueTooLarge).message(), "packet queue is too large");
  // Closing wakes the waiting pusher with the closed-pipe error.
  q->Close();
  Poll(io);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->Message(), "io: read/write on closed pipe");
  EXPECT_EQ(RunCo(io, Push(q, P(40, "z"))).Message(), "io: read/write on closed pipe");
}

TEST(UploadQueue, CloseEndsAWaitingRead) {
  asio::io_context io;
  auto q = std::make_shared<UploadQueue>(io.get_executor(), 30);
  std::optional<std::error_code> got;
  auto read = [](std::shared_ptr<UploadQueue> q) -> asio::awaitable<std::error_code> {
    uint8_t b[8];
    auto r = co_await q->Read(b);
    co_return r.ec;
  };
  asio::co_spawn(io, read(q), [&](std::exception_ptr, std::error_code ec) { got = ec; });
  Poll(io);
  EXPECT_FALSE(got);
  q->Close();
  Poll(io);
  ASSERT_TRUE(got);
  EXPECT_TRUE(IsEOFCode(*got));
}

TEST(UploadQueue, StreamUpload) {
  asio::io_context io;
  auto q = std::make_shared<UploadQueue>(io.get_executor(), 30);
  auto [client, server] = net::deadline::Pipe(io.get_executor());
  Packet p;
  p.Reader = ConnReader(server);
  EXPECT_FALSE(RunCo(io, Push(q, std::move(p))));
  Packet again;
  again.Reader = ConnReader(server);
  EXPECT_EQ(RunCo(io, Push(q, std::move(again))).Message(), "uploadQueue.reader already exists");
  EXPECT_EQ(RunCo(io, Push(q, P(0, "a"))).Message(), "uploadQueue.reader already exists");
  auto write = [](net::ConnPtr c) -> asio::awaitable<void> {
    std::string s = "hello";
    co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    c->Close();
  };
  asio::co_spawn(io, write(client), asio::detached);
  EXPECT_EQ(RunCo(io, ReadN(q, 100, 64)), "hello");
  // The client ended its request: the reader sees the end.
  auto read = [](std::shared_ptr<UploadQueue> q) -> asio::awaitable<std::error_code> {
    uint8_t b[8];
    auto r = co_await q->Read(b);
    co_return r.ec;
  };
  EXPECT_TRUE(IsEOFCode(RunCo(io, read(q))));
}

}  // namespace
}  // namespace veltrane::transport::xhttp
