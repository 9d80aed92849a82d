#include "core/transport/xhttp/upload_pipe.h"

#include "core/common/runtime/sync.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace veltrane::transport::xhttp {

namespace {

struct Core {
  std::mutex mu;
  std::deque<buf::Buffer> q;
  size_t queued = 0;
  bool write_done = false;  // the writer closed: EOF once the queue is taken
  bool read_done = false;   // the reader closed: writes fail
  std::shared_ptr<runtime::Waker> reader, writer;

  // Under mu: wakes the one waiting there (a Waker keeps a wake that comes
  // before its wait, so the waiter may register before it waits).
  static void Wake(std::shared_ptr<runtime::Waker>& w) {
    if (w) std::exchange(w, nullptr)->Wake();
  }
};

class End : public net::Conn {
 public:
  End(std::shared_ptr<Core> core, asio::any_io_executor ex) : core_(std::move(core)), ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  net::Address LocalAddr() const override { return net::Address::Custom("pipe", "pipe", {}); }
  net::Address RemoteAddr() const override { return net::Address::Custom("pipe", "pipe", {}); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 protected:
  std::shared_ptr<Core> core_;
  asio::any_io_executor ex_;
};

class Reader final : public End {
 public:
  using End::End;
  ~Reader() override { Close(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return net::IoResult{};
    const asio::any_io_executor cur = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        auto& c = *core_;
        std::lock_guard lk(c.mu);
        if (c.read_done) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
        if (!c.q.empty()) {
          size_t n = 0;
          while (n < b.size() && !c.q.empty()) {
            auto& f = c.q.front();
            const size_t k = std::min(b.size() - n, f.Len());
            std::memcpy(b.data() + n, f.Bytes().data(), k);
            f.Advance(k);
            n += k;
            if (f.IsEmpty()) c.q.pop_front();
          }
          Took(n);
          co_return net::IoResult{n, {}};
        }
        if (c.write_done) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
        w = c.reader = std::make_shared<runtime::Waker>(cur);
      }
      if (auto ec = co_await w->Wait()) {
        Forget(w);
        co_return net::IoResult{0, ec};
      }
    }
  }

  // Given an empty buffer, the queue's front buffer takes its place.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
    const asio::any_io_executor cur = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<runtime::Waker> w;
      {
        auto& c = *core_;
        std::lock_guard lk(c.mu);
        if (c.read_done) co_return make_error_code(NetErrc::closed);
        if (!c.q.empty()) {
          b = std::move(c.q.front());
          c.q.pop_front();
          Took(b.Len());
          co_return std::error_code{};
        }
        if (c.write_done) co_return make_error_code(NetErrc::eof);
        w = c.reader = std::make_shared<runtime::Waker>(cur);
      }
      if (auto ec = co_await w->Wait()) {
        Forget(w);
        co_return ec;
      }
    }
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
  }

  std::error_code Close() override {
    auto& c = *core_;
    std::lock_guard lk(c.mu);
    c.read_done = true;
    c.q.clear();
    c.queued = 0;
    Core::Wake(c.writer);
    Core::Wake(c.reader);
    return {};
  }

 private:
  // Under mu: n bytes left the queue; a writer waiting for room goes on.
  void Took(size_t n) {
    core_->queued -= n;
    if (core_->queued < kUploadQueue) Core::Wake(core_->writer);
  }
  void Forget(const std::shared_ptr<runtime::Waker>& w) {
    std::lock_guard lk(core_->mu);
    if (core_->reader == w) core_->reader.reset();
  }
};

class Writer final : public End {
 public:
  using End::End;
  ~Writer() override { Close(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override {
    co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    const asio::any_io_executor cur = co_await asio::this_coro::executor;
    size_t done = 0;
    while (done < b.size()) {
      std::shared_ptr<runtime::Waker> w;
      {
        auto& c = *core_;
        std::lock_guard lk(c.mu);
        if (c.read_done || c.write_done) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
        // Filled up to the limit, the last buffer first.
        while (done < b.size() && c.queued < kUploadQueue) {
          if (c.q.empty() || c.q.back().IsFull()) c.q.push_back(buf::Buffer::NewSize(buf::StreamBufferSize));
          const size_t k = c.q.back().Write(b.subspan(done, std::min(b.size() - done, kUploadQueue - c.queued)));
          c.queued += k;
          done += k;
        }
        Core::Wake(c.reader);
        if (done == b.size()) break;
        w = c.writer = std::make_shared<runtime::Waker>(cur);
      }
      if (auto ec = co_await w->Wait()) {
        std::lock_guard lk(core_->mu);
        if (core_->writer == w) core_->writer.reset();
        co_return net::IoResult{done, ec};
      }
    }
    co_return net::IoResult{done, {}};
  }

  std::error_code Close() override {
    auto& c = *core_;
    std::lock_guard lk(c.mu);
    c.write_done = true;
    Core::Wake(c.reader);
    Core::Wake(c.writer);
    return {};
  }
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> UploadPipe(const asio::any_io_executor& ex) {
  auto core = std::make_shared<Core>();
  return {std::make_shared<Reader>(core, ex), std::make_shared<Writer>(core, ex)};
}

}  // namespace veltrane::transport::xhttp
