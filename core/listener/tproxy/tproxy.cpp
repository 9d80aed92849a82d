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
  for (auto& one : *s) one->Close();
  s->clear();
  io.run();
  return ErrNotSupported;
}

}  // namespace

Result<std::shared_ptr<StreamListener>> New(const Executors&, const std::string& addr, constant::TunnelPtr,
                                            adapter::inbound::Additions) {
  return CheckBind([&](const asio::any_io_executor& ex) { return ListenPlainTCP(ex, addr); });
}

Result<std::shared_ptr<PacketListener>> NewUDP(const Executors&, const std::string& addr, constant::TunnelPtr,
                                               adapter::inbound::Additions) {
  return CheckBind([&](const asio::any_io_executor& ex) { return ListenPlainUDP(ex, addr); });
}

}  // namespace veltrane::listener::tproxy
