// Reuse of Snell streams: a request made with command 5 ends with an end
// marker each way, and the stream, still keyed, can carry the next one.
// Idle streams are kept per worker (a stream stays on the worker that
// dialled it), at most 10 each and none older than 15 s.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/component/pool/pool.h"
#include "core/transport/snell/snell.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::transport::snell {

inline constexpr size_t kPoolSize = 10;
inline constexpr int64_t kPoolMaxAgeMs = 15000;

class PoolConn;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Dial = std::function<asio::awaitable<Result<SnellPtr>>(Context::Ptr)>;
  // clock: tests give their own.
  static std::shared_ptr<Pool> New(Dial dial, idlepool::Clock clock = {});
  ~Pool();
  // An idle stream of the calling worker, else a new one from the dial
  // (its error as it is).
  asio::awaitable<Result<std::shared_ptr<PoolConn>>> GetContext(Context::Ptr ctx);
  asio::awaitable<Result<std::shared_ptr<PoolConn>>> Get() { return GetContext(Context::Background()); }
  // Takes a finished stream back (closed when its worker has 10 idle).
  void Put(SnellPtr s);

 private:
  using Idle = idlepool::Pool<SnellPtr>;
  Pool(Dial dial, idlepool::Clock clock) : dial_(std::move(dial)), clock_(std::move(clock)) {}
  Idle& idleOf(const asio::any_io_executor& ex);
  Dial dial_;
  idlepool::Clock clock_;
  std::mutex mu_;
  std::vector<std::pair<asio::any_io_executor, std::unique_ptr<Idle>>> idle_;
};

// One request on a pooled stream. The outbound marks it reusable once its
// header is written; Close puts it back only when both end markers passed.
class PoolConn final : public net::WrapperConnT<net::Conn, Snell>, public PacketFrameWriter {
 public:
  PoolConn(SnellPtr s, std::weak_ptr<Pool> pool) : WrapperConnT(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override;
  // The server's end marker reads as the end of the stream.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  asio::awaitable<net::IoResult> WritePacketFrame(std::span<const uint8_t> packet) override {
    return conn_->WritePacketFrame(packet);
  }
  bool CanCloseWrite() const override { return true; }
  // Both start the step on the stream's executor and return at once.
  std::error_code CloseWrite() override;
  std::error_code Close() override;
  // The half-close: the end marker when marked reusable, else the stream
  // closed; once, later calls get the first result.
  asio::awaitable<Error> CloseWriteAsync();
  // The close: back into the pool after a clean end, else closed; once.
  asio::awaitable<Error> CloseAsync();
  // 0 -> 1 once the request header is out.
  bool MarkReusable() {
    int32_t want = 0;
    return reusableState_.compare_exchange_strong(want, 1);
  }
  bool PeerClosed() const { return peerClosed_.load(); }
  Snell& Stream() const { return *conn_; }

 private:
  std::weak_ptr<Pool> pool_;
  net::AsyncMutex closeWriteMu_, closeMu_;
  bool closeWriteDone_ = false, closeWriteReusable_ = false;
  Error closeWriteErr_;
  bool closeDone_ = false;
  Error closeErr_;
  std::atomic<int32_t> reusableState_{0};  // 0 new, 1 header written, 2 half-closed
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> closeStarted_{false}, closeWriteStarted_{false};
};

}  // namespace veltrane::transport::snell
