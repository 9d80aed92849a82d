#include "core/transport/zorev/server.h"

#include "core/common/base64/base64.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/mkcp/mkcp.h"
#include "core/transport/zorev/queue.h"

#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <list>
#include <map>

namespace veltrane::transport::zorev {

namespace {

using Packet = std::vector<uint8_t>;
// What the mKCP listener reads from a session.
constexpr size_t kPacketCut = 2000;
// Bytes of queued packets one response write gathers.
constexpr size_t kBatch = 64 << 10;

// The client's TCP address of a request; none when it does not parse.
net::Address TCPAddr(std::string_view text) {
  std::string_view host, port;
  if (!netip::SplitHostPort(text, host, port)) return {};
  auto ip = netip::IPAddr::Parse(host);
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (!ip || ec != std::errc() || end != port.data() + port.size()) return {};
  return net::Address::TCP({*ip, p});
}

}  // namespace

class PacketConn;

// One client's session: the packets it uploaded wait for the mKCP side in
// up_, the packets the mKCP side sends wait for a response in down_.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(const Context::Ptr& parent, std::string id, net::Address remote, const Config& cfg)
      : id(std::move(id)),
        remote(std::move(remote)),
        down(size_t(std::max<int64_t>(0, cfg.PacketWritingBuffer))),
        up(256),
        maxWriteSize_(cfg.MaxWriteSize),
        maxWriteDuration_(std::max<int64_t>(0, cfg.MaxWriteDurationMs)),
        maxConns_(cfg.MaxSimultaneousWriteConnection) {
    std::tie(ctx, cancel_) = Context::WithCancel(parent);
    // The mKCP side sees the client's TCP address; the session's own key
    // rides along so that its replies find the session again.
    const auto& raw = this->remote;
    addr = net::Address::Custom("tcp", raw.IsValid() ? raw.String() : std::string(),
                                net::Address::Socks(raw.IP(), this->id, raw.Port()));
    touch();
  }

  void End() {
    cancel_();
    up.Close();
    down.Close();
  }
  bool Ended() const { return ctx->Done(); }
  void touch() {
    lastRequest_.store(net::Clock::now().time_since_epoch().count());
  }

  // The mKCP side's write: never waits; a packet without room (or, with no
  // queue, without a waiting response) is dropped.
  std::error_code Write(std::span<const uint8_t> b) {
    if (Ended()) return make_error_code(std::errc::operation_canceled);
    Packet p(b.begin(), b.end());
    (void)down.TryPush(p);
    return {};
  }

  asio::awaitable<void> Respond(httpserver::ResponseWriter& w, const Context::Ptr& reqCtx);

  // Ends the session once no request came for idle and none is open.
  static asio::awaitable<void> expire(std::shared_ptr<ServerSession> self, std::chrono::milliseconds idle,
                                      std::function<void()> end) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!self->Ended()) {
      const auto last = net::TimePoint(net::Clock::duration(self->lastRequest_.load()));
      if (self->open_.load() == 0 && net::Clock::now() - last >= idle) {
        end();
        co_return;
      }
      t.expires_at(std::max(last + idle, net::Clock::now() + std::chrono::milliseconds(100)));
      co_await t.async_wait(use_nothrow);
    }
  }

  Context::Ptr ctx;
  const std::string id;
  const net::Address remote;
  net::Address addr;
  AsyncQueue<Packet> down, up;
  std::atomic<int> open_{0};  // requests being handled

 private:
  Context::CancelFunc cancel_;
  int64_t maxWriteSize_, maxWriteDuration_, maxConns_;
  std::atomic<int64_t> lastRequest_{0};
  std::mutex writingMu_;
  std::list<std::pair<uint64_t, Context::CancelFunc>> writing_;  // oldest first
  uint64_t nextWriting_ = 0;
};

asio::awaitable<void> ServerSession::Respond(httpserver::ResponseWriter& w, const Context::Ptr& reqCtx) {
  auto ex = co_await asio::this_coro::executor;
  Context::Ptr parent = reqCtx;
  if (!parent) parent = Context::Background();
  auto [wctx, wcancel] = Context::WithCancel(parent);
  uint64_t mine = 0;
  std::vector<Context::CancelFunc> evicted;
  {
    std::lock_guard lk(writingMu_);
    mine = nextWriting_++;
    writing_.emplace_back(mine, wcancel);
    while (maxConns_ > 0 && int64_t(writing_.size()) > maxConns_) {
      evicted.push_back(writing_.front().second);
      writing_.pop_front();
    }
  }
  for (auto& c : evicted) c();

  auto wake = std::make_shared<runtime::Waker>(ex);
  auto onEnd = [wake] { wake->Wake(); };
  auto h1 = wctx->AfterFunc(ex, onEnd);
  auto h2 = ctx->AfterFunc(ex, onEnd);
  const auto deadline = net::Clock::now() + std::chrono::milliseconds(maxWriteDuration_);
  asio::steady_timer t(ex, deadline);
  t.async_wait([wake](const boost::system::error_code& ec) {
    if (!ec) wake->Wake();
  });
  w.WriteHeader(200);
  (void)co_await w.Flush();
  int64_t written = 0;
  // The packets queued by now go down in one write and one flush: a write
  // and a flush per bundle cost the response a chunk (an HTTP/2 frame) and
  // a system call per packet. The buffer goes with its write: an idle
  // response holds none.
  for (;;) {
    if (wctx->Done() || Ended() || net::Clock::now() >= deadline) break;
    auto p = co_await down.Pop(wake);
    if (!p) continue;
    std::vector<uint8_t> batch;
    auto full = [&] {
      return batch.size() >= kBatch || (maxWriteSize_ > 0 && written + int64_t(batch.size()) >= maxWriteSize_);
    };
    for (;;) {
      (void)AppendBundle(batch, *p);
      if (full()) break;
      auto more = down.TryPop();
      if (!more) break;
      p = std::move(more);
    }
    auto r = co_await w.Write(batch);
    if (r.ec) break;
    auto flushed = co_await w.Flush();
    if (flushed) break;
    written += int64_t(batch.size());
    if (maxWriteSize_ > 0 && written >= maxWriteSize_) break;
  }
  t.cancel();
  h1->Stop();
  h2->Stop();
  wcancel();
  std::lock_guard lk(writingMu_);
  writing_.remove_if([mine](const auto& e) { return e.first == mine; });
}

// The datagram connection under the mKCP listener: its reads are the
// sessions' uploads, its writes go to the sessions' responses.
class PacketConn final : public net::PacketConn {
 public:
  struct Item {
    Packet data;
    net::Address from;
  };
  PacketConn(asio::any_io_executor ex, net::Address local) : ex_(std::move(ex)), local_(std::move(local)), read_(16) {}

  bool AddSession(const std::shared_ptr<ServerSession>& s) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      sessions_[s->id] = s;
    }
    runtime::Spawn(ex_, readSession(std::static_pointer_cast<PacketConn>(shared_from_this()), s), "zorev session");
    return true;
  }
  void RemoveSession(const std::shared_ptr<ServerSession>& s) {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto w = std::make_shared<runtime::Waker>(ex_);
    for (;;) {
      auto item = co_await read_.Pop(w);
      if (item) {
        const size_t n = std::min(b.size(), item->data.size());
        std::copy_n(item->data.data(), n, b.data());
        std::error_code ec;
        if (n < item->data.size()) ec = make_error_code(NetErrc::short_buffer);
        co_return net::PacketResult{n, item->from, ec};
      }
      if (read_.Closed()) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
    }
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    std::shared_ptr<ServerSession> s;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return make_error_code(NetErrc::closed);
      if (to.IsCustom()) {
        if (auto it = sessions_.find(to.RawAddr().Host()); it != sessions_.end()) s = it->second;
      }
    }
    if (!s) co_return make_error_code(NetErrc::closed);
    co_return s->Write(b);
  }
  std::error_code Close() override {
    std::map<std::string, std::shared_ptr<ServerSession>> sessions;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      sessions.swap(sessions_);
    }
    read_.Close();
    for (auto& [k, s] : sessions) s->End();
    return {};
  }
  net::Address LocalAddr() const override { return local_; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  static asio::awaitable<void> readSession(std::shared_ptr<PacketConn> self, std::shared_ptr<ServerSession> s) {
    auto w = std::make_shared<runtime::Waker>(self->ex_);
    for (;;) {
      auto p = co_await s->up.Pop(w);
      if (!p) {
        if (s->up.Closed()) co_return;
        continue;
      }
      if (p->size() > kPacketCut) p->resize(kPacketCut);
      Item item{std::move(*p), s->addr};
      bool queued = co_await self->read_.Push(std::move(item));
      if (!queued) co_return;
    }
  }

  asio::any_io_executor ex_;
  net::Address local_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
  AsyncQueue<Item> read_;
};

// The handler and the sessions.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Context::Ptr ctx, Config cfg, std::shared_ptr<PacketConn> pc, ServerOptions opts)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), pc_(std::move(pc)), opts_(opts) {}

  asio::awaitable<void> Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto id = base64::Decode(r.header.Get(kSessionHeader), base64::Alphabet::kURL, base64::Padding::kUnpadded);
    if (!id) co_return co_await httpserver::WriteError(w, 400, "invalid session id");
    if (r.contentLength > int64_t(kMaxRequestBody))
      co_return co_await httpserver::WriteError(w, 400, "zorev: request body too large");
    Packet body;
    if (r.body) {
      std::vector<uint8_t> b(16384);
      for (;;) {
        auto rd = co_await r.body->Read(b);
        body.insert(body.end(), b.begin(), b.begin() + ptrdiff_t(rd.n));
        if (body.size() > kMaxRequestBody) {
          co_return co_await httpserver::WriteError(w, 400, "zorev: request body too large");
        }
        if (rd.ec) {
          if (IsEOFCode(rd.ec)) break;
          const Error e(rd.ec);
          co_return co_await httpserver::WriteError(w, 400, e.Message());
        }
      }
      // Not closed: on HTTP/2 the body is the request's stream, and
      // closing it would reset the response too.
    }
    auto s = session(*id, TCPAddr(r.remoteAddr));
    if (!s) co_return co_await httpserver::WriteError(w, 500, s.error().Message());
    auto& ss = *s;
    ss->open_++;
    ss->touch();
    std::vector<Packet> packets;
    auto err = ForEachBundle(body, [&](std::span<const uint8_t> p) { packets.emplace_back(p.begin(), p.end()); });
    bool ingested = true;
    for (auto& p : packets) {
      bool queued = co_await ss->up.Push(std::move(p));
      if (!queued) {
        ingested = false;
        break;
      }
    }
    if (!ingested) {
      co_await httpserver::WriteError(w, 400, ErrCanceled.Message());
    } else if (err) {
      co_await httpserver::WriteError(w, 400, err.Message());
    } else {
      co_await ss->Respond(w, r.ctx);
    }
    ss->touch();
    ss->open_--;
  }

  void Remove(const std::shared_ptr<ServerSession>& s) {
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    pc_->RemoveSession(s);
    s->End();
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }

 private:
  Result<std::shared_ptr<ServerSession>> session(const std::string& id, net::Address remote) {
    std::shared_ptr<ServerSession> s;
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
      s = std::make_shared<ServerSession>(ctx_, id, std::move(remote), cfg_);
      sessions_.emplace(id, s);
    }
    if (!pc_->AddSession(s)) {
      Remove(s);
      return Error(NetErrc::closed);
    }
    std::weak_ptr<Server> weak = shared_from_this();
    runtime::Spawn(pc_->GetExecutor(), ServerSession::expire(s, opts_.sessionIdle, [weak, s] {
                     if (auto self = weak.lock()) self->Remove(s);
                   }),
                   "zorev session expiry");
    return s;
  }

  Context::Ptr ctx_;
  Config cfg_;
  std::shared_ptr<PacketConn> pc_;
  ServerOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
};

Result<std::shared_ptr<Listener>> Listener::Listen(const Context::Ptr& ctx, asio::any_io_executor ex,
                                                   net::ListenerPtr outer, Config cfg, ServerOptions opts) {
  std::vector<net::ListenerPtr> outers{std::move(outer)};
  return Listen(ctx, std::vector<asio::any_io_executor>{std::move(ex)}, std::move(outers), std::move(cfg), opts);
}

Result<std::shared_ptr<Listener>> Listener::Listen(const Context::Ptr& ctx, std::vector<asio::any_io_executor> exs,
                                                   std::vector<net::ListenerPtr> outers, Config cfg,
                                                   ServerOptions opts) {
  if (outers.empty() || exs.empty()) return Error::New("zorev: no listener to serve");
  const auto ex = exs.front();
  auto pc = std::make_shared<PacketConn>(ex, outers.front()->Addr());
  auto m = mkcp::Listen(pc, cfg.KCP);
  if (!m) return m.error();
  std::shared_ptr<Listener> l(new Listener());
  l->ex_ = ex;
  l->outers_ = std::move(outers);
  l->mkcp_ = *m;
  l->server_ = std::make_shared<Server>(ctx ? ctx : Context::Background(), std::move(cfg), pc, opts);
  if (ctx && ctx->CanEnd()) {
    std::weak_ptr<Listener> weak = l;
    l->watch_ = ctx->AfterFunc(ex, [weak] {
      if (auto self = weak.lock()) self->Close();
    });
  }
  // Each socket accepts on its own executor.
  // The accept loops hold the listener weakly: its owner's Close (or
  // release) ends them, and none of them keeps the conversations, which
  // live on the first executor, alive on another.
  std::weak_ptr<Listener> weak = l;
  for (size_t i = 0; i < l->outers_.size(); i++) {
    runtime::Spawn(exs[i < exs.size() ? i : 0], serve(weak, l->outers_[i], l->Handler()), "zorev http");
  }
  return l;
}

Listener::~Listener() { Close(); }

namespace {

asio::awaitable<void> ServeOn(std::weak_ptr<Server> weak, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto s = weak.lock();
  if (!s) co_return;
  co_await s->Serve(w, r);
}

}  // namespace

// A plain lambda: a coroutine lambda's captures die with the handler's
// copy while its requests still run.
httpserver::Handler Listener::Handler() const {
  std::weak_ptr<Server> weak = server_;
  return [weak](httpserver::ResponseWriter& w, httpserver::Request& r) { return ServeOn(weak, w, r); };
}

size_t Listener::Sessions() const { return server_->Count(); }

asio::awaitable<void> Listener::serve(std::weak_ptr<Listener> weak, net::ListenerPtr outer,
                                      httpserver::Handler handler) {
  httpserver::Options o;
  o.idleTimeout = std::chrono::seconds(240);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto wait = std::chrono::milliseconds(5);
  for (;;) {
    auto c = co_await outer->Accept();
    auto self = weak.lock();
    if (!self) {
      if (c) (*c)->Close();
      break;
    }
    if (!c) {
      // A failure other than our close (out of descriptors, a layer's
      // refusal) is tried again, paced: 5 ms, doubling up to 1 s.
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
      }
      self.reset();
      pause.expires_after(wait);
      co_await pause.async_wait(use_nothrow);
      wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
      continue;
    }
    wait = std::chrono::milliseconds(5);
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) {
        (*c)->Close();
        break;
      }
      std::erase_if(self->conns_, [](const std::weak_ptr<net::Conn>& w) { return w.expired(); });
      self->conns_.push_back(*c);
    }
    runtime::Spawn((*c)->GetExecutor(), httpserver::ServeConn(*c, handler, o), "zorev http conn");
  }
}

asio::awaitable<Result<net::ConnPtr>> Listener::Accept() { return mkcp_->Accept(); }

std::error_code Listener::Close() {
  std::vector<std::weak_ptr<net::Conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    conns.swap(conns_);
  }
  if (watch_) watch_->Stop();
  for (auto& w : conns)
    if (auto c = w.lock()) c->Close();
  mkcp_->Close();
  std::error_code last;
  for (auto& o : outers_) {
    if (auto ec = o->Close()) last = ec;
  }
  return last;
}

net::Address Listener::Addr() const { return outers_.front()->Addr(); }

}  // namespace veltrane::transport::zorev
