#include "core/listener/redir/redir.h"

namespace veltrane::listener::redir {

void handleRedir(net::ConnPtr conn, const constant::TunnelPtr&, const adapter::inbound::Additions&) { conn->Close(); }

Result<std::shared_ptr<Listener>> Listener::New(const asio::any_io_executor& ex, const std::string& addr,
                                                constant::TunnelPtr tunnel, adapter::inbound::Additions additions) {
  if (additions.empty()) additions = DefaultAdditions("DEFAULT-REDIR");
  auto l = ListenPlainTCP(ex, addr);
  if (!l) return l.error();
  std::shared_ptr<Listener> rl(new Listener());
  rl->listener_ = *l;
  rl->ex_ = ex;
  rl->addr_ = addr;
  StartAcceptLoop(
      ex, rl->listener_, rl->closed_,
      [tunnel, additions](net::ConnPtr c) { handleRedir(std::move(c), tunnel, additions); }, "redir accept");
  return rl;
}

std::string Listener::Address() const { return listener_->Addr().String(); }

Error Listener::Close() {
  closed_->store(true, std::memory_order_release);
  auto ec = listener_->Close();
  SyncWith(ex_);
  return ec ? Error(ec) : Error();
}

}  // namespace veltrane::listener::redir
