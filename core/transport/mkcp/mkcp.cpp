#include "core/transport/mkcp/mkcp.h"

#include "core/common/runtime/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include <random>

namespace veltrane::transport::mkcp {

namespace {

net::TimePoint FromRep(int64_t r) { return net::TimePoint(net::Clock::duration(r)); }

class Collector final : public Session::Emitter {
 public:
  Collector(PacketWriter& w, std::vector<std::vector<uint8_t>>& out) : w_(w), out_(out) {}
  void Control(const Segment& s) override { w_.Build(s, next()); }
  void Data(const DataSegment& d) override { w_.Build(d, next()); }
  size_t Count() const { return n_; }

 private:
  std::vector<uint8_t>& next() {
    if (n_ == out_.size()) out_.emplace_back();
    return out_[n_++];
  }
  PacketWriter& w_;
  std::vector<std::vector<uint8_t>>& out_;
  size_t n_ = 0;
};

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> c{uint32_t(std::random_device{}() & 0xFFFF)};
  return c;
}

}  // namespace

uint16_t NextConversation() { return uint16_t(Counter().fetch_add(1) + 1); }

Conn::Conn(Params p)
    : ex_(p.ex),
      local_(std::move(p.local)),
      remote_(std::move(p.remote)),
      conv_(p.conv),
      tti_(p.cfg.Tti()),
      sink_(std::move(p.sink)),
      writer_(std::move(p.writer)),
      clock_(std::move(p.clock)),
      created_(net::Clock::now()),
      s_(p.cfg, p.conv, writer_->Overhead()),
      readWake_(std::make_shared<runtime::Waker>(ex_)),
      writeWake_(std::make_shared<runtime::Waker>(ex_)),
      flushWake_(std::make_shared<runtime::Waker>(ex_)),
      tick_(ex_) {}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::New(Params p) {
  std::shared_ptr<Conn> c(new Conn(std::move(p)));
  runtime::Spawn(c->ex_, flushLoop(c), "mkcp flush");
  runtime::Spawn(c->ex_, tickLoop(c), "mkcp tick");
  return c;
}

uint32_t Conn::now() const {
  if (clock_) return clock_();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - created_).count());
}

void Conn::apply(uint8_t wakes) {
  if (wakes & Session::kWakeRead) readWake_->Wake();
  if (wakes & Session::kWakeWrite) writeWake_->Wake();
}

State Conn::GetState() const {
  std::lock_guard lk(mu_);
  return s_.state();
}

asio::awaitable<std::error_code> Conn::waitFor(std::shared_ptr<runtime::Waker> w, const std::atomic<int64_t>& deadline) {
  const int64_t d = deadline.load();
  if (d == 0) co_return co_await w->Wait();
  if (net::Clock::now() >= FromRep(d)) co_return make_error_code(NetErrc::timeout);
  // The timer only wakes the waiter; the caller looks at the deadline again.
  asio::steady_timer t(ex_, FromRep(d));
  std::weak_ptr<runtime::Waker> weak = w;
  t.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto k = weak.lock()) k->Wake();
  });
  auto ec = co_await w->Wait();
  t.cancel();
  co_return ec;
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    size_t n = 0;
    bool ended = false;
    uint8_t wakes = 0;
    {
      std::lock_guard lk(mu_);
      n = s_.ReadInto(b);
      ended = n == 0 && s_.ReadEnded();
      wakes = s_.TakeWakes();
    }
    apply(wakes);
    if (n) {
      flushWake_->Wake();
      co_return net::IoResult{n, {}};
    }
    if (ended) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    const int64_t d = readDeadline_.load();
    if (d != 0 && net::Clock::now() >= FromRep(d)) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
    auto ec = co_await waitFor(readWake_, readDeadline_);
    if (ec && ec != make_error_code(NetErrc::timeout)) co_return net::IoResult{0, ec};
  }
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    const size_t k = std::min(b.size() - done, s_.Mss());
    Session::QueueResult r;
    uint8_t wakes = 0;
    {
      std::lock_guard lk(mu_);
      r = s_.Queue(b.subspan(done, k));
      wakes = s_.TakeWakes();
    }
    apply(wakes);
    if (r == Session::QueueResult::kClosed) co_return net::IoResult{done, make_error_code(NetErrc::closed_pipe)};
    if (r == Session::QueueResult::kQueued) {
      done += k;
      flushWake_->Wake();
      continue;
    }
    const int64_t d = writeDeadline_.load();
    if (d != 0 && net::Clock::now() >= FromRep(d)) co_return net::IoResult{done, make_error_code(NetErrc::timeout)};
    auto ec = co_await waitFor(writeWake_, writeDeadline_);
    if (ec && ec != make_error_code(NetErrc::timeout)) co_return net::IoResult{done, ec};
  }
  co_return net::IoResult{done, {}};
}

std::error_code Conn::Close() {
  Session::CloseResult r;
  uint8_t wakes = 0;
  {
    std::lock_guard lk(mu_);
    r = s_.Close(now());
    wakes = s_.TakeWakes();
  }
  if (r.alreadyClosed) return make_error_code(NetErrc::closed);
  apply(wakes);
  flushWake_->Wake();
  if (r.terminate) Terminate();
  return {};
}

void Conn::SetReadDeadline(net::TimePoint t) {
  readDeadline_.store(t.time_since_epoch().count());
  readWake_->Wake();
}

void Conn::SetWriteDeadline(net::TimePoint t) {
  writeDeadline_.store(t.time_since_epoch().count());
  writeWake_->Wake();
}

void Conn::Input(std::span<const Segment> segments) {
  Session::InputResult r;
  uint8_t wakes = 0;
  {
    std::lock_guard lk(mu_);
    const uint32_t t = now();
    r = s_.Input(segments, t);
    wakes = s_.TakeWakes();
    // A command (a terminate, say) asks for no flush, but may still end
    // the idle sleep of the tick task; the flush that this poke runs
    // cuts it short.
    if (tickIdle_ && !r.flush && s_.IdleFor(t) == 0) r.flush = true;
  }
  apply(wakes);
  if (r.flush) flushWake_->Wake();
  if (r.terminate) Terminate();
}

void Conn::Terminate() {
  if (terminated_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    s_.SetTerminated(now());
    s_.TakeWakes();
  }
  done_.store(true);
  readWake_->Wake();
  writeWake_->Wake();
  flushWake_->Wake();
  sink_->Close();
}

asio::awaitable<void> Conn::tickLoop(std::shared_ptr<Conn> self) {
  while (!self->done_.load()) {
    uint32_t wait = self->tti_;
    {
      // Idle, only the next ping or idle rule needs a flush; with a clock
      // of the caller's own, every TTI counts.
      std::lock_guard lk(self->mu_);
      const uint32_t idle = self->clock_ ? 0 : self->s_.IdleFor(self->now());
      self->tickIdle_ = idle != 0;
      if (idle != 0) wait = idle;
    }
    self->tick_.expires_after(std::chrono::milliseconds(wait));
    auto [ec] = co_await self->tick_.async_wait(use_nothrow);
    {
      std::lock_guard lk(self->mu_);
      self->tickIdle_ = false;
    }
    // Cancelled: the flush that found work has just run; tick from now.
    if (!ec) self->flushWake_->Wake();
  }
}

asio::awaitable<void> Conn::flushLoop(std::shared_ptr<Conn> self) {
  std::vector<std::vector<uint8_t>> packets;
  asio::steady_timer retry(self->ex_);
  while (!self->done_.load()) {
    co_await self->flushWake_->Wait();
    if (self->done_.load()) break;
    Collector out(*self->writer_, packets);
    bool terminate = false;
    uint8_t wakes = 0;
    bool busy = false;
    {
      std::lock_guard lk(self->mu_);
      const uint32_t now = self->now();
      terminate = self->s_.Flush(now, out);
      wakes = self->s_.TakeWakes();
      busy = self->tickIdle_ && self->s_.IdleFor(now) == 0;
    }
    self->apply(wakes);
    // Work arrived while the tick task sleeps: back to one tick per TTI.
    if (busy) self->tick_.cancel();
    for (size_t i = 0; i < out.Count(); i++) {
      // A failed send is tried five times, 100 ms apart, then given up to
      // retransmission.
      for (int attempt = 0; attempt < 5; attempt++) {
        auto ec = co_await self->sink_->WritePacket(packets[i]);
        if (!ec) break;
        retry.expires_after(std::chrono::milliseconds(100));
        co_await retry.async_wait(use_nothrow);
      }
    }
    if (terminate) self->Terminate();
  }
  self->tick_.cancel();
}

namespace {

class DialSink final : public PacketSink {
 public:
  DialSink(std::shared_ptr<net::PacketConn> pc, net::Address remote) : pc_(std::move(pc)), remote_(std::move(remote)) {}
  asio::awaitable<std::error_code> WritePacket(std::span<const uint8_t> packet) override {
    co_return co_await pc_->WriteTo(packet, remote_);
  }
  void Close() override { pc_->Close(); }

 private:
  std::shared_ptr<net::PacketConn> pc_;
  net::Address remote_;
};

bool SameSender(const net::Address& from, const net::Address& remote) {
  if (!from.IP().IsValid() || !remote.IP().IsValid()) return true;
  return from.IP().Unmap() == remote.IP().Unmap() && from.Port() == remote.Port();
}

asio::awaitable<void> DialReceive(std::shared_ptr<net::PacketConn> pc, net::Address remote, std::weak_ptr<Conn> conn,
                                  PacketReader reader) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (r.ec) {
      // A connected socket reports an earlier ICMP error on its next read.
      if (r.ec == std::errc::connection_refused) continue;
      break;
    }
    if (!SameSender(r.from, remote)) continue;
    auto segments = reader.Read({b.data(), r.n});
    if (segments.empty()) continue;
    auto c = conn.lock();
    if (!c) break;
    c->Input(segments);
  }
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(std::shared_ptr<net::PacketConn> pc, net::Address remote, const Config& cfg,
                                   ClockFn clock) {
  auto auth = Security(cfg);
  if (!auth) return auth.error();
  Conn::Params p;
  p.ex = pc->GetExecutor();
  p.local = pc->LocalAddr();
  p.remote = remote;
  p.conv = NextConversation();
  p.cfg = cfg;
  p.sink = std::make_shared<DialSink>(pc, remote);
  p.writer = std::make_unique<PacketWriter>(*auth, NewPacketHeader(cfg.Header));
  p.clock = std::move(clock);
  auto c = Conn::New(std::move(p));
  PacketReader reader(*auth, NewPacketHeader(cfg.Header)->Size());
  runtime::Spawn(pc->GetExecutor(), DialReceive(pc, std::move(remote), c, std::move(reader)), "mkcp receive");
  return c;
}

class Listener::Sink final : public PacketSink {
 public:
  Sink(std::weak_ptr<Listener> l, std::shared_ptr<net::PacketConn> pc, net::Address to, Key key)
      : l_(std::move(l)), pc_(std::move(pc)), to_(std::move(to)), key_(std::move(key)) {}
  asio::awaitable<std::error_code> WritePacket(std::span<const uint8_t> packet) override {
    co_return co_await pc_->WriteTo(packet, to_);
  }
  void Close() override {
    if (auto l = l_.lock()) l->remove(key_, conn);
  }
  const Conn* conn = nullptr;

 private:
  std::weak_ptr<Listener> l_;
  std::shared_ptr<net::PacketConn> pc_;
  net::Address to_;
  Key key_;
};

Listener::Listener(std::shared_ptr<net::PacketConn> pc, const Config& cfg, std::shared_ptr<Authenticator> auth,
                   ClockFn clock)
    : pc_(std::move(pc)),
      cfg_(cfg),
      auth_(auth),
      reader_(auth, NewPacketHeader(cfg.Header)->Size()),
      clock_(std::move(clock)),
      acceptWake_(std::make_shared<runtime::Waker>(pc_->GetExecutor())) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<net::PacketConn> pc, const Config& cfg, ClockFn clock) {
  auto auth = Security(cfg);
  if (!auth) return auth.error();
  std::shared_ptr<Listener> l(new Listener(pc, cfg, *auth, std::move(clock)));
  runtime::Spawn(pc->GetExecutor(), Listener::readLoop(l), "mkcp listener");
  return l;
}

asio::awaitable<void> Listener::readLoop(std::shared_ptr<Listener> self) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await self->pc_->ReadFrom(b);
    if (r.ec) {
      if (r.ec == std::errc::connection_refused) continue;
      break;
    }
    self->onReceive({b.data(), r.n}, r.from);
  }
  self->Close();
}

void Listener::onReceive(std::span<uint8_t> packet, const net::Address& from) {
  auto segments = reader_.Read(packet);
  if (segments.empty()) return;
  Key key{from.String(), ConversationOf(segments.front())};
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      c = it->second;
    } else {
      // A terminate never opens a conversation; with the accept queue full
      // the opening packet is dropped and its sender tries again.
      if (CommandOf(segments.front()) == kCmdTerminate) return;
      if (accept_.size() >= kAcceptQueue) return;
      auto sink = std::make_shared<Sink>(weak_from_this(), pc_, from, key);
      Conn::Params p;
      p.ex = pc_->GetExecutor();
      p.local = pc_->LocalAddr();
      p.remote = from;
      p.conv = key.second;
      p.cfg = cfg_;
      p.sink = sink;
      p.writer = std::make_unique<PacketWriter>(auth_, NewPacketHeader(cfg_.Header));
      p.clock = clock_;
      c = Conn::New(std::move(p));
      sink->conn = c.get();
      sessions_.emplace(key, c);
      accept_.push_back(c);
      acceptWake_->Wake();
    }
  }
  c->Input(segments);
}

void Listener::remove(const Key& k, const Conn* c) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(k); it != sessions_.end() && it->second.get() == c) sessions_.erase(it);
}

size_t Listener::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

asio::awaitable<Result<net::ConnPtr>> Listener::Accept() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Error(make_error_code(NetErrc::closed));
      if (!accept_.empty()) {
        net::ConnPtr c = accept_.front();
        accept_.pop_front();
        co_return c;
      }
    }
    if (auto ec = co_await acceptWake_->Wait()) co_return Error(ec);
  }
}

void Listener::Close() {
  std::map<Key, std::shared_ptr<Conn>> sessions;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    sessions.swap(sessions_);
    accept_.clear();
  }
  pc_->Close();
  acceptWake_->Wake();
  for (auto& [k, c] : sessions) c->Terminate();
}

}  // namespace veltrane::transport::mkcp
