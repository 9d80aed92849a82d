#include "core/transport/masque/l4client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::transport::masque {

namespace {

// The stream of a CONNECT: its bytes are the target's; the addresses are
// the QUIC connection's; Close stops reading, then ends our side.
class StreamConn final : public net::Conn {
 public:
  StreamConn(http3::StreamPtr st, http3::ConnPtr conn) : st_(std::move(st)), conn_(std::move(conn)) {}
  ~StreamConn() override { Close(); }
  asio::any_io_executor GetExecutor() const override { return st_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return st_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return st_->Write(b); }
  std::error_code Close() override { return st_->Close(); }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return st_->CloseWrite(); }
  net::Address LocalAddr() const override { return conn_->QUIC()->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->QUIC()->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override { st_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { st_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return st_; }

 private:
  http3::StreamPtr st_;
  http3::ConnPtr conn_;  // the stream keeps the connection it was opened on
};

}  // namespace

std::shared_ptr<L4Client> L4Client::New(DialQuicFn dial, Context::Ptr runCtx) {
  return std::shared_ptr<L4Client>(new L4Client(std::move(dial), std::move(runCtx)));
}

asio::awaitable<Result<http3::ConnPtr>> L4Client::dialConn(Context::Ptr ctx) {
  auto ex = co_await asio::this_coro::executor;
  {
    CancelOnDone onDone(ctx, ex);
    auto ec = co_await asio::co_spawn(ex, runLock_.Lock(),
                                      asio::bind_cancellation_slot(onDone.slot(), asio::use_awaitable));
    if (ec) co_return ctx->Done() ? ctx->Err() : Error(ec);
  }
  net::AsyncLockGuard unlock(runLock_);
  {
    std::lock_guard lk(mu_);
    if (clientConn_) co_return clientConn_;
  }
  if (runCtx_->Done()) co_return runCtx_->Err();
  // The dial ends with the caller's context or the outbound's.
  auto [dctx, cancel] = Context::WithCancel(ctx);
  auto link = runCtx_->AfterFunc(ex, cancel);
  dials_++;
  auto qc = co_await dial_(dctx);
  link->Stop();
  cancel();
  if (!qc) co_return qc.error();
  auto c = http3::Conn::Client(*qc);
  std::lock_guard lk(mu_);
  clientConn_ = c;
  co_return c;
}

Error L4Client::closeConn(http3::ConnPtr c) {
  {
    std::lock_guard lk(mu_);
    if (!c) c = clientConn_;
    if (c && c == clientConn_) clientConn_.reset();
  }
  if (!c) return {};
  return c->QUIC()->CloseWithError(0, "client closed");
}

asio::awaitable<Result<net::ConnPtr>> L4Client::DialContext(Context::Ptr ctx, std::string, std::string address) {
  auto conn = co_await dialConn(ctx);
  if (!conn) co_return conn.error();
  http3::RequestHead req;
  req.method = "CONNECT";
  req.authority = address;
  auto st = co_await (*conn)->Open(std::move(req), true);
  if (!st) {
    closeConn(*conn);
    co_return st.error();
  }
  auto guard = ctx->AfterFunc((*st)->GetExecutor(), [s = *st] { s->Cancel(0x10c); });
  auto head = co_await (*st)->Response();
  guard->Stop();
  if (!head) {
    (*st)->Close();
    co_return head.error();
  }
  if (head->status < 200 || head->status > 299) {
    (*st)->Close();
    co_return Error::Format("CONNECT rejected with status {}", head->status);
  }
  co_return net::ConnPtr(std::make_shared<StreamConn>(*st, *conn));
}

}  // namespace veltrane::transport::masque
