// The pieces of the throughput benches that move bytes over connections:
// the writer and readers of a flow (their io threads are harness.h's Loop).
#pragma once

#include "bench/support/harness.h"
#include "core/common/buf/buf.h"
#include "core/common/net/conn.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <latch>
#include <span>
#include <thread>
#include <vector>

namespace veltrane::bench {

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
