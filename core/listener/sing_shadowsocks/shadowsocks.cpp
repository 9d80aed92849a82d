#include "core/listener/sing_shadowsocks/shadowsocks.h"

#include "core/common/net/bufconn.h"
#include "core/common/net/sync.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/base/security.h"
#include "core/listener/camouflage/camouflage.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/jls/jls.h"
#include "core/transport/kcptun/kcptun.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/method/method.h"
#include "core/transport/shadowtls/shadowtls.h"
#include "core/transport/simple-obfs/obfs.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_set>

namespace veltrane::listener::sing_shadowsocks {

namespace ai = adapter::inbound;
namespace ssm = transport::shadowsocks::method;

namespace {

// The names the service's table holds, matched exactly.
const std::set<std::string, std::less<>> kServiceMethods = {
    "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128",
    "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a", "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
    "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

// Datagrams of one session waiting in either direction.
constexpr size_t kQueue = 128;

// One client's UDP session: the service writes the client's datagrams
// into one end and reads the replies from it; the listener handler reads
// the datagrams from the other end (one NAT entry for the session) and
// writes the replies into it. A full queue drops, as UDP would.
class SessionEnd final : public net::PacketConn {
 public:
  using Datagrams = std::deque<std::pair<std::vector<uint8_t>, net::Address>>;
  struct Shared {
    std::mutex mu;
    Datagrams queue[2];  // to the handler, to the service
    bool closed = false;
    std::shared_ptr<net::Waker> waker[2];
  };
  SessionEnd(std::shared_ptr<Shared> st, int side, asio::any_io_executor ex, net::Address local)
      : st_(std::move(st)), side_(side), ex_(std::move(ex)), local_(std::move(local)) {}
  ~SessionEnd() override { Close(); }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        auto& q = st_->queue[side_];
        if (!q.empty()) {
          auto [data, addr] = std::move(q.front());
          q.pop_front();
          const size_t n = std::min(b.size(), data.size());
          std::copy_n(data.begin(), n, b.begin());
          co_return net::PacketResult{n, std::move(addr), {}};
        }
        if (st_->closed) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
      }
      if (auto ec = co_await st_->waker[side_]->Wait()) co_return net::PacketResult{0, {}, ec};
    }
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) co_return make_error_code(NetErrc::closed);
      auto& q = st_->queue[1 - side_];
      if (q.size() >= kQueue) co_return std::error_code{};
      q.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), to);
    }
    st_->waker[1 - side_]->Wake();
    co_return std::error_code{};
  }
  std::error_code Close() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return {};
      st_->closed = true;
    }
    st_->waker[0]->Wake();
    st_->waker[1]->Wake();
    return {};
  }
  net::Address LocalAddr() const override { return local_; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<Shared> st_;
  int side_;
  asio::any_io_executor ex_;
  net::Address local_;
};

// A stream whose camouflage layer named a user: the tag travels under the
// service's own wrappers to the handler, which makes it the inbound user.
class LayerUserConn final : public net::WrapperConn {
 public:
  LayerUserConn(net::ConnPtr c, std::string user) : net::WrapperConn(std::move(c)), user_(std::move(user)) {}
  const std::string& User() const { return user_; }

 private:
  std::string user_;
};

// What the service's clients ask for goes to the listener handler (streams,
// with the multiplex name among them) or, per UDP session, into the tunnel.
class TunnelHandler final : public ssm::Handler {
 public:
  explicit TunnelHandler(sing::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}
  asio::awaitable<void> NewConnection(net::ConnPtr conn, net::Address dest) override {
    EndHandshake(*conn);
    sing::SessionMetadata md{"shadowsocks", conn->RemoteAddr(), std::move(dest)};
    auto ctx = Context::Background();
    if (auto tagged = net::FindUpstream<LayerUserConn>(conn)) ctx = sing::WithUser(ctx, tagged->User());
    Error err = co_await handler_->NewConnection(ctx, conn, std::move(md));
    if (err) {
      handler_->NewError(nullptr, err);
      conn->Close();
    }
  }
  asio::awaitable<Result<net::PacketConnPtr>> NewPacketSession(const net::Address& client) override {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<SessionEnd::Shared>();
    st->waker[0] = std::make_shared<net::Waker>(ex);
    st->waker[1] = std::make_shared<net::Waker>(ex);
    auto toHandler = std::make_shared<SessionEnd>(st, 0, ex, net::Address());
    runtime::Spawn(ex, serve(handler_, toHandler, client), "ss-udp-session");
    co_return net::PacketConnPtr(std::make_shared<SessionEnd>(st, 1, ex, client));
  }

 private:
  static asio::awaitable<void> serve(sing::ListenerHandlerPtr h, net::PacketConnPtr pc, net::Address client) {
    sing::SessionMetadata md{"shadowsocks", std::move(client), {}};
    Error err = co_await h->NewPacketConnection(Context::Background(), std::move(pc), std::move(md));
    if (err) h->NewError(nullptr, err);
  }

 private:
  sing::ListenerHandlerPtr handler_;
};

// The salts (AEAD) and IVs (stream ciphers) of first flights seen lately,
// in two generations so that memory stays bounded: a recorded first flight
// sent again is refused. (The 2022 service keeps its own filter.)
class SaltRing {
 public:
  static constexpr size_t kGeneration = 65536;
  bool Add(std::span<const uint8_t> salt) {
    std::string key(salt.begin(), salt.end());
    std::lock_guard lk(mu_);
    if (cur_.count(key) || prev_.count(key)) return false;
    cur_.insert(std::move(key));
    if (cur_.size() >= kGeneration) {
      prev_.swap(cur_);
      cur_.clear();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> cur_, prev_;
};

// The salt or IV size of a method the engine's cipher set knows; 0 for the
// rest ("none", the 2022 methods, the service-only AEAD methods).
size_t FirstFlightNonce(const config::ShadowsocksServer& cfg) {
  if (cfg.Cipher.rfind("2022-", 0) == 0) return 0;
  auto c = transport::shadowsocks::core::PickCipher(cfg.Cipher, {}, cfg.Password.empty() ? "x" : cfg.Password);
  if (!c) return 0;
  if (auto* a = dynamic_cast<const transport::shadowsocks::core::AeadCipher*>(c->get())) return a->cipher->SaltSize();
  if (auto* st = dynamic_cast<const transport::shadowsocks::core::StreamCipher*>(c->get())) return st->IVSize();
  return 0;
}

transport::kcptun::Config KcptunSettings(const config::KcpTun& k) {
  transport::kcptun::Config c;
  static_cast<transport::kcptun::Settings&>(c) = k;
  return c;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What every accepted stream of one listener shares.
struct StreamState {
  std::shared_ptr<ssm::Service> service;
  net::ConnPtr (*obfs)(net::ConnPtr) = nullptr;
  size_t nonce = 0;
  std::shared_ptr<SaltRing> salts;
  std::string inName;
};

asio::awaitable<void> ServeStream(std::shared_ptr<const StreamState> st, net::ConnPtr c) {
  // The camouflage layer's user, on the stream as accepted.
  std::string user = LayerUser(c);
  if (st->obfs) c = st->obfs(c);
  if (st->salts) {
    auto b = net::NewBufferedConn(c);
    auto peeked = co_await b->Peek(static_cast<int64_t>(st->nonce));
    if (peeked.ec || peeked.bytes.size() != st->nonce) {
      c->Close();
      co_return;
    }
    if (!st->salts->Add(peeked.bytes)) {
      LogRefusedLogin("Shadowsocks", st->inName, c->RemoteAddr(), "replayed first flight");
      co_await HoldUntilDeadline(std::move(b));
      co_return;
    }
    // What the peek read replays in front of the stream, and the
    // reader's buffer goes with the last of it.
    auto held = b->ReadCached();
    if (held) c = net::NewCachedConn(c, std::move(*held));
  }
  if (!user.empty()) c = std::make_shared<LayerUserConn>(c, std::move(user));
  auto err = co_await st->service->NewConnection(c);
  if (!err) co_return;
  const auto from = c->RemoteAddr();
  if (err.Is(ssm::ErrReplayed)) {
    LogRefusedLogin("Shadowsocks", st->inName, from, "replayed first flight");
  } else if (err.Is(ssm::ErrNotAuthenticated)) {
    LogRefusedLogin("Shadowsocks", st->inName, from, "authentication failed: " + err.Message());
  } else if (err.Is(ssm::ErrBadRequest)) {
    log::Infoln("[Shadowsocks] inbound {} got a bad request from {}: {}", st->inName, from.String(), err.Message());
  } else {
    // A client that left or went silent tried no key.
    log::Debugln("[Shadowsocks] inbound {}: {} sent no whole request: {}", st->inName, from.String(), err.Message());
  }
  co_await HoldUntilDeadline(std::move(c));
}

// One UDP socket carrying kcptun: each smux stream is a Shadowsocks
// stream, under the same header deadline as an accepted TCP stream.
asio::awaitable<void> ServeKcptun(std::shared_ptr<transport::kcptun::Server> kcp, std::shared_ptr<const StreamState> st,
                                  net::PacketConnPtr u) {
  // Named first: g++ 12 may destroy a capturing lambda built inside a
  // co_await twice.
  std::function<void(net::ConnPtr)> serve = [st](net::ConnPtr s) {
    BeginHandshake(*s);
    auto ex = s->GetExecutor();
    runtime::Spawn(ex, ServeStream(st, std::move(s)), "shadowsocks kcptun conn");
  };
  auto err = co_await kcp->Serve(u, std::move(serve));
  if (err) log::Debugln("[Shadowsocks] kcptun on {} ended: {}", u->LocalAddr().String(), err.Message());
}

}  // namespace

Result<std::shared_ptr<ssm::Service>> NewService(const config::ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                                 ai::Additions additions) {
  if (additions.empty()) additions = DefaultAdditions("DEFAULT-SHADOWSOCKS");
  auto h = sing::ListenerHandler::New({.Tunnel = std::move(tunnel),
                                       .Type = constant::Type::kShadowSocks,
                                       .Additions = std::move(additions),
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  auto handler = std::make_shared<TunnelHandler>(std::move(*h));
  if (kServiceMethods.count(cfg.Cipher)) return ssm::Service::New(cfg.Cipher, cfg.Password, handler);
  // The engine's own cipher set: names in any letter case.
  auto cipher = transport::shadowsocks::core::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) return cipher.error();
  auto svc = ssm::Service::New(Lower(cfg.Cipher), cfg.Password, handler);
  if (!svc) return transport::shadowsocks::core::ErrCipherUnsupported;
  return svc;
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  const std::string inName = InNameOf(additions.empty() ? DefaultAdditions("DEFAULT-SHADOWSOCKS") : additions);
  auto svc = NewService(cfg, tunnel, std::move(additions));
  if (!svc) return svc.error();
  if (auto err = CheckSecurityModes({.ShadowTLS = cfg.ShadowTLS.Enable,
                                     .ResTLS = cfg.ResTLS.Enable,
                                     .JLS = cfg.JLSConfig.Enable})) {
    return err;
  }
  auto layer = CamouflageWrap(tunnel, cfg.ShadowTLS, cfg.ResTLS, cfg.JLSConfig);
  if (!layer) return layer.error();
  net::ConnPtr (*obfs)(net::ConnPtr) = nullptr;
  if (cfg.SimpleObfs.Enable) {
    if (cfg.SimpleObfs.Mode == "tls") {
      obfs = transport::simpleobfs::NewTLSObfsServer;
    } else if (cfg.SimpleObfs.Mode == "http") {
      obfs = transport::simpleobfs::NewHTTPObfsServer;
    } else {
      return Error::Format("unsupported simple obfs mode: {}", cfg.SimpleObfs.Mode);
    }
  }
  std::shared_ptr<ssm::Service> service = *svc;
  const size_t nonce = FirstFlightNonce(cfg);
  auto salts = nonce ? std::make_shared<SaltRing>() : nullptr;
  ProtocolSockets p;
  p.name = "shadowsocks";
  p.wrap = std::move(*layer);
  auto st = std::make_shared<const StreamState>(StreamState{service, obfs, nonce, salts, inName});
  auto handle = [st](net::ConnPtr c) { return ServeStream(st, std::move(c)); };
  if (cfg.KcpTun.Enable) {
    // kcptun takes the UDP socket of every address whatever udp says, and
    // no TCP socket is opened.
    auto kcp = std::make_shared<transport::kcptun::Server>(KcptunSettings(cfg.KcpTun));
    p.packets = [kcp, st](net::PacketConnPtr u) { return ServeKcptun(kcp, st, std::move(u)); };
    return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
  }
  p.stream = std::move(handle);
  if (cfg.Udp) p.packets = [service](net::PacketConnPtr u) { return service->ServePackets(std::move(u)); };
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::sing_shadowsocks
