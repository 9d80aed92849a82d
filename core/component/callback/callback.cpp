#include "core/component/callback/callback.h"

#include <mutex>

namespace veltrane::callback {
namespace {

class FirstWriteCallBackConn final : public ForwardingConn {
 public:
  FirstWriteCallBackConn(constant::ConnPtr c, std::function<void(const std::error_code&)> cb)
      : ForwardingConn(std::move(c)), callback_(std::move(cb)) {}

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await conn_->Write(b);
    Fire(r.ec);
    co_return r;
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    auto ec = co_await conn_->WriteBuffer(std::move(b));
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

class CloseCallbackConn final : public ForwardingConn {
 public:
  CloseCallbackConn(constant::ConnPtr c, std::function<void()> fn) : ForwardingConn(std::move(c)), once_(std::move(fn)) {}
  std::error_code Close() override {
    once_.Run();
    return conn_->Close();
  }

 private:
  CloseOnce<std::function<void()>> once_;
};

class CloseCallbackPacketConn final : public constant::PacketConn {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> fn) : conn_(std::move(c)), once_(std::move(fn)) {}

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return conn_->ReadFrom(b); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return conn_->WriteTo(b, to);
  }
  asio::awaitable<net::Datagram> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  asio::awaitable<std::error_code> ReadBatch(net::PacketBatch& batch) override { return conn_->ReadBatch(batch); }
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                const net::Address& to) override {
    return conn_->WriteBatchTo(datagrams, to);
  }
  std::error_code Close() override {
    once_.Run();
    return conn_->Close();
  }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  void SetDeadline(net::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return conn_; }
  asio::awaitable<Error> ResolveUDP(Context::Ptr ctx, constant::MetadataPtr m) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(m));
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  const constant::Chain& ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  constant::PacketConnPtr conn_;
  CloseOnce<std::function<void()>> once_;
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
