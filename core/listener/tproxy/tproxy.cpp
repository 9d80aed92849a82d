#include "core/listener/tproxy/tproxy.h"

namespace veltrane::listener::tproxy {

const Error ErrNotSupported = Error::New("not supported on current platform");

namespace {

// The socket lives on an executor of its own so that it is closed before
// the constructor returns and the port is free again at once.
template <typename Open>
Error CheckBind(Open open) {
  asio::io_context io;
  auto s = open(io.get_executor());
  if (!s) return s.error();
  (*s)->Close();
  s->reset();
  io.run();
  return ErrNotSupported;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const asio::any_io_executor&, const std::string& addr,
                                                constant::TunnelPtr, adapter::inbound::Additions) {
  return CheckBind([&](const asio::any_io_executor& ex) { return ListenPlainTCP(ex, addr); });
}

std::string Listener::Address() const { return listener_ ? listener_->Addr().String() : addr_; }

Error Listener::Close() {
  closed_->store(true, std::memory_order_release);
  if (!listener_) return {};
  auto ec = listener_->Close();
  return ec ? Error(ec) : Error();
}

Result<std::shared_ptr<UDPListener>> UDPListener::New(const asio::any_io_executor&, const std::string& addr,
                                                      constant::TunnelPtr, adapter::inbound::Additions) {
  return CheckBind([&](const asio::any_io_executor& ex) { return ListenPlainUDP(ex, addr); });
}

std::string UDPListener::Address() const { return packetConn_ ? packetConn_->LocalAddr().String() : addr_; }

Error UDPListener::Close() {
  closed_->store(true, std::memory_order_release);
  if (!packetConn_) return {};
  auto ec = packetConn_->Close();
  return ec ? Error(ec) : Error();
}

}  // namespace veltrane::listener::tproxy
