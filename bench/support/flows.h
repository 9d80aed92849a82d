// The pieces of the throughput benches that move bytes over connections:
// an io thread, and the writer and readers of a flow.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/net/conn.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <latch>
#include <span>
#include <thread>
#include <vector>

namespace veltrane::bench {

// One io_context run by a thread of its own.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread t{[this] { io.run(); }};
  // CPU seconds the thread has used so far (user and system).
  double CpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  ~Loop() {
    guard.reset();
    io.stop();
    t.join();
  }
};

// Writes n bytes in writes of chunk bytes.
inline asio::awaitable<void> WriteN(net::ConnPtr c, size_t n, std::latch* done, size_t chunk) {
  std::vector<uint8_t> b(chunk, 'm');
  while (n > 0) {
    size_t k = std::min(n, b.size());
    auto r = co_await c->Write(std::span(b).first(k));
    if (r.ec) break;
    n -= k;
  }
  done->count_down();
}

// Reads n bytes into a buffer of its own; notes when the last came in
// *end when given.
inline asio::awaitable<void> ReadN(net::ConnPtr c, size_t n, std::latch* done,
                                   std::chrono::steady_clock::time_point* end = nullptr) {
  std::vector<uint8_t> b(64 << 10);
  while (n > 0) {
    auto r = co_await c->Read(std::span(b).first(std::min(n, b.size())));
    if (r.ec) break;
    n -= r.n;
  }
  if (end) *end = std::chrono::steady_clock::now();
  done->count_down();
}

// Reads as the engine's relay (net::Copy) does: into a pooled buffer, or
// the piece a connection lends in its place.
inline asio::awaitable<void> RelayReadN(net::ConnPtr c, size_t n, std::latch* done) {
  buf::Buffer b;
  while (n > 0) {
    if (!b.Cap()) b = buf::Buffer::NewSize(buf::StreamBufferSize);
    b.Reset();
    auto ec = co_await c->ReadBuffer(b);
    n -= std::min(n, b.Len());
    if (ec) break;
    if (!b.IsManaged()) b.Release();
  }
  done->count_down();
}

}  // namespace veltrane::bench
