#include "core/transport/zorev/client.h"
#include "core/transport/zorev/queue.h"

#include "core/common/base64/base64.h"
#include "core/common/convert/url.h"
#include "core/common/crypto/cipher.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/fingerprint.h"
#include "core/transport/mkcp/mkcp.h"

#include <boost/asio/steady_timer.hpp>

#include <list>

namespace veltrane::transport::zorev {

const Error ErrIncorrectALPN = Error::New("zorev: incorrect ALPN negotiated");
const Error ErrIncorrectALPNTryAgain = Error::New("zorev: incorrect ALPN negotiated, try again");

namespace {

// The server address a request's dial is for, carried in its context.
const int kAddrKeyTag = 0;
const void* const kAddrKey = &kAddrKeyTag;

// host:port of a URL authority; 443 when none is written, brackets around
// a host holding ":".
std::string RoundTripAddr(std::string_view authority) {
  std::string host, port;
  convert::SplitHostPortLoose(authority, host, port);
  if (port.empty()) port = "443";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

}  // namespace

// ---- the round tripper

struct ALPNRoundTripper::Parked : std::enable_shared_from_this<Parked> {
  explicit Parked(net::ConnPtr c) : conn(std::move(c)), timer(conn->GetExecutor()) {}
  net::ConnPtr conn;
  asio::steady_timer timer;  // on conn's executor
  std::mutex mu;
  bool claimed = false;

  void Start(std::chrono::milliseconds after) {
    asio::post(timer.get_executor(), [self = shared_from_this(), after] {
      self->timer.expires_after(after);
      self->timer.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->Close();
      });
    });
  }
  void stopTimer() {
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
  // The connection, once; none when it went already.
  net::ConnPtr Claim() {
    std::lock_guard lk(mu);
    if (claimed) return nullptr;
    claimed = true;
    stopTimer();
    return conn;
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      if (claimed) return;
      claimed = true;
    }
    stopTimer();
    conn->Close();
  }
};

std::shared_ptr<ALPNRoundTripper> ALPNRoundTripper::New(httpclient::DialFunc dial, int64_t h2PoolSize) {
  std::shared_ptr<ALPNRoundTripper> rt(new ALPNRoundTripper());
  rt->dial_ = std::move(dial);
  std::weak_ptr<ALPNRoundTripper> weak = rt;
  auto through = [weak](bool h2) {
    // The coroutine takes its state as parameters: a capturing coroutine
    // lambda would read its captures from a closure that may be gone.
    return [weak, h2](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
      return [](std::weak_ptr<ALPNRoundTripper> weak, bool h2,
                Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
        auto self = weak.lock();
        if (!self) co_return Error(NetErrc::closed);
        std::string addr;
        if (ctx) {
          if (auto a = ctx->ValueAs<std::string>(kAddrKey)) addr = *a;
        }
        co_return co_await self->dialExpecting(ctx, std::move(addr), h2);
      }(weak, h2, std::move(ctx));
    };
  };
  rt->h1_ = httpclient::NewHTTP1Transport(through(false));
  const int64_t n = h2PoolSize < 2 ? 1 : h2PoolSize;
  for (int64_t i = 0; i < n; i++) rt->h2_.push_back(httpclient::NewHTTP2Transport(through(true)));
  return rt;
}

ALPNRoundTripper::~ALPNRoundTripper() = default;

size_t ALPNRoundTripper::NextH2() const {
  std::lock_guard lk(const_cast<std::mutex&>(state_));
  return next_;
}

uint32_t ALPNRoundTripper::RequestBodyWindow(const std::string& addr) const {
  std::lock_guard lk(const_cast<std::mutex&>(state_));
  auto it = connectWithH1_.find(addr);
  if (it != connectWithH1_.end() && it->second) return h1_->RequestBodyWindow();
  return h2_[next_]->RequestBodyWindow();
}

size_t ALPNRoundTripper::ParkedCount() const {
  std::lock_guard lk(const_cast<std::mutex&>(state_));
  return parked_.size();
}

asio::awaitable<Result<httpclient::Response>> ALPNRoundTripper::RoundTrip(httpclient::Request req) {
  if (req.scheme != "https") co_return Error::Format("zorev: unsupported url scheme \"{}\"", req.scheme);
  const std::string addr = RoundTripAddr(req.host);
  if (!req.ctx) req.ctx = Context::Background();
  req.ctx = Context::WithValue(req.ctx, kAddrKey, std::make_shared<const std::string>(addr));
  for (int attempt = 0; attempt < 5; attempt++) {
    httpclient::RoundTripperPtr t;
    {
      std::lock_guard lk(state_);
      auto it = connectWithH1_.find(addr);
      if (it != connectWithH1_.end() && it->second) {
        t = h1_;
      } else {
        t = h2_[next_];
        next_ = (next_ + 1) % h2_.size();
      }
    }
    auto r = co_await t->RoundTrip(req);
    if (!r && r.error().Is(ErrIncorrectALPNTryAgain)) continue;
    co_return r;
  }
  co_return ErrIncorrectALPN;
}

void ALPNRoundTripper::parkLocked(const Key& k, net::ConnPtr c) {
  if (closed_) {
    c->Close();
    return;
  }
  auto p = std::make_shared<struct Parked>(std::move(c));
  if (auto it = parked_.find(k); it != parked_.end()) {
    it->second->Close();
    it->second = p;
  } else {
    parked_.emplace(k, p);
  }
  p->Start(parkFor);
}

asio::awaitable<Result<net::ConnPtr>> ALPNRoundTripper::dialExpecting(Context::Ptr ctx, std::string addr, bool h2) {
  if (auto ec = co_await mu_.Lock()) co_return Error(ec);
  runtime::AsyncLockGuard guard(mu_);
  {
    std::lock_guard lk(state_);
    if (closed_) co_return Error(NetErrc::closed);
    auto h1 = connectWithH1_.find(addr);
    if ((h1 != connectWithH1_.end() && h1->second) == h2) co_return ErrIncorrectALPNTryAgain;
    if (auto it = parked_.find(Key{addr, h2}); it != parked_.end()) {
      auto p = it->second;
      parked_.erase(it);
      if (auto c = p->Claim()) co_return c;
    }
  }
  auto c = co_await dial_(ctx);
  if (!c) co_return c.error();
  const auto st = tls::GetTLSConnectionState(*c);
  const bool gotH2 = st.NegotiatedProtocol == "h2";
  if (st.HandshakeComplete && gotH2 != h2) {
    std::lock_guard lk(state_);
    parkLocked(Key{addr, gotH2}, *c);
    connectWithH1_[addr] = !gotH2;
    co_return ErrIncorrectALPNTryAgain;
  }
  co_return *c;
}

void ALPNRoundTripper::Close() {
  std::map<Key, std::shared_ptr<struct Parked>> parked;
  {
    std::lock_guard lk(state_);
    if (closed_) return;
    closed_ = true;
    parked.swap(parked_);
  }
  for (auto& [k, p] : parked) p->Close();
  httputils::CloseTransport(*h1_);
  for (auto& t : h2_) httputils::CloseTransport(*t);
}

// ---- one session

namespace {

class Session final : public net::PacketConn {
 public:
  Session(asio::any_io_executor ex, const Context::Ptr& parent, std::string id, std::shared_ptr<ALPNRoundTripper> rt,
          const convert::URL& u, const Config& cfg, std::shared_ptr<std::atomic<int64_t>> inFlight)
      : ex_(std::move(ex)),
        inFlightTotal_(std::move(inFlight)),
        id_(std::move(id)),
        rt_(std::move(rt)),
        host_(u.RawAuthorityHost.empty() ? u.Host : u.RawAuthorityHost),
        addr_(RoundTripAddr(host_)),
        rawQuery_(u.RawQuery),
        pollMs_(std::max<int64_t>(kMinPollingIntervalMs, cfg.PollingIntervalInitial)),
        maxRequest_(cfg.MaxRequestSize),
        maxDelayMs_(std::max<int64_t>(0, cfg.MaxWriteDelay)),
        writer_(256),
        reader_(256) {
    std::tie(ctx_, cancel_) = Context::WithCancel(parent);
    // The path as written: from after the authority up to the query.
    std::string_view before = u.RawBeforeQuery;
    if (auto at = before.find("//"); at != std::string_view::npos) {
      before.remove_prefix(at + 2);
      auto slash = before.find('/');
      path_ = slash == std::string_view::npos ? "/" : std::string(before.substr(slash));
    }
    if (path_.empty()) path_ = "/";
  }

  void Start() {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    std::weak_ptr<Session> weak = self;
    // The client's end (or ours) ends every wait.
    ctxEnd_ = ctx_->AfterFunc(ex_, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
    runtime::Spawn(ex_, poll(self), "zorev poll");
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto w = std::make_shared<runtime::Waker>(ex_);
    asio::steady_timer t(ex_);
    for (;;) {
      if (ctx_->Done()) co_return net::PacketResult{0, {}, make_error_code(std::errc::operation_canceled)};
      const int64_t d = readDeadline_.load();
      if (d != 0) {
        const auto at = net::TimePoint(net::Clock::duration(d));
        if (net::Clock::now() >= at) co_return net::PacketResult{0, {}, make_error_code(NetErrc::timeout)};
        t.expires_at(at);
        t.async_wait([w](const boost::system::error_code& ec) {
          if (!ec) w->Wake();
        });
      }
      auto p = co_await reader_.Pop(w);
      t.cancel();
      if (p) {
        const size_t n = std::min(b.size(), p->size());
        std::copy_n(p->data(), n, b.data());
        co_return net::PacketResult{n, {}, {}};
      }
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address&) override {
    if (ctx_->Done()) co_return make_error_code(std::errc::operation_canceled);
    const int64_t d = writeDeadline_.load();
    if (d != 0 && net::Clock::now() >= net::TimePoint(net::Clock::duration(d)))
      co_return make_error_code(NetErrc::timeout);
    std::vector<uint8_t> p(b.begin(), b.end());
    const bool queued = co_await writer_.Push(std::move(p));
    if (!queued) co_return make_error_code(std::errc::operation_canceled);
    co_return std::error_code{};
  }

  std::error_code Close() override {
    cancel_();
    writer_.Close();
    reader_.Close();
    slotFree_->Wake();
    return {};
  }
  net::Address LocalAddr() const override {
    std::lock_guard lk(addrMu_);
    return local_;
  }
  net::Address RemoteAddr() const {
    std::lock_guard lk(addrMu_);
    return remote_;
  }
  void SetReadDeadline(net::TimePoint t) override { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(net::TimePoint t) override { writeDeadline_.store(t.time_since_epoch().count()); }

 private:
  static asio::awaitable<void> poll(std::shared_ptr<Session> self) {
    auto w = std::make_shared<runtime::Waker>(self->ex_);
    asio::steady_timer t(self->ex_);
    using ms = std::chrono::milliseconds;
    while (!self->ctx_->Done()) {
      // On HTTP/2 a body stays within the stream window the server grants
      // at once: a larger one waits for its WINDOW_UPDATEs, which a front
      // such as nginx sends only as it passes the body on, and the
      // conversation's round trip grows with every wait. The packets of a
      // burst go as several requests at once instead.
      int64_t limit = self->maxRequest_;
      if (const int64_t win = self->rt_->RequestBodyWindow(self->addr_); win > 0 && (limit <= 0 || win < limit))
        limit = win;
      std::vector<uint8_t> body;
      auto deadline = net::Clock::now() + ms(self->pollMs_);
      bool first = true;
      if (self->nextWrite_) {
        deadline = net::Clock::now() + ms(self->maxDelayMs_);
        (void)AppendBundle(body, *self->nextWrite_);
        self->nextWrite_.reset();
        first = false;
      }
      for (;;) {
        if (self->ctx_->Done()) co_return;
        if (net::Clock::now() >= deadline) break;
        t.expires_at(deadline);
        t.async_wait([w](const boost::system::error_code& ec) {
          if (!ec) w->Wake();
        });
        auto p = co_await self->writer_.Pop(w);
        t.cancel();
        if (!p) continue;  // the timer, or the end: looked at above
        if (first) {
          deadline = net::Clock::now() + ms(self->maxDelayMs_);
          first = false;
        }
        if (limit > 0 && int64_t(body.size() + p->size() + 2) > limit) {
          // A packet that fits no request goes alone in its own.
          if (body.empty()) {
            (void)AppendBundle(body, *p);
          } else {
            self->nextWrite_ = std::move(p);
          }
          break;
        }
        if (AppendBundle(body, *p)) break;  // refused: dropped, and the body goes
      }
      // Bounded requests per session: the newest ends the oldest answered
      // one, whose packets, if any were still coming down, the conversation
      // retransmits. A request not yet answered may still be carrying its
      // body: ending it would lose every packet going up in it, so while
      // none is answered the next request waits.
      auto [rctx, rcancel] = Context::WithCancel(self->ctx_);
      uint64_t id = 0;
      for (;;) {
        Context::CancelFunc evicted;
        bool full = false;
        {
          std::lock_guard lk(self->inFlightMu_);
          if (self->inFlight_.size() >= kMaxRequestsInFlight) {
            auto it = std::find_if(self->inFlight_.begin(), self->inFlight_.end(),
                                   [](const InFlight& r) { return r.answered; });
            if (it != self->inFlight_.end()) {
              evicted = std::move(it->cancel);
              self->inFlight_.erase(it);
            } else {
              full = true;
            }
          }
          self->pollWaiting_ = full;
          if (!full) {
            id = self->nextRequest_++;
            self->inFlight_.push_back(InFlight{id, rcancel, false});
          }
        }
        if (evicted) evicted();
        if (!full) break;
        co_await self->slotFree_->Wait();
        if (self->ctx_->Done()) {
          rcancel();
          co_return;
        }
      }
      runtime::Spawn(self->ex_, exchange(self, std::move(body), rctx, id), "zorev request");
    }
  }

  static asio::awaitable<void> exchange(std::shared_ptr<Session> self, std::vector<uint8_t> body, Context::Ptr rctx,
                                        uint64_t id) {
    if (self->inFlightTotal_) self->inFlightTotal_->fetch_add(1);
    struct Done {
      Session* s;
      uint64_t id;
      // Ends the request's context too, so that the session's keeps no
      // trace of it.
      ~Done() {
        if (s->inFlightTotal_) s->inFlightTotal_->fetch_sub(1);
        Context::CancelFunc cancel;
        {
          std::lock_guard lk(s->inFlightMu_);
          for (auto it = s->inFlight_.begin(); it != s->inFlight_.end(); ++it) {
            if (it->id != id) continue;
            cancel = std::move(it->cancel);
            s->inFlight_.erase(it);
            break;
          }
          if (s->pollWaiting_) s->slotFree_->Wake();
        }
        if (cancel) cancel();
      }
    } done{self.get(), id};
    std::weak_ptr<Session> weak = self;
    httputils::ConnObtainedHook hook = [weak](const net::Address& local, const net::Address& remote) {
      if (auto s = weak.lock()) {
        std::lock_guard lk(s->addrMu_);
        s->local_ = local;
        s->remote_ = remote;
      }
    };
    httpclient::Request req;
    req.method = "POST";
    req.scheme = "https";
    req.host = self->host_;
    req.path = self->path_;
    req.rawQuery = self->rawQuery_;
    req.header.Set(kSessionHeader, self->id_);
    req.bodyBytes = std::move(body);
    req.ctx = Context::WithValue(rctx, httputils::ConnObtainedHookKey,
                                 std::make_shared<const httputils::ConnObtainedHook>(std::move(hook)));
    auto r = co_await self->rt_->RoundTrip(std::move(req));
    // A failed request loses its packets; the conversation retransmits.
    if (!r) co_return;
    self->answered(id);
    auto respBody = r->body;
    BundleReader br([respBody](std::span<uint8_t> b) { return respBody->Read(b); });
    // An evicted request's response ends with it.
    auto stop = rctx->AfterFunc(self->ex_, [respBody] { respBody->Close(); });
    for (;;) {
      if (rctx->Done()) break;
      auto p = co_await br.Next();
      if (!p || !*p) break;
      bool queued = co_await self->reader_.Push(std::move(**p));
      if (!queued) break;
    }
    stop->Stop();
    respBody->Close();
  }

  // The request's response head has come: its body is through.
  void answered(uint64_t id) {
    std::lock_guard lk(inFlightMu_);
    for (auto& r : inFlight_) {
      if (r.id != id) continue;
      r.answered = true;
      if (pollWaiting_) slotFree_->Wake();
      break;
    }
  }

  struct InFlight {
    uint64_t id;
    Context::CancelFunc cancel;
    bool answered;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<std::atomic<int64_t>> inFlightTotal_;
  std::mutex inFlightMu_;
  std::list<InFlight> inFlight_;  // oldest first
  uint64_t nextRequest_ = 0;
  // The polling task waits on slotFree_ for a request to be answered or
  // to end while all are unanswered.
  bool pollWaiting_ = false;
  std::shared_ptr<runtime::Waker> slotFree_ = std::make_shared<runtime::Waker>(ex_);
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<Context::AfterFuncHandle> ctxEnd_;
  std::string id_;
  std::shared_ptr<ALPNRoundTripper> rt_;
  std::string host_, addr_, path_, rawQuery_;
  int64_t pollMs_, maxRequest_, maxDelayMs_;
  AsyncQueue<std::vector<uint8_t>> writer_, reader_;
  std::optional<std::vector<uint8_t>> nextWrite_;  // the polling task's alone
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
  mutable std::mutex addrMu_;
  net::Address local_, remote_;
};

// The conversation. Close closes it, so its queued data and close
// handshake still travel; its termination closes the session.
class ClientConn final : public net::Conn {
 public:
  ClientConn(std::shared_ptr<mkcp::Conn> c, std::shared_ptr<Session> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~ClientConn() override { Close(); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  std::error_code Close() override {
    if (closed_.exchange(true)) return make_error_code(NetErrc::closed);
    return c_->Close();
  }
  net::Address LocalAddr() const override {
    auto a = s_->LocalAddr();
    return a.IsValid() ? a : c_->LocalAddr();
  }
  net::Address RemoteAddr() const override {
    auto a = s_->RemoteAddr();
    return a.IsValid() ? a : c_->RemoteAddr();
  }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return true; }

 private:
  std::shared_ptr<mkcp::Conn> c_;
  std::shared_ptr<Session> s_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- the client

Result<std::shared_ptr<Client>> Client::New(const Context::Ptr& ctx, httpclient::DialFunc dial, Config cfg) {
  auto url = NormalizeURL(cfg.URL);
  if (!url) return url.error();
  std::shared_ptr<Client> c(new Client());
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(ctx ? ctx : Context::Background());
  c->url_ = *url;
  c->rt_ = ALPNRoundTripper::New(std::move(dial), cfg.H2PoolSize);
  c->cfg_ = std::move(cfg);
  return c;
}

Client::~Client() { Close(); }

Result<std::shared_ptr<net::PacketConn>> Client::NewSession(asio::any_io_executor ex) {
  auto u = convert::ParseURL(url_);
  if (!u) return u.error();
  uint8_t raw[16];
  crypto::RandomBytes(raw);
  auto id = base64::Encode(std::span<const uint8_t>(raw), base64::Alphabet::kURL, base64::Padding::kUnpadded);
  auto s = std::make_shared<Session>(ex, ctx_, std::move(id), rt_, *u, cfg_, inFlight_);
  s->Start();
  return std::shared_ptr<net::PacketConn>(s);
}

asio::awaitable<Result<net::ConnPtr>> Client::Dial(Context::Ptr ctx, asio::any_io_executor ex) {
  if (ctx_->Done()) co_return ctx_->Err();
  if (ctx && ctx->Done()) co_return ctx->Err();
  auto pc = NewSession(ex);
  if (!pc) co_return pc.error();
  auto s = std::static_pointer_cast<Session>(*pc);
  auto c = mkcp::Dial(s, net::Address(), cfg_.KCP);
  if (!c) {
    s->Close();
    co_return c.error();
  }
  co_return net::ConnPtr(std::make_shared<ClientConn>(*c, s));
}

void Client::Close() {
  std::call_once(once_, [this] {
    if (cancel_) cancel_();
    if (rt_) rt_->Close();
  });
}

}  // namespace veltrane::transport::zorev
