#include "core/transport/kcp/session.h"

#include "core/common/net/session_parts.h"
#include "core/common/sockopt/sockopt.h"
#include "core/transport/kcp/kcp.h"

#include <boost/asio/dispatch.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <deque>
#include <unordered_map>

namespace veltrane::transport::kcp {

namespace {

using net::session_parts::Notifier;
using net::session_parts::On;
using asio::use_awaitable;

constexpr size_t kAcceptBacklog = 128;

class ListenerImpl;

class SessionImpl final : public Session {
 public:
  // key: the listener's name for the peer (a client session has none).
  SessionImpl(net::PacketConnPtr pc, net::Address remote, uint32_t conv, const PacketOptions& opts, bool owns,
              std::weak_ptr<ListenerImpl> listener, std::string key = {})
      : pc_(std::move(pc)),
        ex_(pc_->GetExecutor()),
        remote_(std::move(remote)),
        owns_(owns),
        listener_(std::move(listener)),
        key_(std::move(key)),
        codec_(opts),
        kcp_(conv, [this](std::span<const uint8_t> b) { codec_.Encode(b, txq_); }),
        start_(std::chrono::steady_clock::now()),
        tick_(ex_),
        readable_(ex_),
        writable_(ex_) {}

  void Apply(const SessionSettings& s) {
    kcp_.SetNoDelay(s.nodelay, s.interval, s.resend, s.nc);
    kcp_.SetWindow(s.sndwnd, s.rcvwnd);
    if (s.mtu > codec_.HeaderSize()) kcp_.SetMtu(uint32_t(s.mtu - codec_.HeaderSize()));
    ackNoDelay_ = s.ackNoDelay;
    writeDelay_ = s.writeDelay;
    rateLimit_ = s.rateLimit;
  }

  std::shared_ptr<SessionImpl> Self() { return std::static_pointer_cast<SessionImpl>(net::Conn::shared_from_this()); }

  void Start(bool reader) {
    auto self = Self();
    asio::co_spawn(ex_, UpdateLoop(self), asio::detached);
    if (reader) asio::co_spawn(ex_, ReadLoop(self), asio::detached);
  }

  // --- net::Conn ---
  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto self = Self();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, ReadOn(self, b));
    co_return co_await ReadOn(self, b);
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto self = Self();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, WriteOn(self, b));
    co_return co_await WriteOn(self, b);
  }

  std::error_code Close() override {
    auto self = Self();
    asio::dispatch(ex_, [self] { self->Shutdown(); });
    return {};
  }
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  net::Address RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  // --- Session ---
  void Configure(const SessionSettings& s) override {
    auto self = Self();
    asio::dispatch(ex_, [self, s] { self->Apply(s); });
  }
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }
  uint32_t Conv() const override { return kcp_.Conv(); }

  // --- on ex_ ---
  uint32_t Now() const {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

  // false when the datagram belongs to another conversation (the peer
  // started over from the same address).
  bool InputDatagram(std::span<const uint8_t> d) {
    if (IsClosed()) return true;
    scratch_.assign(d.begin(), d.end());
    const uint32_t now = Now();
    bool ours = true;
    // A datagram that does not open (another key, noise) is dropped.
    (void)codec_.Decode(scratch_, [&](std::span<const uint8_t> p) {
      if (p.size() >= kOverhead && DecodeHeader(p.data()).conv != kcp_.Conv()) {
        ours = false;
        return;
      }
      (void)kcp_.Input(p, now, ackNoDelay_);
    });
    return ours;
  }

  // After a run of datagrams: readers and writers look again. The
  // acknowledgements wait for the next flush (a write or the timer) unless
  // acknodelay is set, or a quarter of the receive window waits for them:
  // a datagram of acknowledgements for every run costs the sender more
  // than the earlier news gains it, but a sender held a whole interval on
  // a bulk transfer loses more.
  void AfterInput() {
    if (IsClosed()) return;
    if (kcp_.PendingAcks() * 4 >= kcp_.ReceiveWindow()) kcp_.Flush(Now(), true);
    if (kcp_.Readable() > 0) readable_.Notify();
    if (kcp_.WaitSnd() < kcp_.SendWindow()) writable_.Notify();
    Kick();
  }

  void Shutdown() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // What is queued gets one last try.
    kcp_.Flush(Now());
    tick_.cancel();
    readable_.Notify();
    writable_.Notify();
    Kick();
    if (!writing_ && owns_) pc_->Close();
    Unlink();
  }

  void Unlink();

 private:
  static asio::awaitable<net::IoResult> ReadOn(std::shared_ptr<SessionImpl> s, std::span<uint8_t> b) {
    if (b.empty()) co_return net::IoResult{};
    while (s->kcp_.Readable() == 0) {
      if (s->IsClosed()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
      const bool ok = co_await s->readable_.Wait();
      if (!ok) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
    }
    size_t n = s->kcp_.Recv(b);
    co_return net::IoResult{n, {}};
  }

  static asio::awaitable<net::IoResult> WriteOn(std::shared_ptr<SessionImpl> s, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (s->IsClosed()) co_return net::IoResult{done, make_error_code(NetErrc::closed)};
      const size_t waiting = s->kcp_.WaitSnd(), wnd = s->kcp_.SendWindow();
      if (waiting >= wnd) {
        const bool ok = co_await s->writable_.Wait();
        if (!ok) co_return net::IoResult{done, std::make_error_code(std::errc::operation_canceled)};
        continue;
      }
      const size_t n = std::min(b.size() - done, (wnd - waiting) * s->kcp_.Mss());
      s->kcp_.Send(b.subspan(done, n));
      done += n;
      if (!s->writeDelay_) s->kcp_.Flush(s->Now());
      s->Kick();
    }
    co_return net::IoResult{done, {}};
  }

  static asio::awaitable<void> UpdateLoop(std::shared_ptr<SessionImpl> s) {
    while (!s->IsClosed()) {
      s->tick_.expires_after(std::chrono::milliseconds(s->kcp_.Interval()));
      boost::system::error_code ec;
      co_await s->tick_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (s->IsClosed()) break;
      s->kcp_.Flush(s->Now());
      s->Kick();
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<SessionImpl> s) {
    net::PacketBatch batch(64 << 10);
    while (!s->IsClosed()) {
      auto ec = co_await s->pc_->ReadBatch(batch);
      if (ec) {
        // An ICMP error on a connected socket says nothing about the peer
        // for good: KCP retries.
        if (ec == std::errc::connection_refused) continue;
        break;
      }
      for (const auto& it : batch.Items()) s->InputDatagram(it.bytes);
      s->AfterInput();
    }
    s->Shutdown();
  }

  void Kick() {
    if (writing_ || txq_.empty()) return;
    writing_ = true;
    asio::co_spawn(ex_, WriteLoop(Self()), asio::detached);
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<SessionImpl> s) {
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::span<const uint8_t>> spans;
    asio::steady_timer pace(s->ex_);
    while (!s->txq_.empty()) {
      batch.swap(s->txq_);
      spans.clear();
      size_t bytes = 0;
      for (const auto& d : batch) {
        spans.emplace_back(d);
        bytes += d.size();
      }
      auto ec = co_await s->pc_->WriteBatchTo(spans, s->remote_);
      s->codec_.Recycle(batch);
      // Datagrams are best effort; only a closed socket ends the sending.
      if (ec == make_error_code(NetErrc::closed)) break;
      if (s->rateLimit_ > 0) {
        pace.expires_after(std::chrono::microseconds(bytes * 1000000 / s->rateLimit_));
        boost::system::error_code wec;
        co_await pace.async_wait(asio::redirect_error(use_awaitable, wec));
      }
    }
    s->txq_.clear();
    s->writing_ = false;
    if (s->IsClosed() && s->owns_) s->pc_->Close();
  }

  net::PacketConnPtr pc_;
  asio::any_io_executor ex_;
  net::Address remote_;
  bool owns_;
  std::weak_ptr<ListenerImpl> listener_;
  std::string key_;
  PacketCodec codec_;
  std::vector<std::vector<uint8_t>> txq_;
  Kcp kcp_;
  std::chrono::steady_clock::time_point start_;
  asio::steady_timer tick_;
  Notifier readable_, writable_;
  std::vector<uint8_t> scratch_;
  bool ackNoDelay_ = false, writeDelay_ = false, writing_ = false;
  uint64_t rateLimit_ = 0;
  std::atomic<bool> closed_{false};
};

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, PacketOptions opts, bool owns)
      : pc_(std::move(pc)), ex_(pc_->GetExecutor()), opts_(std::move(opts)), owns_(owns), ready_(ex_) {
    if (opts_.Crypted()) {
      auto c = NewBlockCrypt(opts_.crypt, opts_.key);
      if (c) crypt_ = std::move(*c);
    }
  }

  void Start() { asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached); }

  asio::awaitable<Result<SessionPtr>> Accept() override {
    auto self = shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, AcceptOn(self));
    co_return co_await AcceptOn(self);
  }

  void Close() override {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] {
      if (self->closed_) return;
      self->closed_ = true;
      self->err_ = Error::New("kcp: listener closed");
      self->ready_.Notify();
      if (self->owns_) self->pc_->Close();
    });
  }
  net::Address Addr() const override { return pc_->LocalAddr(); }

  void Remove(const std::string& key, const SessionImpl* s) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    auto live = it->second.lock();
    if (!live || live.get() == s) sessions_.erase(it);
  }

 private:
  static asio::awaitable<Result<SessionPtr>> AcceptOn(std::shared_ptr<ListenerImpl> l) {
    while (l->accepted_.empty()) {
      if (l->closed_) co_return l->err_;
      const bool ok = co_await l->ready_.Wait();
      if (!ok) co_return Result<SessionPtr>(std::make_error_code(std::errc::operation_canceled));
    }
    SessionPtr s = l->accepted_.front();
    l->accepted_.pop_front();
    co_return s;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<ListenerImpl> l) {
    net::PacketBatch batch(256 << 10);
    std::vector<std::shared_ptr<SessionImpl>> touched;
    while (!l->closed_) {
      auto ec = co_await l->pc_->ReadBatch(batch);
      if (ec) {
        if (ec == std::errc::connection_refused) continue;
        if (!l->closed_) l->err_ = Error::Wrap("kcp: listener read", Error(ec));
        break;
      }
      touched.clear();
      for (const auto& it : batch.Items()) {
        std::string key = it.from.String();
        std::shared_ptr<SessionImpl> s;
        if (auto f = l->sessions_.find(key); f != l->sessions_.end()) s = f->second.lock();
        if (!s || s->IsClosed()) {
          s = l->Open(key, it.from, it.bytes);
          if (!s) continue;
        }
        if (!s->InputDatagram(it.bytes)) {
          // A new conversation from a known address (its first segment,
          // not a stray one of an older conversation): the old one ends.
          auto h = PeekOpening(l->opts_, l->crypt_.get(), it.bytes);
          if (!h || h->cmd != CmdPush || h->sn != 0) continue;
          auto fresh = l->Open(key, it.from, it.bytes);
          if (!fresh) continue;
          s->Shutdown();
          s = fresh;
          s->InputDatagram(it.bytes);
        }
        if (std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(s);
      }
      for (auto& s : touched) s->AfterInput();
    }
    l->closed_ = true;
    l->ready_.Notify();
    if (l->owns_) l->pc_->Close();
  }

  std::shared_ptr<SessionImpl> Open(const std::string& key, const net::Address& from, std::span<const uint8_t> d) {
    if (closed_ || accepted_.size() >= kAcceptBacklog) return nullptr;
    auto h = PeekOpening(opts_, crypt_.get(), d);
    if (!h) return nullptr;
    auto s = std::make_shared<SessionImpl>(pc_, from, h->conv, opts_, false, weak_from_this(), key);
    sessions_[key] = s;
    s->Start(false);
    accepted_.push_back(s);
    ready_.Notify();
    return s;
  }

  net::PacketConnPtr pc_;
  asio::any_io_executor ex_;
  PacketOptions opts_;
  bool owns_;
  std::unique_ptr<BlockCrypt> crypt_;
  std::unordered_map<std::string, std::weak_ptr<SessionImpl>> sessions_;
  std::deque<SessionPtr> accepted_;
  Notifier ready_;
  bool closed_ = false;
  Error err_;
};

void SessionImpl::Unlink() {
  if (auto l = listener_.lock()) l->Remove(key_, this);
}

}  // namespace

SessionPtr Dial(net::PacketConnPtr pc, net::Address remote, uint32_t conv, PacketOptions opts,
                const SessionSettings& s) {
  auto sess = std::make_shared<SessionImpl>(std::move(pc), std::move(remote), conv, opts, true,
                                            std::weak_ptr<ListenerImpl>{});
  sess->Apply(s);
  sess->Start(true);
  return sess;
}

ListenerPtr Listen(net::PacketConnPtr pc, PacketOptions opts, bool ownsConn) {
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(opts), ownsConn);
  l->Start();
  return l;
}

void SetSocketOptions(const net::PacketConnPtr& pc, int dscp, int sockbuf) {
  int fd = sockopt::UDPSocketOf(pc);
  if (fd < 0) return;
  if (dscp > 0) {
    int tos = dscp << 2;
    (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  }
  if (sockbuf > 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
  }
}

}  // namespace veltrane::transport::kcp
