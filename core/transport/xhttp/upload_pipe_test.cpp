#include "core/transport/xhttp/upload_pipe.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <thread>

namespace veltrane::transport::xhttp {
namespace {

using testing::RunCo;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 131 + i / 7);
  return b;
}

// Writes in pieces of step; then closes the writer.
asio::awaitable<void> WriteAll(net::ConnPtr w, std::vector<uint8_t> data, size_t step) {
  for (size_t at = 0; at < data.size(); at += step) {
    auto r = co_await w->Write(std::span(data).subspan(at, std::min(step, data.size() - at)));
    EXPECT_FALSE(r.ec);
    if (r.ec) co_return;
  }
  w->Close();
}

// Reads to EOF by Read (chunk > 0) or by ReadBuffer with an empty buffer.
asio::awaitable<std::vector<uint8_t>> ReadAll(net::ConnPtr r, size_t chunk) {
  std::vector<uint8_t> out;
  for (;;) {
    if (chunk) {
      std::vector<uint8_t> b(chunk);
      auto got = co_await r->Read(b);
      out.insert(out.end(), b.begin(), b.begin() + static_cast<long>(got.n));
      if (got.ec) {
        EXPECT_EQ(got.ec, make_error_code(NetErrc::eof));
        co_return out;
      }
    } else {
      buf::Buffer b;
      auto ec = co_await r->ReadBuffer(b);
      out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
      if (ec) {
        EXPECT_EQ(ec, make_error_code(NetErrc::eof));
        co_return out;
      }
    }
  }
}

// Bytes arrive in order and whole, past the queue's limit (so writers
// wait for the reader), by either read, with the writer's close after
// them.
TEST(UploadPipe, CarriesEveryByteInOrderThenEOF) {
  struct Case {
    size_t total, write, read;  // read 0: ReadBuffer
  } cases[] = {
      {3 * kUploadQueue + 12345, 32 << 10, 64 << 10},
      {3 * kUploadQueue + 12345, 1000, 0},
      {2 * kUploadQueue, kUploadQueue + 1, 7},
      {5, 5, 0},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [r, w] = UploadPipe(io.get_executor());
    const auto want = Pattern(c.total);
    asio::co_spawn(io, WriteAll(w, want, c.write), asio::detached);
    auto got = RunCo(io, ReadAll(r, c.read));
    EXPECT_TRUE(got == want) << c.total << " bytes in writes of " << c.write << ": " << got.size() << " read";
  }
}

// The writer runs on another thread than the reader.
TEST(UploadPipe, WriterOnAnotherThread) {
  asio::io_context io, other;
  auto guard = asio::make_work_guard(other);
  std::thread t([&] { other.run(); });
  auto [r, w] = UploadPipe(io.get_executor());
  const auto want = Pattern(4 * kUploadQueue + 99);
  asio::co_spawn(other, WriteAll(w, want, 16 << 10), asio::detached);
  auto got = RunCo(io, ReadAll(r, 0));
  guard.reset();
  t.join();
  EXPECT_TRUE(got == want) << got.size();
}

// The reader's close fails a writer waiting for room and every later
// write; a cancelled waiting writer returns what it queued.
TEST(UploadPipe, ReaderCloseAndCancelEndAWaitingWriter) {
  for (const bool cancel : {false, true}) {
    asio::io_context io;
    auto [r, w] = UploadPipe(io.get_executor());
    const auto data = Pattern(kUploadQueue + 100);
    std::optional<net::IoResult> res;
    asio::cancellation_signal sig;
    asio::co_spawn(io, w->Write(data),
                   asio::bind_cancellation_slot(sig.slot(), [&res](std::exception_ptr, net::IoResult x) { res = x; }));
    io.poll();
    EXPECT_FALSE(res.has_value()) << "returned with no room for its last bytes";
    if (cancel) {
      sig.emit(asio::cancellation_type::terminal);
    } else {
      r->Close();
    }
    io.restart();
    io.poll();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->n, kUploadQueue);
    EXPECT_EQ(res->ec,
              cancel ? std::make_error_code(std::errc::operation_canceled) : make_error_code(NetErrc::closed_pipe));
    if (cancel) continue;
    auto again = RunCo(io, w->Write(std::span(data).first(1)));
    EXPECT_EQ(again.ec, make_error_code(NetErrc::closed_pipe));
    std::vector<uint8_t> b(8);
    auto rd = RunCo(io, r->Read(b));
    EXPECT_EQ(rd.ec, make_error_code(NetErrc::closed));
  }
}

}  // namespace
}  // namespace veltrane::transport::xhttp
