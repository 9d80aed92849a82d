#include "core/transport/hysteria/conns/udp/hop.h"

#include "core/common/net/session_parts.h"
#include "core/common/net/sync.h"
#include "core/common/utils/random.h"
#include "core/transport/hysteria/conns/udp/udp.h"
#include "core/transport/hysteria/utils/utils.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace veltrane::transport::hysteria {

namespace {

size_t RandomBelow(size_t n) {
  uint8_t r[8];
  utils::RandomBytes(r);
  uint64_t v = 0;
  for (uint8_t b : r) v = v << 8 | b;
  return static_cast<size_t>(v % n);
}

// The plain socket under a conn, when it has one.
std::shared_ptr<net::UdpConn> Socket(const net::PacketConnPtr& pc) {
  for (net::PacketConnPtr c = pc; c; c = c->Upstream())
    if (auto u = std::dynamic_pointer_cast<net::UdpConn>(c)) return u;
  return nullptr;
}

std::error_code SetBuffer(const net::PacketConnPtr& pc, int size, bool read) {
  auto u = Socket(pc);
  if (!u) return {};
  boost::system::error_code ec;
  if (read) {
    u->Socket().set_option(asio::socket_base::receive_buffer_size(size), ec);
  } else {
    u->Socket().set_option(asio::socket_base::send_buffer_size(size), ec);
  }
  return ec;
}

class HopConn final : public net::PacketConn {
 public:
  HopConn(HopSettings s, net::PacketConnPtr first)
      : source_(std::move(s.source)),
        targets_(std::move(s.targets)),
        minInterval_(s.minInterval.count() > 0 ? s.minInterval : kDefaultHopInterval),
        maxInterval_(s.maxInterval > minInterval_ ? s.maxInterval : minInterval_),
        obfs_(std::move(s.obfs)),
        open_(std::move(s.open)),
        ex_(first->GetExecutor()),
        wake_(std::make_shared<net::Waker>(ex_)),
        timer_(std::make_shared<asio::steady_timer>(ex_)) {
    cur_ = wrap(std::move(first));
    index_ = RandomBelow(targets_.size());
    opened_ = 1;
  }

  void Start() {
    auto self = std::static_pointer_cast<HopConn>(shared_from_this());
    asio::co_spawn(cur_->GetExecutor(), Receive(self, cur_), asio::detached);
    asio::co_spawn(ex_, HopLoop(self), asio::detached);
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto self = std::static_pointer_cast<HopConn>(shared_from_this());
    co_return co_await net::session_parts::On(ex_, self->read(b));
  }

  // The address is ignored: datagrams go to the current entry of the list.
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address&) override {
    net::PacketConnPtr cur;
    net::Address to;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return make_error_code(NetErrc::closed);
      cur = cur_;
      to = targets_[index_];
    }
    co_return co_await cur->WriteTo(b, to);
  }

  std::error_code Close() override {
    net::PacketConnPtr prev, cur;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      prev = std::move(prev_);
      cur = std::move(cur_);
    }
    if (prev) prev->Close();
    const auto ec = cur->Close();
    wake_->Wake();
    asio::post(ex_, [t = timer_] { t->cancel(); });
    return ec;
  }

  net::Address LocalAddr() const override {
    std::lock_guard lk(mu_);
    return cur_ ? cur_->LocalAddr() : net::Address{};
  }
  // Reads wait for a datagram or Close; deadlines are not kept.
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  std::error_code SetReadBuffer(int size) { return setBuffer(size, true); }
  std::error_code SetWriteBuffer(int size) { return setBuffer(size, false); }
  size_t Opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  net::PacketConnPtr wrap(net::PacketConnPtr pc) const { return obfs_ ? NewObfsUDPConn(std::move(pc), obfs_) : pc; }

  std::error_code setBuffer(int size, bool read) {
    std::lock_guard lk(mu_);
    (read ? readBuffer_ : writeBuffer_) = size;
    if (prev_) SetBuffer(prev_, size, read);
    return cur_ ? SetBuffer(cur_, size, read) : std::error_code{};
  }

  // One per socket, until its first read error (its Close).
  static asio::awaitable<void> Receive(std::shared_ptr<HopConn> self, net::PacketConnPtr pc) {
    std::weak_ptr<HopConn> w = self;
    self.reset();  // the socket's Close ends this task, not our lifetime
    for (;;) {
      auto d = co_await pc->WaitReadFrom();
      if (d.ec) co_return;
      auto s = w.lock();
      if (!s) co_return;
      {
        std::lock_guard lk(s->qmu_);
        if (s->queue_.size() >= kHopQueue) continue;  // a slow reader loses datagrams, not the socket
        s->queue_.push_back(std::move(d.payload));
      }
      s->wake_->Wake();
    }
  }

  static asio::awaitable<void> HopLoop(std::shared_ptr<HopConn> self) {
    std::weak_ptr<HopConn> w = self;
    auto timer = self->timer_;
    const auto lo = self->minInterval_, hi = self->maxInterval_;
    self.reset();
    for (;;) {
      // Uniform in [lo, hi], to the millisecond.
      timer->expires_after(lo + std::chrono::milliseconds(RandomBelow(size_t((hi - lo).count()) + 1)));
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto s = w.lock();
      if (!s || ec) co_return;
      {
        std::lock_guard lk(s->mu_);
        if (s->closed_) co_return;
      }
      co_await s->hop();
    }
  }

  asio::awaitable<void> hop() {
    // A socket that cannot be opened changes nothing until the next tick.
    auto fresh = co_await open_();
    if (!fresh) co_return;
    net::PacketConnPtr sock = wrap(std::move(*fresh)), old;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        sock->Close();
        co_return;
      }
      old = std::move(prev_);
      prev_ = std::move(cur_);
      cur_ = sock;
      if (readBuffer_ > 0) SetBuffer(cur_, readBuffer_, true);
      if (writeBuffer_ > 0) SetBuffer(cur_, writeBuffer_, false);
      index_ = RandomBelow(targets_.size());
      opened_++;
    }
    if (old) old->Close();
    asio::co_spawn(sock->GetExecutor(), Receive(std::static_pointer_cast<HopConn>(shared_from_this()), sock),
                   asio::detached);
  }

  asio::awaitable<net::PacketResult> read(std::span<uint8_t> b) {
    for (;;) {
      {
        std::lock_guard lk(qmu_);
        if (!queue_.empty()) {
          buf::Buffer p = std::move(queue_.front());
          queue_.pop_front();
          const size_t n = std::min(b.size(), p.Len());
          std::copy_n(p.Bytes().data(), n, b.data());
          co_return net::PacketResult{n, source_, {}};
        }
      }
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
      }
      if (auto ec = co_await wake_->Wait()) co_return net::PacketResult{0, {}, ec};
    }
  }

  const net::Address source_;
  const std::vector<net::Address> targets_;
  const std::chrono::milliseconds minInterval_, maxInterval_;
  const ObfuscatorPtr obfs_;
  const std::function<asio::awaitable<Result<net::PacketConnPtr>>()> open_;
  asio::any_io_executor ex_;
  std::shared_ptr<net::Waker> wake_;
  std::shared_ptr<asio::steady_timer> timer_;  // on ex_

  mutable std::mutex mu_;
  net::PacketConnPtr prev_, cur_;
  size_t index_ = 0;
  int readBuffer_ = 0, writeBuffer_ = 0;
  bool closed_ = false;
  size_t opened_ = 0;

  std::mutex qmu_;
  std::deque<buf::Buffer> queue_;
};

HopConn* AsHop(const net::PacketConnPtr& pc) { return dynamic_cast<HopConn*>(pc.get()); }

}  // namespace

asio::awaitable<Result<net::PacketConnPtr>> NewObfsUDPHopClientPacketConn(std::string server, std::string ports,
                                                                          std::chrono::milliseconds hopInterval,
                                                                          ObfuscatorPtr obfs,
                                                                          std::shared_ptr<PacketDialer> dialer) {
  auto list = ParsePorts(ports);
  if (!list) co_return list.error();
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return resolved.error();
  std::vector<net::Address> targets;
  targets.reserve(list->size());
  for (uint16_t p : *list) targets.push_back(net::Address::UDP({resolved->RawAddr().IP(), p}));
  auto first = co_await dialer->ListenPacket(*resolved);
  if (!first) co_return first.error();
  HopSettings s;
  s.source = net::Address::Custom(std::string(kUDPHopNetwork), server, *resolved);
  s.targets = std::move(targets);
  s.minInterval = s.maxInterval = hopInterval;
  s.obfs = std::move(obfs);
  s.open = [dialer, remote = *resolved]() { return dialer->ListenPacket(remote); };
  co_return NewUDPHopPacketConn(std::move(*first), std::move(s));
}

net::PacketConnPtr NewUDPHopPacketConn(net::PacketConnPtr first, HopSettings s) {
  auto c = std::make_shared<HopConn>(std::move(s), std::move(first));
  c->Start();
  return c;
}

std::error_code SetHopReadBuffer(const net::PacketConnPtr& pc, int size) {
  auto* h = AsHop(pc);
  return h ? h->SetReadBuffer(size) : std::error_code{};
}
std::error_code SetHopWriteBuffer(const net::PacketConnPtr& pc, int size) {
  auto* h = AsHop(pc);
  return h ? h->SetWriteBuffer(size) : std::error_code{};
}
size_t HopSocketsOpened(const net::PacketConnPtr& pc) {
  auto* h = AsHop(pc);
  return h ? h->Opened() : 0;
}

}  // namespace veltrane::transport::hysteria
