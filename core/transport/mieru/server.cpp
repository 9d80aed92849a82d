#include "core/transport/mieru/server.h"

#include "core/common/net/tcp.h"
#include "core/common/netip/netip.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::mieru {

Server::~Server() {
  for (auto& l : listeners_) l->Close();
  for (auto& p : packetServers_) p->Close();
  for (auto& u : underlays_) u->Close();
}

Error Server::Store(ServerConfig cfg) {
  if (cfg.users.empty()) return Error::New("no user");
  for (const auto& u : cfg.users) {
    if (u.name.empty()) return Error::New("user name is empty");
    if (u.password.empty()) return Error::Format("password of user {} is empty", u.name);
  }
  if (cfg.portBindings.empty()) return Error::New("no port binding");
  for (const auto& b : cfg.portBindings)
    if (Error err = ValidatePortBinding(b)) return err;
  if (cfg.trafficPattern)
    if (Error err = ValidateTrafficPattern(*cfg.trafficPattern)) return err;
  if (!netip::IPAddr::Parse(cfg.listenIP)) return Error::Format("listen IP {} is not an IP address", cfg.listenIP);
  auto table = std::make_shared<UserTable>();
  for (const auto& u : cfg.users) table->users.push_back({u.name, HashPassword(u.name, u.password)});
  table->hintIsMandatory = cfg.advanced.userHintIsMandatory;
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
  users_ = std::move(table);
  return {};
}

bool Server::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::vector<net::Address> Server::Addrs() const {
  std::lock_guard lk(mu_);
  std::vector<net::Address> out;
  for (const auto& l : listeners_) out.push_back(l->Addr());
  for (const auto& p : packetServers_) out.push_back(p->Addr());
  return out;
}

Error Server::Start(const std::vector<asio::any_io_executor>& exs) {
  std::lock_guard lk(mu_);
  if (!cfg_) return Error::New("no server configuration is stored");
  if (running_) return Error::New("mieru server is already running");
  if (exs.empty()) return Error::New("no executor");
  const auto ip = *netip::IPAddr::Parse(cfg_->listenIP);
  std::vector<net::ListenerPtr> opened;
  std::vector<net::PacketConnPtr> sockets;
  std::vector<asio::any_io_executor> where;
  size_t next = 0;
  auto fail = [&opened, &sockets](Error err) {
    for (auto& l : opened) l->Close();
    for (auto& p : sockets) p->Close();
    return err;
  };
  for (const auto& b : cfg_->portBindings) {
    int first = b.port, last = b.port;
    if (!b.portRange.empty()) {
      auto r = ParsePortRange(b.portRange);
      if (!r) return fail(r.error());
      first = r->first;
      last = r->second;
    }
    for (int p = first; p <= last; p++) {
      const netip::AddrPort at{ip, uint16_t(p)};
      if (b.protocol == TransportProtocol::kUDP) {
        if (cfg_->listen.packet) {
          auto ps = cfg_->listen.packet("udp", at.String());
          if (!ps) return fail(Error::Wrap(fmt::format("listen udp {}", at.String()), ps.error()));
          sockets.insert(sockets.end(), ps->begin(), ps->end());
          continue;
        }
        auto u = net::UdpConn::Listen(exs[next++ % exs.size()], at);
        if (!u) return fail(Error::Wrap(fmt::format("listen udp {}", at.String()), u.error()));
        sockets.push_back(*u);
        continue;
      }
      if (cfg_->listen.stream) {
        auto ls = cfg_->listen.stream("tcp", at.String());
        if (!ls) return fail(Error::Wrap(fmt::format("listen tcp {}", at.String()), ls.error()));
        for (size_t j = 0; j < ls->size(); j++) {
          opened.push_back((*ls)[j]);
          where.push_back(exs[j % exs.size()]);
        }
        continue;
      }
      const auto& ex = exs[next++ % exs.size()];
      auto t = net::TcpListener::Listen(ex, at);
      if (!t) return fail(Error::Wrap(fmt::format("listen tcp {}", at.String()), t.error()));
      opened.push_back(*t);
      where.push_back(ex);
    }
  }
  running_ = true;
  listeners_ = opened;
  ex0_ = exs.front();
  packetServers_.clear();
  for (auto& pc : sockets) {
    UnderlayOptions opt;
    if (cfg_->trafficPattern) opt.pattern = *cfg_->trafficPattern;
    opt.clock = cfg_->clock;
    opt.random = cfg_->random;
    auto ps = std::make_shared<PacketServer>(pc, users_, replay_, sessionHandler(), std::move(opt));
    ps->Start();
    packetServers_.push_back(std::move(ps));
  }
  for (size_t i = 0; i < opened.size(); i++) {
    auto& l = opened[i];
    asio::co_spawn(where[i],
                   [](ServerPtr s, net::ListenerPtr l) -> asio::awaitable<void> { co_await s->acceptLoop(l); }(
                       shared_from_this(), l),
                   asio::detached);
  }
  return {};
}

asio::awaitable<void> Server::acceptLoop(net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      if (!IsRunning()) co_return;
      log::Debugln("[Mieru] accept: {}", c.error().Message());
      continue;
    }
    UnderlayOptions opt;
    UserTablePtr users;
    std::function<void(const net::Address&)> onRefused;
    {
      std::lock_guard lk(mu_);
      if (!running_) {
        (*c)->Close();
        co_return;
      }
      if (cfg_->trafficPattern) opt.pattern = *cfg_->trafficPattern;
      opt.clock = cfg_->clock;
      opt.random = cfg_->random;
      if (cfg_->handshakeTimeout) opt.authTimeout = cfg_->handshakeTimeout();
      users = users_;
      onRefused = cfg_->onRefused;
    }
    auto u = Underlay::NewServer(*c, users, replay_, sessionHandler(), std::move(opt));
    {
      std::lock_guard lk(mu_);
      underlays_.insert(u);
    }
    asio::co_spawn(
        (*c)->GetExecutor(),
        [](ServerPtr s, UnderlayPtr u, std::function<void(const net::Address&)> onRefused) -> asio::awaitable<void> {
          Error err = co_await u->Run();
          if (err.Is(ErrNoUserMatches) && onRefused) {
            onRefused(u->Conn()->RemoteAddr());
          } else if (err) {
            log::Debugln("[Mieru] {} ended: {}", u->Conn()->RemoteAddr().String(), err.Message());
          }
          std::lock_guard lk(s->mu_);
          s->underlays_.erase(u);
        }(shared_from_this(), u, std::move(onRefused)),
        asio::detached);
  }
}

NewSessionHandler Server::sessionHandler() {
  std::weak_ptr<Server> weak = shared_from_this();
  return [weak](SessionPtr s, Request r) {
    auto self = weak.lock();
    if (!self) {
      s->Close();
      return;
    }
    std::string user = s->UserName();
    self->push(Accepted{std::move(s), std::move(user), std::move(r)});
  };
}

void Server::push(Accepted a) {
  auto ex = a.conn->GetExecutor();
  asio::co_spawn(ex, [](ServerPtr s, Accepted a) -> asio::awaitable<void> {
    if (auto ec = co_await s->qmu_.Lock()) co_return;
    s->queue_.push_back(std::move(a));
    s->qcv_.NotifyOne();
    s->qmu_.Unlock();
  }(shared_from_this(), std::move(a)), asio::detached);
}

asio::awaitable<Result<Accepted>> Server::Accept() {
  auto self = shared_from_this();
  if (auto ec = co_await qmu_.Lock()) co_return Error(ec);
  net::AsyncLockGuard guard(qmu_);
  for (;;) {
    if (!IsRunning()) co_return Error::New("mieru server is stopped");
    if (!queue_.empty()) break;
    if (auto ec = co_await qcv_.Wait(qmu_)) {
      guard.Release();
      co_return Error(ec);
    }
  }
  Accepted a = std::move(queue_.front());
  queue_.pop_front();
  co_return a;
}

Error Server::Stop() {
  std::vector<net::ListenerPtr> ls;
  std::vector<PacketServerPtr> ps;
  std::set<UnderlayPtr> us;
  {
    std::lock_guard lk(mu_);
    if (!running_) return {};
    running_ = false;
    ls.swap(listeners_);
    ps.swap(packetServers_);
    us.swap(underlays_);
  }
  for (auto& l : ls) l->Close();
  for (auto& p : ps) p->Close();
  for (auto& u : us) u->Close();
  // Wakes a waiting Accept under the queue's lock, so no wake is lost.
  if (!ls.empty() || !ps.empty()) {
    asio::co_spawn(ex0_,
                   [](ServerPtr s) -> asio::awaitable<void> {
                     if (auto ec = co_await s->qmu_.Lock()) co_return;
                     s->qcv_.NotifyAll();
                     std::deque<Accepted> q;
                     q.swap(s->queue_);
                     s->qmu_.Unlock();
                     for (auto& a : q) a.conn->Close();
                   }(shared_from_this()),
                   asio::detached);
  }
  return {};
}

}  // namespace veltrane::transport::mieru
