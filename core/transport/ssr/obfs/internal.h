// What the plug-ins of this directory share.
#pragma once

#include "core/transport/ssr/obfs/obfs.h"

#include "core/common/pool/pool.h"
#include "core/common/runtime/asio.h"

#include <boost/asio/steady_timer.hpp>

#include <deque>

namespace veltrane::transport::ssr::obfs {

// A lock that coroutines of one connection wait for without blocking the
// thread; the connection's tasks run on its executor, one at a time.
class AsyncLock {
 public:
  // False when the wait was cancelled.
  asio::awaitable<bool> Lock();
  void Unlock();

 private:
  bool held_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

inline std::error_code Aborted() { return make_error_code(asio::error::operation_aborted); }

// Holds the lock until the scope ends.
class LockGuard {
 public:
  explicit LockGuard(AsyncLock& l) : l_(&l) {}
  ~LockGuard() { l_->Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  AsyncLock* l_;
};

// A pooled block of the size-class pool for one read.
struct ReadBlock {
  pool::Slice s;
  explicit ReadBlock(size_t n) : s(pool::Get(int64_t(n))) {}
  ~ReadBlock() { (void)pool::Put(s); }
  std::span<uint8_t> Span() const { return {s.data, s.len}; }
};

// A pooled growable buffer, handed back when the scope ends.
struct PooledBuffer {
  std::unique_ptr<pool::ByteBuffer> b = pool::GetBuffer();
  ~PooledBuffer() { pool::PutBuffer(std::move(b)); }
};

// Copies what fits of pending into p and drops it from pending.
size_t TakePending(std::vector<uint8_t>& pending, size_t& offset, std::span<uint8_t> p);

// A choice among the pieces of text split at every ','.
std::string ChooseHost(const tools::Sources& src, std::string_view list);

ObfsPtr NewHTTPSimple(BasePtr base);
ObfsPtr NewHTTPPost(BasePtr base);
ObfsPtr NewRandomHead(BasePtr base);
ObfsPtr NewTLS12Ticket(BasePtr base);

}  // namespace veltrane::transport::ssr::obfs
