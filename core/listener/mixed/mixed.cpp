#include "core/listener/mixed/mixed.h"

#include "core/common/net/bufconn.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/base/tls.h"
#include "core/listener/http/server.h"
#include "core/listener/socks/socks.h"

namespace veltrane::listener::mixed {

asio::awaitable<void> handleConn(net::ConnPtr c, constant::TunnelPtr tunnel, AuthStorePtr store,
                                 Additions additions, std::string listenAddr) {
  auto conn = net::NewBufferedConn(c);
  auto p = co_await conn->Peek(1);
  if (p.ec || p.bytes.empty()) {
    conn->Close();
    co_return;
  }
  switch (p.bytes[0]) {
    case 4:
      co_await socks::HandleSocks4(conn, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(conn, std::move(tunnel), std::move(store), std::move(additions),
                                   std::move(listenAddr));
      break;
    default:
      co_await http::HandleConn(conn, std::move(tunnel), std::move(store), std::move(additions));
  }
}

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const asio::any_io_executor& ex,
                                                          const constant::InboundListenConfig* lc,
                                                          const AuthServer& config, constant::TunnelPtr tunnel,
                                                          Additions additions) {
  const bool withoutAdditions = additions.empty();
  if (withoutAdditions) additions = DefaultAdditions("DEFAULT-MIXED");
  auto l = ListenTCP(ex, lc, config.Listen);
  if (!l) return l.error();
  auto wrapped = WrapTLS(*l, config);
  if (!wrapped) {
    (*l)->Close();
    SyncWith(ex);
    return wrapped.error();
  }
  *l = *wrapped;
  std::shared_ptr<Listener> ml(new Listener());
  ml->listener_ = *l;
  ml->ex_ = ex;
  ml->addr_ = config.Listen;
  const AuthStorePtr store = config.AuthStore ? config.AuthStore : GlobalAuthStore();
  const bool policy = AppliesLanPolicy(withoutAdditions, store);
  std::string listen = config.Listen;
  StartAcceptLoop(
      ex, ml->listener_, ml->closed_,
      [tunnel, store, policy, additions, listen](net::ConnPtr c) {
        auto chosen = AdmitClient(c->RemoteAddr(), store, policy);
        if (!chosen) {
          c->Close();
          return;
        }
        auto ex = c->GetExecutor();
        runtime::Spawn(ex, handleConn(std::move(c), tunnel, *chosen, additions, listen), "mixed conn");
      },
      "mixed accept");
  return ml;
}

Result<std::shared_ptr<Listener>> Listener::New(const asio::any_io_executor& ex, const std::string& addr,
                                                constant::TunnelPtr tunnel, Additions additions) {
  AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = GlobalAuthStore();
  return NewWithConfig(ex, nullptr, cfg, std::move(tunnel), std::move(additions));
}

std::string Listener::Address() const { return listener_->Addr().String(); }

Error Listener::Close() {
  closed_->store(true, std::memory_order_release);
  auto ec = listener_->Close();
  SyncWith(ex_);
  return ec ? Error(ec) : Error();
}

}  // namespace veltrane::listener::mixed
