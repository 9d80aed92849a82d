#include "core/common/callback/callback.h"

#include <mutex>

namespace veltrane::callback {
namespace {

// Forwards every operation of a proxied stream to the wrapped one.
class ForwardingConn : public constant::Conn {
 public:
  explicit ForwardingConn(constant::ConnPtr c) : c_(std::move(c)) {}

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  net::Address RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { c_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return c_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return c_->CloseWrite(); }
  net::ConnPtr Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return c_->Chains(); }
  const constant::Chain& ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }

 protected:
  constant::ConnPtr c_;
};

class FirstWriteCallBackConn final : public ForwardingConn {
 public:
  FirstWriteCallBackConn(constant::ConnPtr c, std::function<void(const std::error_code&)> cb)
      : ForwardingConn(std::move(c)), callback_(std::move(cb)) {}

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await c_->Write(b);
    Fire(r.ec);
    co_return r;
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    auto ec = co_await c_->WriteBuffer(std::move(b));
    Fire(ec);
    co_return ec;
  }
  bool WriterReplaceable() const override { return written_; }

 private:
  // Writes come from one task at a time, so a plain flag suffices.
  void Fire(const std::error_code& ec) {
    if (written_) return;
    written_ = true;
    if (callback_) callback_(ec);
  }
  std::function<void(const std::error_code&)> callback_;
  bool written_ = false;
};

// Runs a function once however many callers close at the same time; the
// others wait until it has finished.
class CloseOnce {
 public:
  explicit CloseOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() {
    std::call_once(once_, [this] {
      if (fn_) fn_();
    });
  }

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};

class CloseCallbackConn final : public ForwardingConn {
 public:
  CloseCallbackConn(constant::ConnPtr c, std::function<void()> fn) : ForwardingConn(std::move(c)), once_(std::move(fn)) {}
  std::error_code Close() override {
    once_.Run();
    return c_->Close();
  }

 private:
  CloseOnce once_;
};

class CloseCallbackPacketConn final : public constant::PacketConn {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> fn) : c_(std::move(c)), once_(std::move(fn)) {}

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return c_->WriteTo(b, to);
  }
  asio::awaitable<net::Datagram> WaitReadFrom() override { return c_->WaitReadFrom(); }
  std::error_code Close() override {
    once_.Run();
    return c_->Close();
  }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { c_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return c_; }
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr m) override {
    return c_->ResolveUDP(std::move(ctx), std::move(m));
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return c_->Chains(); }
  const constant::Chain& ProviderChains() const override { return c_->ProviderChains(); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }

 private:
  constant::PacketConnPtr c_;
  CloseOnce once_;
};

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const std::error_code&)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(fn));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), std::move(fn));
}

}  // namespace veltrane::callback
