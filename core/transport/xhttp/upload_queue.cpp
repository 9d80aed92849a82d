#include "core/transport/xhttp/upload_queue.h"

#include "core/common/http2/http2.h"
#include "core/common/runtime/runtime.h"

#include <cstring>

namespace veltrane::transport::xhttp {

const Error ErrReaderExists = Error::New("uploadQueue.reader already exists");
const Error ErrQueueTooLarge = Error::New("packet queue is too large");

UploadQueue::UploadQueue(asio::any_io_executor ex, int64_t maxPackets)
    : ex_(std::move(ex)), maxPackets_(static_cast<size_t>(std::max<int64_t>(maxPackets, 0))) {}

asio::awaitable<Error> UploadQueue::Push(Packet p) {
  if (auto ec = co_await mu_.Lock()) co_return Error(ec);
  runtime::AsyncLockGuard guard(mu_);
  if (closed_.load()) co_return Error(NetErrc::closed_pipe);
  {
    std::lock_guard lk(readerMu_);
    if (reader_) co_return ErrReaderExists;
    if (p.Reader) {
      reader_ = std::move(p.Reader);
      pushed_.NotifyAll();
      co_return Error{};
    }
  }
  if (p.Seq < nextSeq_) co_return Error{};
  for (;;) {
    if (closed_.load()) co_return Error(NetErrc::closed_pipe);
    if (packets_.size() <= maxPackets_) {
      packets_[p.Seq] = std::move(p.Payload);
      pushed_.NotifyAll();
      co_return Error{};
    }
    if (auto ec = co_await popped_.Wait(mu_)) {
      guard.Release();
      co_return Error(ec);
    }
  }
}

asio::awaitable<net::IoResult> UploadQueue::Read(std::span<uint8_t> b) {
  if (auto ec = co_await mu_.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard guard(mu_);
  while (bufOff_ == buf_.size()) {
    if (auto it = packets_.find(nextSeq_); it != packets_.end()) {
      buf_ = std::move(it->second);
      bufOff_ = 0;
      packets_.erase(it);
      nextSeq_++;
      popped_.NotifyAll();
      continue;
    }
    std::shared_ptr<ReadCloser> reader;
    {
      std::lock_guard lk(readerMu_);
      reader = reader_;
    }
    if (reader) {
      // The stream is read without the lock, so a read that waits for the
      // client never holds up a push or a close.
      guard.Release();
      mu_.Unlock();
      co_return co_await reader->Read(b);
    }
    if (closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    if (packets_.size() > maxPackets_) co_return net::IoResult{0, http2::ErrorCode(ErrQueueTooLarge)};
    if (auto ec = co_await pushed_.Wait(mu_)) {
      guard.Release();
      co_return net::IoResult{0, ec};
    }
  }
  const size_t n = std::min(b.size(), buf_.size() - bufOff_);
  std::memcpy(b.data(), buf_.data() + bufOff_, n);
  bufOff_ += n;
  if (bufOff_ == buf_.size()) {
    buf_.clear();
    bufOff_ = 0;
  }
  co_return net::IoResult{n, {}};
}

namespace {

// Wakes every waiter of a closed queue under its lock, so none misses it
// between its test of the flag and its wait.
asio::awaitable<void> WakeAll(std::shared_ptr<UploadQueue> q, runtime::AsyncMutex& mu, runtime::AsyncCondition& a,
                              runtime::AsyncCondition& b) {
  co_await mu.Lock();
  a.NotifyAll();
  b.NotifyAll();
  mu.Unlock();
}

}  // namespace

std::error_code UploadQueue::Close() {
  std::shared_ptr<ReadCloser> reader;
  {
    std::lock_guard lk(readerMu_);
    reader = reader_;
  }
  std::error_code ec;
  if (reader) ec = reader->Close();
  if (!closed_.exchange(true)) runtime::Spawn(ex_, WakeAll(shared_from_this(), mu_, pushed_, popped_), "xhttp queue close");
  return ec;
}

}  // namespace veltrane::transport::xhttp
