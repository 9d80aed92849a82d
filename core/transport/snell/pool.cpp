#include "core/transport/snell/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::snell {

std::shared_ptr<Pool> Pool::New(Dial dial, idlepool::Clock clock) {
  return std::shared_ptr<Pool>(new Pool(std::move(dial), std::move(clock)));
}

// The idle streams go with the pool: each is closed by its list's eviction.
Pool::~Pool() = default;

Pool::Idle& Pool::idleOf(const asio::any_io_executor& ex) {
  std::lock_guard lk(mu_);
  for (auto& [e, p] : idle_)
    if (e == ex) return *p;
  std::vector<Idle::Option> opts{Idle::WithSize(kPoolSize), Idle::WithAge(kPoolMaxAgeMs),
                                 Idle::WithEvict([](SnellPtr s) { s->Close(); })};
  if (clock_) opts.push_back(Idle::WithClock(clock_));
  Dial dial = dial_;
  auto p = std::make_unique<Idle>([dial](Context::Ptr ctx) { return dial(std::move(ctx)); }, std::move(opts));
  idle_.emplace_back(ex, std::move(p));
  return *idle_.back().second;
}

asio::awaitable<Result<std::shared_ptr<PoolConn>>> Pool::GetContext(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto s = co_await idleOf(ex).GetContext(std::move(ctx));
  if (!s) co_return s.error();
  co_return std::make_shared<PoolConn>(std::move(*s), weak_from_this());
}

void Pool::Put(SnellPtr s) {
  auto ex = s->GetExecutor();
  idleOf(ex).Put(std::move(s));
}

PoolConn::~PoolConn() = default;

asio::awaitable<net::IoResult> PoolConn::Read(std::span<uint8_t> b) {
  auto r = co_await conn_->Read(b);
  if (r.ec == ErrChunkLengthZero) {
    peerClosed_ = true;
    r.ec = make_error_code(NetErrc::eof);
  }
  co_return r;
}

asio::awaitable<Error> PoolConn::CloseWriteAsync() {
  auto self = std::static_pointer_cast<PoolConn>(shared_from_this());
  (void)co_await closeWriteMu_.Lock();
  if (!closeWriteDone_) {
    if (reusableState_.exchange(2) == 1) {
      closeWriteReusable_ = true;
      auto r = co_await conn_->Write({});  // the end marker
      closeWriteErr_ = Error(r.ec);
    } else {
      closeWriteErr_ = Error(conn_->Close());
    }
    closeWriteDone_ = true;
  }
  Error e = closeWriteErr_;
  closeWriteMu_.Unlock();
  co_return e;
}

asio::awaitable<Error> PoolConn::CloseAsync() {
  auto self = std::static_pointer_cast<PoolConn>(shared_from_this());
  (void)co_await closeMu_.Lock();
  if (!closeDone_) {
    closeDone_ = true;
    Error e = co_await CloseWriteAsync();
    if (e) {
      closeErr_ = e;
      conn_->Close();
    } else if (closeWriteReusable_) {
      auto pool = pool_.lock();
      if (peerClosed_ && pool) {
        conn_->SetReadDeadline(net::kNoDeadline);
        conn_->ResetReply();
        pool->Put(conn_);
      } else {
        // The server has not finished its response (or the pool is gone).
        conn_->Close();
      }
    }
  }
  Error e = closeErr_;
  closeMu_.Unlock();
  co_return e;
}

std::error_code PoolConn::CloseWrite() {
  if (closeWriteStarted_.exchange(true)) return {};
  auto self = std::static_pointer_cast<PoolConn>(shared_from_this());
  asio::co_spawn(conn_->GetExecutor(), [self]() -> asio::awaitable<void> { (void)co_await self->CloseWriteAsync(); },
                 asio::detached);
  return {};
}

std::error_code PoolConn::Close() {
  if (closeStarted_.exchange(true)) return {};
  auto self = std::static_pointer_cast<PoolConn>(shared_from_this());
  asio::co_spawn(conn_->GetExecutor(), [self]() -> asio::awaitable<void> { (void)co_await self->CloseAsync(); },
                 asio::detached);
  return {};
}

}  // namespace veltrane::transport::snell
