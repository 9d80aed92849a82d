#include "core/component/ipstack/ipstack.h"

#include "core/common/net/sync.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/tun/lwip_send.h"
#include "core/component/tun/lwip_stack.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <mutex>
#include <set>

namespace veltrane::ipstack {

namespace {

// Packets the stack sent and nobody read yet; beyond, they are dropped (a
// tunnel that stalls loses packets, not memory).
constexpr size_t kOutQueue = 8192;
// Datagrams a UDP socket holds for its reader.
constexpr size_t kUDPQueue = 1024;
// Packets of WriteBatch fed to lwIP in one turn of its thread; the rest
// follow in the next turn, after the timers and the other stacks.
constexpr size_t kInPass = 256;
// Packets ReadBatch is worth asking for at once.
constexpr size_t kReadBatch = 64;

void ToLwip(const netip::IPAddr& a, ip_addr_t& out) {
  std::memset(&out, 0, sizeof out);
  if (a.Is4()) {
    IP_SET_TYPE(&out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.data(), 4);
  } else {
    IP_SET_TYPE(&out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.data(), 16);
  }
}

netip::IPAddr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return netip::IPAddr::V4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return netip::IPAddr::V6(b);
}

// The lwIP thread, once known: a stack whose last owner lets go there
// (inside a callback) closes inline instead of waiting for itself.
std::atomic<std::thread::id> gLwipThread{};

// Runs fn on the lwIP thread and waits for it.
template <typename F>
void OnLwip(F fn) {
  if (gLwipThread.load() == std::this_thread::get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  tun::PostToLwip([&] {
    gLwipThread = std::this_thread::get_id();
    fn();
    done.set_value();
  });
  fut.wait();
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void IPStackOption::normalize() {
  Mode = Lower(Mode);
  if (Mode.empty()) Mode = "auto";
  CongestionController = Lower(CongestionController);
}

Error IPStackOption::validate() const {
  if (Mode != "auto" && Mode != "gvisor" && Mode != "mips")
    return Error::Format("invalid IP stack mode {}; expected auto, gvisor, or mips", textfmt::Quote(Mode));
  const auto& cc = CongestionController;
  if (!cc.empty() && cc != "cubic" && cc != "reno" && cc != "bbr" && cc != "bbr3")
    return Error::Format("invalid IP stack congestion controller {}; expected cubic, reno, bbr, or bbr3",
                         textfmt::Quote(cc));
  return {};
}

namespace {

class Stack;

// ---- TCP ----

// One connection. pcb and the write buffer belong to the lwIP thread; the
// rest is shared under mu.
struct TcpState : std::enable_shared_from_this<TcpState> {
  std::weak_ptr<Stack> stack;
  // lwIP thread
  tcp_pcb* pcb = nullptr;
  std::vector<uint8_t> wbuf;
  size_t woff = 0;
  bool shutdownWanted = false;
  // shared
  std::mutex mu;
  std::deque<std::vector<uint8_t>> rq;
  size_t rqOff = 0;
  uint64_t submitted = 0, accepted = 0;  // bytes handed to Write, taken by lwIP
  bool connected = false, eof = false, dead = false;
  err_t err = ERR_OK;
  std::string failure;  // why the set-up failed
  // A waker wakes one waiter: the reader (and the dialer before it) and the
  // writer each have their own.
  std::shared_ptr<net::Waker> rwake, wwake;
  netip::AddrPort local, remote;

  void Wake() {
    rwake->Wake();
    wwake->Wake();
  }

  // On the lwIP thread: hands buffered bytes to lwIP as far as
  // tun::LwipSendRoom lets it. Each acknowledgement's Push tops it up.
  void Push() {
    if (!pcb) return;
    size_t moved = 0;
    while (woff < wbuf.size()) {
      const size_t room = tun::LwipSendRoom(pcb);
      if (room == 0) break;
      const size_t n = std::min({room, wbuf.size() - woff, size_t(0xFFFF)});
      if (tcp_write(pcb, wbuf.data() + woff, u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      woff += n;
      moved += n;
    }
    if (woff == wbuf.size()) {
      wbuf.clear();
      woff = 0;
      if (shutdownWanted) {
        tcp_shutdown(pcb, 0, 1);
        shutdownWanted = false;
      }
    }
    tcp_output(pcb);
    if (moved) {
      std::lock_guard lk(mu);
      accepted += moved;
    }
    if (moved) Wake();
  }

  void Detach() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }

  static err_t OnConnected(void* arg, tcp_pcb*, err_t err);
  static err_t OnRecv(void* arg, tcp_pcb* p, pbuf* b, err_t err);
  static err_t OnSent(void* arg, tcp_pcb*, u16_t);
  static err_t OnPoll(void* arg, tcp_pcb*);
  static void OnErr(void* arg, err_t err);
};

class TcpConn final : public net::Conn {
 public:
  TcpConn(std::shared_ptr<TcpState> st, asio::any_io_executor ex) : st_(std::move(st)), ex_(std::move(ex)) {}
  ~TcpConn() override { Close(); }

  asio::any_io_executor GetExecutor() const override { return ex_; }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override { return net::Address::TCP(st_->local); }
  net::Address RemoteAddr() const override { return net::Address::TCP(st_->remote); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<TcpState> st_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

// ---- UDP ----

struct UdpState : std::enable_shared_from_this<UdpState> {
  std::weak_ptr<Stack> stack;
  udp_pcb* pcb = nullptr;  // lwIP thread
  std::mutex mu;
  std::deque<std::pair<std::vector<uint8_t>, netip::AddrPort>> rq;
  bool closed = false;
  std::shared_ptr<net::Waker> wake;  // the reader's
  netip::AddrPort local;
  std::optional<netip::AddrPort> dst;

  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port);
};

class UdpConn final : public net::PacketConn {
 public:
  UdpConn(std::shared_ptr<UdpState> st, asio::any_io_executor ex) : st_(std::move(st)), ex_(std::move(ex)) {}
  ~UdpConn() override { Close(); }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return net::Address::UDP(st_->local); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<UdpState> st_;
  asio::any_io_executor ex_;
};

// ---- the stack ----

class Stack final : public ipStack, public std::enable_shared_from_this<Stack> {
 public:
  Stack(std::vector<netip::Prefix> prefixes, int mtu) : prefixes_(std::move(prefixes)), mtu_(mtu) {}
  ~Stack() override { Close(); }

  Error Start() override {
    Error err;
    OnLwip([&] {
      if (started_) return;
      if (netif_add_noaddr(&nif_, this, Init, ip_input) == nullptr) {
        err = Error::New("ipstack: adding the interface failed");
        return;
      }
      nif_.mtu = u16_t(std::clamp(mtu_, 576, 65535));
      nif_.mtu6 = nif_.mtu;
      bool v6 = false;
      for (const auto& p : prefixes_) {
        ip_addr_t a;
        ToLwip(p.Addr(), a);
        if (p.Addr().Is4() && ip4_addr_isany_val(*netif_ip4_addr(&nif_))) {
          ip4_addr_t mask;
          mask.addr = p.Bits() == 0 ? 0 : lwip_htonl(~uint32_t(0) << (32 - p.Bits()));
          ip4_addr_t gw{0};
          netif_set_addr(&nif_, ip_2_ip4(&a), &mask, &gw);
        } else if (p.Addr().Is6() && !v6) {
          netif_ip6_addr_set(&nif_, 0, ip_2_ip6(&a));
          netif_ip6_addr_set_state(&nif_, 0, IP6_ADDR_PREFERRED);
          v6 = true;
        }
      }
      netif_set_link_up(&nif_);
      netif_set_up(&nif_);
      started_ = true;
    });
    return err;
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    std::shared_ptr<net::Waker> w;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!out_.empty()) {
          auto p = std::move(out_.front());
          out_.pop_front();
          const size_t n = std::min(p.size(), b.size());
          std::memcpy(b.data(), p.data(), n);
          co_return n;
        }
        if (closed_) co_return Error(make_error_code(NetErrc::closed));
        if (!readWake_) readWake_ = std::make_shared<net::Waker>(co_await asio::this_coro::executor);
        w = readWake_;
      }
      if (auto ec = co_await w->Wait()) co_return Error(ec);
    }
  }

  asio::awaitable<Result<size_t>> ReadBatch(std::span<const std::span<uint8_t>> slots,
                                            std::span<size_t> sizes) override {
    const size_t want = std::min(slots.size(), sizes.size());
    if (want == 0) co_return size_t(0);
    std::shared_ptr<net::Waker> w;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (; n < want && !out_.empty(); n++) {
          const auto& p = out_.front();
          // Only the first slot cuts: a longer packet waits to be first.
          if (n > 0 && p.size() > slots[n].size()) break;
          sizes[n] = std::min(p.size(), slots[n].size());
          std::memcpy(slots[n].data(), p.data(), sizes[n]);
          out_.pop_front();
        }
        if (n > 0) co_return n;
        if (closed_) co_return Error(make_error_code(NetErrc::closed));
        if (!readWake_) readWake_ = std::make_shared<net::Waker>(co_await asio::this_coro::executor);
        w = readWake_;
      }
      if (auto ec = co_await w->Wait()) co_return Error(ec);
    }
  }

  size_t BatchSize() const override { return kReadBatch; }

  Error Write(std::span<const uint8_t> packet) override {
    if (packet.empty() || packet.size() > 0xFFFF) return {};
    {
      std::lock_guard lk(mu_);
      if (closed_) return Error(make_error_code(NetErrc::closed));
    }
    std::weak_ptr<Stack> weak = shared_from_this();
    tun::PostToLwip([weak, p = std::vector<uint8_t>(packet.begin(), packet.end())] {
      auto self = weak.lock();
      if (!self || !self->started_ || self->stopped_) return;
      pbuf* b = pbuf_alloc(PBUF_RAW, u16_t(p.size()), PBUF_RAM);
      if (!b) return;
      pbuf_take(b, p.data(), u16_t(p.size()));
      if (self->nif_.input(b, &self->nif_) != ERR_OK) pbuf_free(b);
    });
    return {};
  }

  Error WriteBatch(std::span<const std::span<const uint8_t>> packets) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Error(make_error_code(NetErrc::closed));
    }
    bool post = false;
    {
      std::lock_guard lk(inMu_);
      for (const auto& p : packets) {
        if (p.empty() || p.size() > 0xFFFF) continue;
        inPending_.data.insert(inPending_.data.end(), p.begin(), p.end());
        inPending_.lens.push_back(uint32_t(p.size()));
      }
      if (!inPosted_ && !inPending_.lens.empty()) post = inPosted_ = true;
    }
    if (post) PostFeed();
    return {};
  }

  asio::awaitable<Result<net::ConnPtr>> DialTCP(Context::Ptr ctx, std::optional<netip::AddrPort> local,
                                                 netip::AddrPort dst) override;
  Result<net::PacketConnPtr> DialUDP(const asio::any_io_executor& ex, std::optional<netip::AddrPort> local,
                                     netip::AddrPort dst) override {
    return openUDP(ex, local, dst);
  }
  Result<net::PacketConnPtr> ListenUDP(const asio::any_io_executor& ex, std::optional<netip::AddrPort> local) override {
    return openUDP(ex, local, std::nullopt);
  }

  void Close() override {
    std::shared_ptr<net::Waker> w;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      w = readWake_;
    }
    if (w) w->Wake();
    OnLwip([this] {
      stopped_ = true;
      for (auto& t : tcp_) {
        t->Detach();
        std::lock_guard lk(t->mu);
        t->dead = true;
        t->Wake();
      }
      tcp_.clear();
      for (auto& u : udp_) {
        if (u->pcb) udp_remove(u->pcb);
        u->pcb = nullptr;
        std::lock_guard lk(u->mu);
        u->closed = true;
        if (u->wake) u->wake->Wake();
      }
      udp_.clear();
      if (started_) netif_remove(&nif_);
      started_ = false;
    });
  }

  const std::vector<netip::Prefix>& Prefixes() const override { return prefixes_; }

  void SetMTU(int mtu) override {
    std::weak_ptr<Stack> weak = shared_from_this();
    tun::PostToLwip([weak, mtu] {
      auto self = weak.lock();
      if (!self) return;
      self->mtu_ = mtu;
      if (!self->started_) return;
      self->nif_.mtu = u16_t(std::clamp(mtu, 576, 65535));
      self->nif_.mtu6 = self->nif_.mtu;
    });
  }

  // lwIP thread
  void Forget(const std::shared_ptr<TcpState>& t) { tcp_.erase(t); }
  void Forget(const std::shared_ptr<UdpState>& u) { udp_.erase(u); }
  netif& Netif() { return nif_; }

  std::optional<netip::IPAddr> LocalFor(const netip::IPAddr& dst) const {
    for (const auto& p : prefixes_)
      if (p.Addr().Is4() == dst.Unmap().Is4()) return p.Addr();
    return std::nullopt;
  }

 private:
  static err_t Init(netif* n) {
    n->name[0] = 'v';
    n->name[1] = 's';
    n->output = [](netif* n, pbuf* p, const ip4_addr_t*) -> err_t { return static_cast<Stack*>(n->state)->Out(p); };
    n->output_ip6 = [](netif* n, pbuf* p, const ip6_addr_t*) -> err_t { return static_cast<Stack*>(n->state)->Out(p); };
    return ERR_OK;
  }

  err_t Out(pbuf* p) {
    std::vector<uint8_t> pkt(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    std::shared_ptr<net::Waker> w;
    {
      std::lock_guard lk(mu_);
      if (out_.size() >= kOutQueue) return ERR_OK;  // dropped, as a full link would
      // The reader waits only on an empty queue: one wake-up a burst, not
      // one a packet (each is a post to the reader's thread).
      if (out_.empty()) w = readWake_;
      out_.push_back(std::move(pkt));
    }
    if (w) w->Wake();
    return ERR_OK;
  }

  Result<net::PacketConnPtr> openUDP(const asio::any_io_executor& ex, std::optional<netip::AddrPort> local,
                                     std::optional<netip::AddrPort> dst);

  void PostFeed() {
    std::weak_ptr<Stack> weak = shared_from_this();
    tun::PostToLwip([weak] {
      if (auto self = weak.lock()) self->Feed();
    });
  }

  // lwIP thread: up to kInPass packets of WriteBatch into the stack. Only
  // one feed is posted at a time, so batches go in in the order written.
  void Feed() {
    for (size_t n = 0;; n++) {
      if (inNext_ == inTaken_.lens.size()) {
        inTaken_.clear();
        inNext_ = inOff_ = 0;
        std::lock_guard lk(inMu_);
        if (inPending_.lens.empty()) {
          inPosted_ = false;
          return;
        }
        std::swap(inTaken_, inPending_);
      }
      if (n == kInPass) break;
      const uint32_t len = inTaken_.lens[inNext_++];
      const uint8_t* p = inTaken_.data.data() + inOff_;
      inOff_ += len;
      if (!started_ || stopped_) continue;
      pbuf* b = pbuf_alloc(PBUF_RAW, u16_t(len), PBUF_RAM);
      if (!b) continue;
      pbuf_take(b, p, u16_t(len));
      if (nif_.input(b, &nif_) != ERR_OK) pbuf_free(b);
    }
    PostFeed();
  }

  std::vector<netip::Prefix> prefixes_;
  int mtu_;
  // lwIP thread
  netif nif_{};
  bool started_ = false, stopped_ = false;
  std::set<std::shared_ptr<TcpState>> tcp_;
  std::set<std::shared_ptr<UdpState>> udp_;
  // shared
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> out_;
  std::shared_ptr<net::Waker> readWake_;
  bool closed_ = false;
  // Packets of WriteBatch: one buffer and the lengths in order. Pending
  // ones under inMu_; the taken ones belong to the lwIP thread, which
  // swaps the two so that neither side allocates once both are grown.
  struct Packets {
    std::vector<uint8_t> data;
    std::vector<uint32_t> lens;
    void clear() {
      data.clear();
      lens.clear();
      if (data.capacity() > (size_t(1) << 20)) {  // a burst does not pin its memory
        data.shrink_to_fit();
        lens.shrink_to_fit();
      }
    }
  };
  std::mutex inMu_;
  Packets inPending_;
  bool inPosted_ = false;  // a feed is posted or running
  Packets inTaken_;        // lwIP thread
  size_t inNext_ = 0, inOff_ = 0;
};

std::shared_ptr<TcpState> Self(void* arg) {
  auto* t = static_cast<TcpState*>(arg);
  return t ? t->shared_from_this() : nullptr;
}

err_t TcpState::OnConnected(void* arg, tcp_pcb*, err_t) {
  auto t = Self(arg);
  if (!t) return ERR_OK;
  {
    std::lock_guard lk(t->mu);
    t->connected = true;
  }
  t->Wake();
  return ERR_OK;
}

err_t TcpState::OnRecv(void* arg, tcp_pcb* pcb, pbuf* b, err_t) {
  auto t = Self(arg);
  if (!t) {
    if (b) pbuf_free(b);
    return ERR_OK;
  }
  if (!b) {
    std::lock_guard lk(t->mu);
    t->eof = true;
  } else {
    std::vector<uint8_t> data(b->tot_len);
    pbuf_copy_partial(b, data.data(), b->tot_len, 0);
    pbuf_free(b);
    std::lock_guard lk(t->mu);
    t->rq.push_back(std::move(data));
  }
  t->Wake();
  return ERR_OK;
}

err_t TcpState::OnSent(void* arg, tcp_pcb*, u16_t) {
  if (auto t = Self(arg)) t->Push();
  return ERR_OK;
}

err_t TcpState::OnPoll(void* arg, tcp_pcb*) {
  if (auto t = Self(arg)) t->Push();
  return ERR_OK;
}

void TcpState::OnErr(void* arg, err_t err) {
  auto t = Self(arg);
  if (!t) return;
  t->pcb = nullptr;  // lwIP has freed it
  {
    std::lock_guard lk(t->mu);
    t->dead = true;
    t->err = err;
  }
  t->Wake();
  if (auto s = t->stack.lock()) s->Forget(t);
}

asio::awaitable<Result<net::ConnPtr>> Stack::DialTCP(Context::Ptr ctx, std::optional<netip::AddrPort> local,
                                                      netip::AddrPort dst) {
  dst.addr = dst.addr.Unmap();
  if (!local) {
    auto a = LocalFor(dst.addr);
    if (!a) co_return Error::Format("ipstack: no local address for {}", dst.addr.String());
    local = netip::AddrPort{*a, 0};
  }
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<TcpState>();
  t->stack = weak_from_this();
  t->rwake = std::make_shared<net::Waker>(ex);
  t->wwake = std::make_shared<net::Waker>(ex);
  t->remote = dst;
  // Set up on the lwIP thread without blocking this one; the outcome comes
  // back through the state.
  std::weak_ptr<Stack> weak = shared_from_this();
  tun::PostToLwip([weak, t, local = *local, dst] {
    auto self = weak.lock();
    auto fail = [&](std::string why) {
      std::lock_guard lk(t->mu);
      t->dead = true;
      t->failure = std::move(why);
    };
    if (!self || !self->started_ || self->stopped_) {
      fail("the IP stack is closed");
    } else {
      ip_addr_t la, ra;
      ToLwip(local.addr, la);
      ToLwip(dst.addr, ra);
      tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&ra));
      if (!pcb) {
        fail("out of memory");
      } else if (tcp_bind_netif(pcb, &self->nif_), tcp_bind(pcb, &la, local.port) != ERR_OK) {
        tcp_abort(pcb);
        fail("bind failed");
      } else {
        t->pcb = pcb;
        {
          std::lock_guard lk(t->mu);
          t->local = netip::AddrPort{local.addr, pcb->local_port};
        }
        tcp_arg(pcb, t.get());
        tcp_recv(pcb, TcpState::OnRecv);
        tcp_sent(pcb, TcpState::OnSent);
        tcp_err(pcb, TcpState::OnErr);
        tcp_poll(pcb, TcpState::OnPoll, VELTRANE_TCP_POLL_TICKS);
        tcp_nagle_disable(pcb);
        self->tcp_.insert(t);
        if (tcp_connect(pcb, &ra, dst.port, TcpState::OnConnected) != ERR_OK) {
          t->Detach();
          self->tcp_.erase(t);
          fail("connect failed");
        }
      }
    }
    t->Wake();
  });
  auto closer = std::make_shared<TcpConn>(t, ex);
  // Until connected, refused or the context ends.
  auto guard = ctx->AfterFunc(ex, [t] { t->Wake(); });
  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (t->connected) break;
      if (t->dead) {
        guard->Stop();
        // No conditional over strings in this coroutine: g++ 12 frees its
        // temporary wrongly.
        std::string why = "connection failed";
        if (!t->failure.empty()) {
          why = t->failure;
        } else if (t->err == ERR_RST) {
          why = "connection refused";
        } else if (t->err == ERR_ABRT) {
          why = "connection timed out";
        }
        co_return Error::Format("dial tcp {}: {}", dst.String(), why);
      }
    }
    if (ctx->Done()) {
      guard->Stop();
      co_return ctx->Err();
    }
    co_await t->rwake->Wait();
  }
  guard->Stop();
  co_return net::ConnPtr(closer);
}

asio::awaitable<net::IoResult> TcpConn::Read(std::span<uint8_t> b) {
  auto t = st_;
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lk(t->mu);
      while (n < b.size() && !t->rq.empty()) {
        auto& f = t->rq.front();
        const size_t k = std::min(b.size() - n, f.size() - t->rqOff);
        std::memcpy(b.data() + n, f.data() + t->rqOff, k);
        n += k;
        t->rqOff += k;
        if (t->rqOff == f.size()) {
          t->rq.pop_front();
          t->rqOff = 0;
        }
      }
      if (n == 0) {
        if (closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
        if (t->eof) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
        if (t->dead) co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
      }
    }
    if (n > 0) {
      // The window opens by what was read.
      tun::PostToLwip([t, n] {
        for (size_t left = n; left > 0 && t->pcb;) {
          const size_t k = std::min<size_t>(left, 0xFFFF);
          tcp_recved(t->pcb, u16_t(k));
          left -= k;
        }
      });
      co_return net::IoResult{n, {}};
    }
    co_await t->rwake->Wait();
  }
}

asio::awaitable<net::IoResult> TcpConn::Write(std::span<const uint8_t> b) {
  auto t = st_;
  if (b.empty()) co_return net::IoResult{};
  uint64_t target;
  {
    std::lock_guard lk(t->mu);
    if (closed_.load()) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (t->dead) co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
    t->submitted += b.size();
    target = t->submitted;
  }
  tun::PostToLwip([t, d = std::vector<uint8_t>(b.begin(), b.end())] {
    t->wbuf.insert(t->wbuf.end(), d.begin(), d.end());
    t->Push();
  });
  // Back-pressure: done once lwIP has taken the bytes.
  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (t->accepted >= target) co_return net::IoResult{b.size(), {}};
      if (t->dead || closed_.load()) co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
    }
    co_await t->wwake->Wait();
  }
}

std::error_code TcpConn::CloseWrite() {
  tun::PostToLwip([t = st_] {
    if (!t->pcb) return;
    if (t->wbuf.empty()) {
      tcp_shutdown(t->pcb, 0, 1);
    } else {
      t->shutdownWanted = true;
    }
  });
  return {};
}

std::error_code TcpConn::Close() {
  if (closed_.exchange(true)) return {};
  tun::PostToLwip([t = st_] {
    t->Detach();
    if (auto s = t->stack.lock()) s->Forget(t);
  });
  st_->Wake();
  return {};
}

// ---- UDP ----

void UdpState::OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* u = static_cast<UdpState*>(arg);
  std::vector<uint8_t> data(p->tot_len);
  pbuf_copy_partial(p, data.data(), p->tot_len, 0);
  pbuf_free(p);
  std::shared_ptr<net::Waker> w;
  {
    std::lock_guard lk(u->mu);
    if (u->rq.size() >= kUDPQueue) return;
    u->rq.emplace_back(std::move(data), netip::AddrPort{FromLwip(*addr), port});
    w = u->wake;
  }
  if (w) w->Wake();
}

Result<net::PacketConnPtr> Stack::openUDP(const asio::any_io_executor& ex, std::optional<netip::AddrPort> local,
                                          std::optional<netip::AddrPort> dst) {
  if (!local) {
    auto a = dst ? LocalFor(dst->addr) : (prefixes_.empty() ? std::nullopt : std::optional(prefixes_.front().Addr()));
    if (!a) return Error::New("ipstack: no local address");
    local = netip::AddrPort{*a, 0};
  }
  auto u = std::make_shared<UdpState>();
  u->stack = weak_from_this();
  u->wake = std::make_shared<net::Waker>(ex);
  u->dst = dst;
  Error setup;
  OnLwip([&] {
    if (!started_ || stopped_) {
      setup = Error(make_error_code(NetErrc::closed));
      return;
    }
    ip_addr_t la;
    ToLwip(local->addr, la);
    udp_pcb* pcb = udp_new_ip_type(IP_GET_TYPE(&la));
    if (!pcb) {
      setup = Error::New("ipstack: out of memory");
      return;
    }
    udp_bind_netif(pcb, &nif_);
    if (udp_bind(pcb, &la, local->port) != ERR_OK) {
      udp_remove(pcb);
      setup = Error::New("ipstack: bind failed");
      return;
    }
    u->pcb = pcb;
    u->local = netip::AddrPort{local->addr, pcb->local_port};
    udp_recv(pcb, UdpState::OnRecv, u.get());
    udp_.insert(u);
  });
  if (setup) return setup;
  return net::PacketConnPtr(std::make_shared<UdpConn>(u, ex));
}

asio::awaitable<net::PacketResult> UdpConn::ReadFrom(std::span<uint8_t> b) {
  auto u = st_;
  std::shared_ptr<net::Waker> w;
  for (;;) {
    {
      std::lock_guard lk(u->mu);
      if (!u->rq.empty()) {
        auto [data, from] = std::move(u->rq.front());
        u->rq.pop_front();
        const size_t n = std::min(b.size(), data.size());
        std::memcpy(b.data(), data.data(), n);
        co_return net::PacketResult{n, net::Address::UDP(from), {}};
      }
      if (u->closed) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
      w = u->wake;
    }
    if (auto ec = co_await w->Wait()) co_return net::PacketResult{0, {}, ec};
  }
}

asio::awaitable<std::error_code> UdpConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  auto u = st_;
  // No conditional over addresses (they hold a zone string) in this
  // coroutine: g++ 12 frees its temporary wrongly.
  netip::AddrPort dst{};
  if (to.IP().IsValid()) {
    dst = to.AddrPort();
  } else if (u->dst) {
    dst = *u->dst;
  }
  if (!dst.IsValid()) co_return make_error_code(std::errc::destination_address_required);
  if (b.size() > 0xFFFF - 8) co_return make_error_code(std::errc::message_size);
  {
    std::lock_guard lk(u->mu);
    if (u->closed) co_return make_error_code(NetErrc::closed);
  }
  dst.addr = dst.addr.Unmap();
  tun::PostToLwip([u, dst, d = std::vector<uint8_t>(b.begin(), b.end())] {
    if (!u->pcb) return;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(d.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, d.data(), u16_t(d.size()));
    ip_addr_t ra;
    ToLwip(dst.addr, ra);
    udp_sendto(u->pcb, p, &ra, dst.port);
    pbuf_free(p);
  });
  co_return std::error_code{};
}

std::error_code UdpConn::Close() {
  std::shared_ptr<net::Waker> w;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    w = st_->wake;
  }
  if (w) w->Wake();
  tun::PostToLwip([u = st_] {
    if (u->pcb) udp_remove(u->pcb);
    u->pcb = nullptr;
    if (auto s = u->stack.lock()) s->Forget(u);
  });
  return {};
}

}  // namespace

Result<ipStackPtr> newIPStack(std::string mode, std::string congestionController, std::vector<netip::Prefix> prefixes,
                              int mtu) {
  IPStackOption o{std::move(mode), std::move(congestionController)};
  o.normalize();
  if (o.Mode != "auto" && o.Mode != "mips" && o.Mode != "gvisor") return Error::New("invalid IP stack mode");
  return ipStackPtr(std::make_shared<Stack>(std::move(prefixes), mtu > 0 ? mtu : 1280));
}

asio::awaitable<Result<size_t>> ipStack::ReadBatch(std::span<const std::span<uint8_t>> slots,
                                                   std::span<size_t> sizes) {
  if (slots.empty() || sizes.empty()) co_return size_t(0);
  auto n = co_await Read(slots[0]);
  if (!n) co_return n.error();
  sizes[0] = *n;
  co_return size_t(1);
}

asio::awaitable<Result<net::ConnPtr>> ipStackNetDialer::DialContext(Context::Ptr ctx, std::string network,
                                                                    std::string address) {
  auto a = net::Address::ParseSocks(address);
  if (!a.IP().IsValid()) co_return Error::Format("invalid address {}: not an IP and port", textfmt::Quote(address));
  if (network.starts_with("tcp")) co_return co_await s_->DialTCP(std::move(ctx), std::nullopt, a.AddrPort());
  // UDP sockets are packet conns: DialUDP.
  co_return Error::Format("invalid network {}", textfmt::Quote(network));
}

Result<net::PacketConnPtr> ipStackNetDialer::DialUDP(const asio::any_io_executor& ex, std::string address) {
  auto a = net::Address::ParseSocks(address);
  if (!a.IP().IsValid()) return Error::Format("invalid address {}: not an IP and port", textfmt::Quote(address));
  return s_->DialUDP(ex, std::nullopt, a.AddrPort());
}

}  // namespace veltrane::ipstack
