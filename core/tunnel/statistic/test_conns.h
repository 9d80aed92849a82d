// Proxied connections for tests: a plain stream or datagram connection
// presented as an outbound's connection, with a chain and a remote
// destination, forwarding everything and letting copies go past it.
#pragma once

#include "core/constant/adapters.h"

#include <memory>
#include <string>
#include <utility>

namespace veltrane::tunnel::statistic::testconn {

class ProxiedConn : public net::WrapperConnT<constant::ConnectionBase<constant::Conn>, net::Conn> {
 public:
  explicit ProxiedConn(net::ConnPtr c) : WrapperConnT(std::move(c)) {}

  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

class ProxiedPacketConn : public constant::ConnectionBase<constant::PacketConn> {
 public:
  explicit ProxiedPacketConn(net::PacketConnPtr c) : c_(std::move(c)) {}

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  asio::awaitable<net::Datagram> WaitReadFrom() override { return c_->WaitReadFrom(); }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return c_->WriteTo(b, to);
  }
  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return c_; }
  asio::awaitable<Error> ResolveUDP(Context::Ptr, constant::MetadataPtr) override { co_return Error{}; }

 private:
  net::PacketConnPtr c_;
};

// An adapter that only has a name, for AppendToChains.
class NamedAdapter : public constant::ProxyAdapter {
 public:
  explicit NamedAdapter(std::string name, std::string provider = {})
      : name_(std::move(name)), provider_(std::move(provider)) {}
  std::string Addr() const override { return {}; }
  Error Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(Context::Ptr, constant::MetadataPtr) override {
    co_return Error::New("not dialable");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, constant::MetadataPtr) override {
    co_return Error::New("not dialable");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.ProviderName = provider_;
    return i;
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_, provider_;
};

}  // namespace veltrane::tunnel::statistic::testconn
