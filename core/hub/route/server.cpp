// The four servers of the control API (TCP, TLS, Unix socket, named pipe),
// each in its own slot, replaced whole by every re-creation.
#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/pipe.h"
#include "core/common/atomic/atomic.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/own_conn.h"
#include "core/constant/path.h"
#include "core/hub/route/http.h"
#include "core/hub/route/route.h"
#include "core/hub/route/router.h"
#include "core/listener/base/listen.h"
#include "core/listener/base/tls.h"
#include "core/log/log.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace veltrane::hub::route {

namespace {

enum class Kind { kTCP, kTLS, kUnix, kPipe };
// The word each kind's log lines carry after "External controller" and
// "RESTful API".
std::string_view Word(Kind k) {
  switch (k) {
    case Kind::kTCP: return "";
    case Kind::kTLS: return " tls";
    case Kind::kUnix: return " unix";
    case Kind::kPipe: return " pipe";
  }
  return "";
}

void LogListenError(Kind k, const Error& err) { log::Errorln("External controller{} listen error: {}", Word(k), err); }

// The open HTTP connections of one server, closed with it; connections
// taken over by a WebSocket leave the set and stay open.
class ConnSet {
 public:
  void Add(const net::ConnPtr& c) {
    std::lock_guard lk(mu_);
    conns_[c.get()] = c;
  }
  void Remove(const net::Conn* c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  void CloseAll() {
    std::map<const net::Conn*, std::weak_ptr<net::Conn>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(conns_);
    }
    for (auto& [p, w] : all) {
      if (auto c = w.lock()) c->Close();
    }
  }

 private:
  std::mutex mu_;
  std::map<const net::Conn*, std::weak_ptr<net::Conn>> conns_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Kind kind, net::ListenerPtr l, std::shared_ptr<const Router> router, std::shared_ptr<const tls::Config> tls,
         ConnTimeouts timeouts)
      : kind_(kind), l_(std::move(l)), router_(std::move(router)), tls_(std::move(tls)) {
    SetTimeouts(timeouts);
  }

  void Start(const asio::any_io_executor& ex) { runtime::Spawn(ex, AcceptLoop(shared_from_this()), "control api"); }

  void Close() {
    closed_.store(true);
    l_->Close();
    conns_->CloseAll();
  }

  // Closes, then waits until the accept loop has ended: the listener's
  // socket is closed on its own executor, and a new one bound before that
  // would find the address still in use.
  void CloseAndWait() {
    Close();
    std::unique_lock lk(doneMu_);
    doneCv_.wait_for(lk, std::chrono::seconds(5), [this] { return done_; });
  }

  // New settings on the same listener. Open HTTP connections are closed:
  // they would go on serving the old secret.
  void Reconfigure(std::shared_ptr<const Router> router, std::shared_ptr<const tls::Config> tls,
                   ConnTimeouts timeouts) {
    router_.store(std::move(router));
    tls_.store(std::move(tls));
    SetTimeouts(timeouts);
    conns_->CloseAll();
  }

  const net::ListenerPtr& Listener() const { return l_; }

 private:
  void SetTimeouts(ConnTimeouts t) {
    headMs_.store(t.head.count());
    idleMs_.store(t.idle.count());
  }
  ConnTimeouts Timeouts() const {
    return {std::chrono::milliseconds(headMs_.load()), std::chrono::milliseconds(idleMs_.load())};
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> self) {
    struct Done {
      Server& s;
      ~Done() {
        std::lock_guard lk(s.doneMu_);
        s.done_ = true;
        s.doneCv_.notify_all();
      }
    } done{*self};
    listener::RetryBackoff backoff;
    for (;;) {
      auto c = co_await self->l_->Accept();
      if (!c) {
        if (self->closed_.load()) {
          log::Errorln("External controller{} serve error: {}", Word(self->kind_), "http: Server closed");
          co_return;
        }
        co_await backoff.Wait();
        continue;
      }
      backoff.Reset();
      net::ConnPtr conn = std::move(*c);
      auto ex = conn->GetExecutor();
      runtime::Spawn(ex, Serve(self, std::move(conn)), "control api connection");
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Server> self, net::ConnPtr raw) {
    std::shared_ptr<ConnSet> conns = self->conns_;
    conns->Add(raw);
    const net::Conn* key = raw.get();
    auto forget = [conns, key] { conns->Remove(key); };
    const std::shared_ptr<const Router> router = self->router_.load();
    const std::shared_ptr<const tls::Config> tlsCfg = self->tls_.load();
    const ConnTimeouts timeouts = self->Timeouts();
    if (self->closed_.load()) {
      raw->Close();
    } else if (tlsCfg) {
      // OpenSSL 3.0 has no ECH: with ECH keys the own TLS 1.3 server answers.
      std::shared_ptr<tls::TLSConn> t;
      if (tlsCfg->GetEncryptedClientHelloKeys) {
        t = tls::own::Conn::Server(raw, tlsCfg);
      } else {
        t = tls::Conn::Server(raw, tlsCfg);
      }
      // A client that never finishes its hello is let go like one that
      // never sends its request head.
      raw->SetDeadline(net::Clock::now() + timeouts.head);
      Error err = co_await t->HandshakeContext(Context::Background());
      raw->SetDeadline(net::kNoDeadline);
      if (err) {
        raw->Close();
      } else if (t->State().NegotiatedProtocol == "h2") {
        co_await ServeHTTP2(t, router, timeouts);
      } else {
        co_await ServeHTTP1(t, router, forget, timeouts);
      }
    } else {
      co_await ServeHTTP1(raw, router, forget, timeouts);
    }
    conns->Remove(key);
  }

  Kind kind_;
  net::ListenerPtr l_;
  std::atomic<std::shared_ptr<const Router>> router_;
  std::atomic<std::shared_ptr<const tls::Config>> tls_;
  std::shared_ptr<ConnSet> conns_ = std::make_shared<ConnSet>();
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::milliseconds::rep> headMs_{0}, idleMs_{0};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

struct Slot {
  std::mutex mu;  // one re-creation of a kind at a time
  std::shared_ptr<Server> server;
  // What the server was opened on, as configured: the same address and
  // mark keep its listener.
  std::string addr;
  int32_t mark = 0;
};

Slot& SlotOf(Kind k) {
  static Slot slots[4];
  return slots[static_cast<int>(k)];
}

atomic::TypedValue<std::string>& UIPath() {
  static atomic::TypedValue<std::string> path;
  return path;
}

std::shared_ptr<const Router> NewRouter(const Config& cfg, Kind kind) {
  RouterOptions o;
  // Only a browser can be led into a rebinding, and over TLS it would meet
  // a certificate for another name; sockets and pipes are no web origin.
  o.CheckHost = kind == Kind::kTCP && cfg.Secret.empty();
  std::string_view host, port;
  if (netip::SplitHostPort(cfg.Addr, host, port)) o.OwnHost = std::string(host);
  o.IsDebug = cfg.IsDebug;
  o.Secret = cfg.Secret;
  o.DohServer = cfg.DohServer;
  o.cors.AllowOrigins = cfg.AllowOrigins;
  o.cors.AllowPrivateNetwork = cfg.AllowPrivateNetwork;
  o.UIPath = UIPath().Load();
  return std::make_shared<const Router>(std::move(o));
}

// Whether a TCP listen address reaches beyond this machine.
bool BeyondLoopback(const std::string& addr) {
  std::string_view host, port;
  if (!netip::SplitHostPort(addr, host, port)) return true;
  if (host.empty()) return true;
  if (host == "localhost") return false;
  auto ip = netip::IPAddr::Parse(host);
  return !ip || !ip->IsLoopback();
}

Result<std::shared_ptr<const tls::Config>> TLSConfig(const Config& cfg) {
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return loader.error();
  auto t = std::make_shared<tls::Config>();
  t->Time = [] { return ca::Now(); };
  t->NextProtos = {"h2", "http/1.1"};
  t->GetCertificate = [l = *loader](const tls::ClientHelloInfo&) { return l(); };
  const tls::ClientAuthType policy = listener::ParseClientAuthType(cfg.ClientAuthType, !cfg.ClientAuthCert.empty());
  t->ClientAuth = policy;
  if (policy == tls::ClientAuthType::VerifyClientCertIfGiven ||
      policy == tls::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return pool.error();
    t->ClientCAs = std::move(*pool);
  }
  if (auto err = ech::LoadECHKey(cfg.EchKey, *t)) return err;
  return std::shared_ptr<const tls::Config>(std::move(t));
}

// The socket of the Unix-socket kind: its directory made when missing,
// whatever lay at the path removed, the socket for the user alone.
Result<net::ListenerPtr> ListenUnix(const asio::any_io_executor& ex, const std::string& addr) {
  const std::string path = constant::Path().Resolve(addr);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::Format("unix socket path is longer than {} bytes: {}", sizeof(sockaddr_un::sun_path) - 1, path);
  }
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
      std::string part = dir.substr(0, at);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        return Error::Wrap("mkdir " + part, Error(std::error_code(errno, std::system_category())));
      }
      if (at == std::string::npos) break;
    }
  }
  ::unlink(path.c_str());
  return adapter::inbound::ListenUnixPipe(ex, path, adapter::inbound::PipeSecurity::OwnerOnly(::getuid()), 0600);
}

void WarnIfOpen(const Config& cfg, const std::string& addr, const net::ListenerPtr& l) {
  if (cfg.Secret.empty() && BeyondLoopback(addr)) {
    log::Warnln("The control API at {} is reachable from other machines and has no secret: anyone who can "
                "reach it controls the engine; set a secret",
                l->Addr().String());
  }
}

void recreateKind(Kind kind, const Config& cfg) {
  Slot& slot = SlotOf(kind);
  std::lock_guard lk(slot.mu);
  const bool tcpKind = kind == Kind::kTCP || kind == Kind::kTLS;
  const std::string& addr = kind == Kind::kTCP ? cfg.Addr : cfg.TLSAddr;
  std::shared_ptr<const tls::Config> tlsCfg;
  if (kind == Kind::kTLS && !addr.empty()) {
    auto t = TLSConfig(cfg);
    if (!t) {
      if (slot.server) slot.server->CloseAndWait();
      slot.server.reset();
      return LogListenError(kind, t.error());
    }
    tlsCfg = *t;
  }
  // An unchanged TCP address keeps its socket: closing and binding again
  // races the close and can leave the port unbound. Socket paths are bound
  // anew, which removing the file makes safe.
  if (tcpKind && slot.server && !addr.empty() && slot.addr == addr && slot.mark == cfg.RoutingMark) {
    slot.server->Reconfigure(NewRouter(cfg, kind), std::move(tlsCfg), cfg.Timeouts);
    WarnIfOpen(cfg, addr, slot.server->Listener());
    log::Infoln("RESTful API{} listening at: {}", Word(kind), slot.server->Listener()->Addr().String());
    return;
  }
  if (slot.server) {
    slot.server->CloseAndWait();
    slot.server.reset();
  }
  const asio::any_io_executor ex = listener::PickExecutor();
  Result<net::ListenerPtr> l = Error();
  switch (kind) {
    case Kind::kTCP:
    case Kind::kTLS: {
      if (addr.empty()) return;
      adapter::inbound::ListenConfig lc;
      lc.SetRouteMark(cfg.RoutingMark);
      l = lc.ListenOn(ex, "tcp", addr);
      if (!l) return LogListenError(kind, l.error());
      WarnIfOpen(cfg, addr, *l);
      break;
    }
    case Kind::kUnix:
      if (cfg.UnixAddr.empty()) return;
      l = ListenUnix(ex, cfg.UnixAddr);
      if (!l) return LogListenError(kind, l.error());
      break;
    case Kind::kPipe: {
      if (cfg.PipeAddr.empty()) return;
      constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
      if (cfg.PipeAddr.size() < 9 || cfg.PipeAddr.compare(0, kPrefix.size(), kPrefix) != 0) {
        log::Errorln("External controller pipe listen error: windows namedpipe must start with \"{}\"", kPrefix);
        return;
      }
      l = adapter::inbound::ListenNamedPipe(ex, cfg.PipeAddr);
      if (!l) return LogListenError(kind, l.error());
      break;
    }
  }
  const std::string at = kind == Kind::kPipe ? cfg.PipeAddr : (*l)->Addr().String();
  log::Infoln("RESTful API{} listening at: {}", Word(kind), at);
  slot.server = std::make_shared<Server>(kind, std::move(*l), NewRouter(cfg, kind), std::move(tlsCfg), cfg.Timeouts);
  slot.addr = addr;
  slot.mark = cfg.RoutingMark;
  slot.server->Start(ex);
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  for (Kind k : {Kind::kTCP, Kind::kTLS, Kind::kUnix, Kind::kPipe}) recreateKind(k, cfg);
}

void SetUIPath(std::string dir) { UIPath().Store(std::move(dir)); }

void CloseAll() {
  for (Kind k : {Kind::kTCP, Kind::kTLS, Kind::kUnix, Kind::kPipe}) {
    Slot& slot = SlotOf(k);
    std::lock_guard lk(slot.mu);
    if (slot.server) slot.server->Close();
    slot.server.reset();
  }
}

Config ControllerConfig(const config::Config& c) {
  Config r;
  r.Addr = c.controller.ExternalController;
  r.TLSAddr = c.controller.ExternalControllerTLS;
  r.UnixAddr = c.controller.ExternalControllerUnix;
  r.PipeAddr = c.controller.ExternalControllerPipe;
  r.RoutingMark = static_cast<int32_t>(c.controller.ExternalControllerRoutingMark);
  r.Secret = c.controller.Secret;
  r.Certificate = c.tls.Certificate;
  r.PrivateKey = c.tls.PrivateKey;
  r.ClientAuthType = c.tls.ClientAuthType;
  r.ClientAuthCert = c.tls.ClientAuthCert;
  r.EchKey = c.tls.EchKey;
  r.DohServer = c.controller.ExternalDohServer;
  r.IsDebug = c.general.LogLevel == log::LogLevel::kDebug;
  r.AllowOrigins = c.controller.Cors.AllowOrigins;
  r.AllowPrivateNetwork = c.controller.Cors.AllowPrivateNetwork;
  return r;
}

void ApplyController(const config::Config& cfg) {
  CaptureExecutable();
  if (!cfg.controller.ExternalUI.empty()) SetUIPath(constant::Path().Resolve(cfg.controller.ExternalUI));
  ReCreateServer(ControllerConfig(cfg));
}

}  // namespace veltrane::hub::route
