#include "core/listener/base/server.h"

#include "core/common/net/packet/enhance.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/base/tls.h"

namespace veltrane::listener {
namespace {

std::string AddressOf(const net::ListenerPtr& l) { return l->Addr().String(); }
std::string AddressOf(const net::PacketConnPtr& p) { return p->LocalAddr().String(); }

// Datagrams read in a row before the reader lets the worker's other work
// run. A read that finds data never suspends, so without this a busy port
// starves the flows it feeds on the same worker: they drop from full queues
// what was already read. Below their queues' size, so a burst fits.
constexpr int kReadBurst = 16;

asio::awaitable<void> readDatagrams(PacketListener::Socket s, ClosedFlag closed, PacketListener::Handler handle) {
  RetryBackoff backoff;
  auto ex = co_await asio::this_coro::executor;
  for (int burst = 0;; ++burst) {
    if (burst == kReadBurst) {
      burst = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    auto d = co_await s.conn->WaitReadFrom();
    if (d.ec) {
      if (closed->load(std::memory_order_acquire)) co_return;
      co_await backoff.Wait();
      if (closed->load(std::memory_order_acquire)) co_return;
      continue;
    }
    backoff.Reset();
    handle(s, std::move(d));
  }
}

struct ProxyPortState {
  constant::TunnelPtr tunnel;
  AuthStorePtr store;
  bool policy = false;
  adapter::inbound::Additions additions;
  std::string listen;
  ProxyHandler handler;
};

asio::awaitable<void> serveProxyConn(net::ConnPtr c, std::shared_ptr<const ProxyPortState> st) {
  auto chosen = AdmitClient(c->RemoteAddr(), st->store, st->policy);
  if (!chosen) {
    c->Close();
    co_return;
  }
  ProxyConn pc{st->tunnel, *chosen, st->additions, st->listen};
  co_await st->handler(std::move(c), std::move(pc));
}

}  // namespace

template <typename Socket>
std::string SocketGroup<Socket>::Address() const {
  return sockets_.empty() ? "" : AddressOf(sockets_.front());
}

template <typename Socket>
Error SocketGroup<Socket>::Close() {
  if (closed_->exchange(true, std::memory_order_acq_rel)) return Error(NetErrc::closed);
  Error first;
  for (const auto& s : sockets_) {
    if (auto ec = s->Close(); ec && !first) first = Error(ec);
  }
  SyncWith(Executors(exs_));
  return first;
}

template <typename Socket>
Error SocketGroup<Socket>::Adopt(const Executors& exs, Result<std::vector<Socket>> opened, const Prepare& prepare) {
  if (!opened) return opened.error();
  sockets_ = std::move(*opened);
  for (size_t i = 0; i < sockets_.size(); ++i) exs_.push_back(exs.At(i < exs.Size() ? i : 0));
  if (!prepare) return {};
  auto err = prepare(sockets_);
  if (err) Close();
  return err;
}

template class SocketGroup<net::ListenerPtr>;
template class SocketGroup<net::PacketConnPtr>;

Error StreamListener::Start(const Executors& exs, Result<std::vector<net::ListenerPtr>> opened, Handler handler,
                            Options options) {
  if (auto err = Adopt(exs, std::move(opened), options.prepare)) return err;
  auto serve = [handler = std::move(handler), handshake = options.handshake,
                name = options.name + " conn"](net::ConnPtr c) {
    if (handshake) BeginHandshake(*c);
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, handler(std::move(c)), name);
  };
  for (size_t i = 0; i < sockets_.size(); ++i) {
    StartAcceptLoop(exs_[i], sockets_[i], closed_, serve, options.name + " accept");
  }
  return {};
}

Error PacketListener::Start(const Executors& exs, Result<std::vector<net::PacketConnPtr>> opened, Handler handler,
                            Options options) {
  if (auto err = Adopt(exs, std::move(opened), options.prepare)) return err;
  for (size_t i = 0; i < sockets_.size(); ++i) {
    Socket s{sockets_[i], net::packet::NewThreadSafePacketConn(sockets_[i])};
    runtime::Spawn(exs_[i], readDatagrams(std::move(s), closed_, handler), options.name);
  }
  return {};
}

Error StartProxyPort(StreamListener& l, const Executors& exs, const constant::InboundListenConfig* lc,
                     const AuthServer& config, constant::TunnelPtr tunnel, adapter::inbound::Additions additions,
                     std::string inName, ProxyHandler handler, std::string name) {
  auto st = std::make_shared<ProxyPortState>();
  const bool withoutAdditions = additions.empty();
  st->additions = withoutAdditions ? DefaultAdditions(std::move(inName)) : std::move(additions);
  st->tunnel = std::move(tunnel);
  st->store = config.AuthStore ? config.AuthStore : GlobalAuthStore();
  st->policy = AppliesLanPolicy(withoutAdditions, st->store);
  st->listen = config.Listen;
  st->handler = handler;
  std::shared_ptr<const ProxyPortState> shared = std::move(st);
  return l.Start(
      exs, ListenTCP(exs, lc, config.Listen),
      [shared](net::ConnPtr c) { return serveProxyConn(std::move(c), shared); },
      {.name = std::move(name),
       .handshake = true,
       .prepare = [&config, shared](std::vector<net::ListenerPtr>& sockets) {
         return WrapTLS(sockets, config, shared->tunnel);
       }});
}

bool Handshaken(net::Conn& c, const Error& err) {
  if (err) {
    c.Close();
    return false;
  }
  EndHandshake(c);
  return true;
}

asio::awaitable<int> PeekFirstByte(net::BufferedConn& c) {
  auto p = co_await c.Peek(1);
  if (p.ec || p.bytes.empty()) co_return -1;
  co_return p.bytes[0];
}

AuthServer PlainAuthServer(const std::string& addr) {
  AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = GlobalAuthStore();
  return cfg;
}

}  // namespace veltrane::listener
