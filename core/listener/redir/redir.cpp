#include "core/listener/redir/redir.h"

namespace veltrane::listener::redir {
namespace {

asio::awaitable<void> serveRedir(net::ConnPtr conn, constant::TunnelPtr tunnel, adapter::inbound::Additions additions) {
  handleRedir(std::move(conn), tunnel, additions);
  co_return;
}

}  // namespace

void handleRedir(net::ConnPtr conn, const constant::TunnelPtr&, const adapter::inbound::Additions&) { conn->Close(); }

Result<std::shared_ptr<StreamListener>> New(const Executors& exs, const std::string& addr, constant::TunnelPtr tunnel,
                                            adapter::inbound::Additions additions) {
  if (additions.empty()) additions = DefaultAdditions("DEFAULT-REDIR");
  auto l = std::make_shared<StreamListener>();
  auto err = l->Start(
      exs, ListenPlainTCP(exs, addr),
      [tunnel, additions](net::ConnPtr c) { return serveRedir(std::move(c), tunnel, additions); },
      {.name = "redir"});
  if (err) return err;
  return l;
}

}  // namespace veltrane::listener::redir
