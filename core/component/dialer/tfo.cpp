// Fast-open connections: the connect waits for the first write, whose
// bytes ride on the connection request.
#include "core/component/dialer/detail.h"

#include "core/common/runtime/runtime.h"

#include <mutex>

namespace veltrane::dialer {
namespace {

class tfoConn : public net::Conn {
 public:
  tfoConn(asio::any_io_executor ex, SystemDialer d, std::string network, std::string address)
      : ex_(std::move(ex)), d_(std::move(d)), network_(std::move(network)), address_(std::move(address)),
        dialed_(std::make_shared<runtime::AsyncEvent>()) {
    // Not derived from the caller's context: the connect happens later.
    std::tie(ctx_, cancel_) = Context::WithTimeout(Context::Background(), detail::kFastOpenTimeout);
    // The end of ctx also wakes a reader waiting for the connect.
    wake_ = ctx_->AfterFunc(runtime::BackgroundExecutor(), [ev = dialed_] { ev->Set(); });
  }
  ~tfoConn() override {
    wake_->Stop();
    cancel_();
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
    auto c = Current();
    if (!c) {
      auto ec = co_await dialed_->Wait();
      if (ec) co_return net::IoResult{0, ec};
      c = Current();
      if (!c) co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
    }
    co_return co_await c->Read(b);
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
    if (auto c = Current()) co_return co_await c->Write(b);
    auto err = co_await Dial(b);
    if (err) {
      auto ec = err.Code();
      co_return net::IoResult{0, ec ? ec : make_error_code(std::errc::not_connected)};
    }
    co_return net::IoResult{b.size(), {}};
  }

  std::error_code Close() override {
    closed_.store(true);
    cancel_();
    if (auto c = Current()) return c->Close();
    return {};
  }

  net::Address LocalAddr() const override {
    auto c = Current();
    return c ? c->LocalAddr() : net::Address::TCP({});
  }
  net::Address RemoteAddr() const override {
    auto c = Current();
    return c ? c->RemoteAddr() : net::Address::TCP({});
  }
  void SetReadDeadline(net::TimePoint t) override {
    if (auto c = Current()) c->SetReadDeadline(t);
  }
  void SetWriteDeadline(net::TimePoint t) override {
    if (auto c = Current()) c->SetWriteDeadline(t);
  }
  bool CanCloseWrite() const override {
    auto c = Current();
    return c && c->CanCloseWrite();
  }
  std::error_code CloseWrite() override {
    auto c = Current();
    return c ? c->CloseWrite() : make_error_code(NetErrc::not_supported);
  }
  net::ConnPtr Upstream() const override { return Current(); }
  bool ReaderReplaceable() const override { return Current() != nullptr; }
  bool WriterReplaceable() const override { return Current() != nullptr; }

 private:
  net::ConnPtr Current() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  // Connects carrying early as the first bytes, under the 5-second context.
  asio::awaitable<Error> Dial(std::span<const uint8_t> early) {
    auto to = detail::ParseAddrPort(address_);
    if (!to) co_return Error::Format("dial {} {}: not an IP address and port", network_, address_);
    auto r = co_await detail::ConnectSocket(ctx_, d_, network_, *to, early);
    if (!r) co_return r.error();
    {
      std::lock_guard lk(mu_);
      conn_ = *r;
    }
    if (closed_.load()) (*r)->Close();
    dialed_->Set();
    co_return Error();
  }

  asio::any_io_executor ex_;
  SystemDialer d_;
  std::string network_, address_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<runtime::AsyncEvent> dialed_;
  std::shared_ptr<Context::AfterFuncHandle> wake_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  net::ConnPtr conn_;
};

}  // namespace

namespace detail {

net::ConnPtr dialTFO(asio::any_io_executor ex, SystemDialer d, std::string network, std::string address) {
  return std::make_shared<tfoConn>(std::move(ex), std::move(d), std::move(network), std::move(address));
}

}  // namespace detail
}  // namespace veltrane::dialer
