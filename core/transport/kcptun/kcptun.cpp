#include "core/transport/kcptun/kcptun.h"

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/transport/kcptun/snappy.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/evp.h>

#include <random>

namespace veltrane::transport::kcptun {

namespace {

// The protocol's fixed salt of the key derivation; every peer uses it.
constexpr char kSalt[] = "kcp-go";
constexpr auto kScavengePeriod = std::chrono::seconds(5);

template <typename T>
void Default(T& v, T d) {
  if (v == T{}) v = d;
}

struct Preset {
  const char* mode;
  int nodelay, interval, resend, nc;
};
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

}  // namespace

void Config::FillDefaults() {
  if (Key.empty()) {
    Key = kDefaultKey;
    log::Warnln("kcptun: no key set, using the built-in public key; anyone who knows it can read this traffic");
  }
  Default<std::string>(Crypt, "aes");
  Default<std::string>(Mode, "fast");
  Default(Conn, 1);
  Default(ScavengeTTL, 600);
  Default(MTU, 1350);
  Default(SndWnd, 128);
  Default(RcvWnd, 512);
  Default(DataShard, 10);
  Default(ParityShard, 3);
  Default(Interval, 50);
  Default(SockBuf, 4194304);
  Default(SmuxVer, 1);
  Default(SmuxBuf, 4194304);
  Default(FrameSize, 8192);
  Default(StreamBuf, 2097152);
  Default(KeepAlive, 10);
  for (const auto& p : kPresets)
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

kcp::PacketOptions Config::NewBlock() {
  kcp::PacketOptions o;
  PKCS5_PBKDF2_HMAC_SHA1(Key.data(), int(Key.size()), reinterpret_cast<const uint8_t*>(kSalt), int(sizeof kSalt - 1),
                         4096, int(o.key.size()), o.key.data());
  static const char* const kNames[] = {"null",     "none",    "xor",     "tea",     "xtea",    "3des",
                                       "cast5",    "blowfish", "twofish", "salsa20", "aes-128", "aes-192"};
  bool known = false;
  for (const char* n : kNames) known = known || Crypt == n;
  if (!known) Crypt = "aes";
  o.crypt = Crypt;
  o.dataShards = DataShard;
  o.parityShards = ParityShard;
  return o;
}

kcp::SessionSettings Config::Session() const {
  kcp::SessionSettings s;
  s.nodelay = NoDelay;
  s.interval = Interval;
  s.resend = Resend;
  s.nc = NoCongestion;
  s.sndwnd = uint32_t(std::max(SndWnd, 1));
  s.rcvwnd = uint32_t(std::max(RcvWnd, 1));
  s.mtu = uint32_t(std::max(MTU, 100));
  s.ackNoDelay = AckNodelay;
  s.writeDelay = false;
  s.rateLimit = uint64_t(std::max(RateLimit, 0));
  return s;
}

mux::SessionConfig Config::Smux() const {
  mux::SessionConfig c;
  c.protocol = mux::Protocol::Smux;
  c.smux_version = uint8_t(SmuxVer);
  c.keep_alive_interval = std::chrono::seconds(KeepAlive);
  c.keep_alive_timeout = KeepAlive >= 30 ? std::chrono::seconds(3 * KeepAlive) : std::chrono::seconds(30);
  c.stream_window = uint32_t(std::max(StreamBuf, 1));
  c.session_buffer = size_t(std::max(SmuxBuf, 1));
  c.preface = false;
  return c;
}

Client::Client(Config cfg, Now now) : cfg_(std::move(cfg)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  block_ = cfg_.NewBlock();
}

std::shared_ptr<Client> NewClient(Config cfg) {
  cfg.FillDefaults();
  return std::make_shared<Client>(std::move(cfg));
}

asio::awaitable<Result<mux::SessionPtr>> Client::createConn(Context::Ptr ctx, const DialFunc& dial,
                                                            std::string* local) {
  auto d = co_await dial(ctx);
  if (!d) co_return d.error();
  *local = d->conn->LocalAddr().String();
  // The conversation needs to be unlikely to collide, not secret.
  thread_local std::mt19937 rng{std::random_device{}()};
  const uint32_t conv = uint32_t(rng());
  kcp::SetSocketOptions(d->conn, cfg_.DSCP, cfg_.SockBuf);
  kcp::SessionPtr s = kcp::Dial(d->conn, d->server, conv, block_, cfg_.Session());
  net::ConnPtr c = s;
  if (!cfg_.NoComp) c = std::make_shared<CompStream>(s);
  co_return mux::Session::Client(c, cfg_.Smux());
}

asio::awaitable<Result<net::ConnPtr>> Client::OpenStream(Context::Ptr ctx, DialFunc dial) {
  if (closed_.load()) co_return Error::New("kcptun: client closed");
  if (auto ec = co_await connMu_.Lock()) co_return Error(ec);
  runtime::AsyncLockGuard guard(connMu_);
  if (closed_.load()) co_return Error::New("kcptun: client closed");
  if (!started_) {
    started_ = true;
    muxes_.assign(size_t(std::clamp(cfg_.Conn, 1, 65535)), Slot{});
    if (cfg_.AutoExpire > 0) {
      auto ex = co_await asio::this_coro::executor;
      {
        std::lock_guard lk(scavMu_);
        ticker_ = std::make_shared<asio::steady_timer>(ex);
      }
      runtime::Spawn(ex, Scavenger(shared_from_this()), "kcptun scavenger");
    }
  }
  Slot& slot = muxes_[rr_ % muxes_.size()];
  const auto now = now_();
  const bool expired = cfg_.AutoExpire > 0 && now > slot.expiry;
  if (!slot.session || slot.session->IsClosed() || expired) {
    std::string local;
    auto s = co_await createConn(ctx, dial, &local);
    if (!s) {
      slot.session = nullptr;
      co_return s.error();
    }
    // The session replaced keeps serving its open streams.
    slot.session = *s;
    slot.local = local;
    slot.expiry = now + std::chrono::seconds(cfg_.AutoExpire);
    {
      std::lock_guard lk(scavMu_);
      std::erase_if(all_, [](const std::weak_ptr<mux::Session>& w) { return w.expired(); });
      all_.push_back(slot.session);
    }
    if (cfg_.AutoExpire > 0) {
      std::lock_guard lk(scavMu_);
      retiring_.push_back({slot.session, slot.expiry + std::chrono::seconds(cfg_.ScavengeTTL), slot.local});
    }
  }
  rr_++;
  mux::SessionPtr session = slot.session;
  guard.Release();
  connMu_.Unlock();
  co_return co_await session->Open();
}

void Client::ScavengeOnce() {
  std::lock_guard lk(scavMu_);
  const auto now = now_();
  std::erase_if(retiring_, [&](const Retiring& r) {
    if (r.session->IsClosed()) {
      log::Debugln("scavenger: session normally closed: {}", r.local);
      return true;
    }
    if (now >= r.until) {
      r.session->Close();
      log::Debugln("scavenger: session closed due to ttl: {}", r.local);
      return true;
    }
    return false;
  });
}

size_t Client::Retired() const {
  std::lock_guard lk(scavMu_);
  return retiring_.size();
}

asio::awaitable<void> Client::Scavenger(std::shared_ptr<Client> c) {
  std::shared_ptr<asio::steady_timer> t;
  {
    std::lock_guard lk(c->scavMu_);
    t = c->ticker_;
  }
  while (!c->closed_.load()) {
    t->expires_after(kScavengePeriod);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->closed_.load()) break;
    c->ScavengeOnce();
  }
}

void Client::Close() {
  if (closed_.exchange(true)) return;
  std::vector<mux::SessionPtr> live;
  {
    std::lock_guard lk(scavMu_);
    if (auto t = ticker_) asio::post(t->get_executor(), [t] { t->cancel(); });
    for (auto& w : all_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    all_.clear();
  }
  for (auto& s : live) {
    if (s->IsClosed()) continue;
    if (s->NumStreams() == 0) {
      s->Close();
    } else {
      runtime::Spawn(s->GetExecutor(), Drain(s), "kcptun drain");
    }
  }
}

asio::awaitable<void> Client::Drain(mux::SessionPtr s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!s->IsClosed() && s->NumStreams() > 0) {
    t.expires_after(kScavengePeriod);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s->Close();
}

Server::Server(Config cfg) : cfg_(std::move(cfg)) {
  cfg_.FillDefaults();
  block_ = cfg_.NewBlock();
}

namespace {

asio::awaitable<void> ServeSession(net::ConnPtr c, mux::SessionConfig cfg, std::function<void(net::ConnPtr)> handler) {
  auto ms = co_await mux::Session::Server(c, cfg);
  if (!ms) {
    c->Close();
    co_return;
  }
  for (;;) {
    auto st = co_await (*ms)->Accept();
    if (!st) break;
    handler(*st);
  }
  (*ms)->Close();
}

}  // namespace

asio::awaitable<Error> Server::Serve(net::PacketConnPtr pc, std::function<void(net::ConnPtr)> handler) {
  auto l = kcp::Listen(pc, block_, false);
  kcp::SetSocketOptions(pc, cfg_.DSCP, cfg_.SockBuf);
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return s.error();
    }
    (*s)->Configure(cfg_.Session());
    net::ConnPtr c = *s;
    if (!cfg_.NoComp) c = std::make_shared<CompStream>(c);
    runtime::Spawn(c->GetExecutor(), ServeSession(c, cfg_.Smux(), handler), "kcptun session");
  }
}

}  // namespace veltrane::transport::kcptun
