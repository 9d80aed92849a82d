#include "core/component/tun/lwip_stack.h"

#include "core/common/buf/buf.h"
#include "core/common/net/sync.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tun/device.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/ping.h"
#include "core/component/tun/run_on.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
#include "lwip/tcp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"
#include "lwip/inet_chksum.h"
}

#include "core/component/tun/lwip_send.h"

extern "C" u32_t sys_now(void) {
  return static_cast<u32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

// lwIP's blocks of 60 KiB and more: the device's read blocks with
// offloads, freed and taken again at line rate. A few freed ones are kept
// (4 MiB at most, for the process): handed back to malloc, each free
// trimmed the heap's top and the next read faulted its pages in anew.
constexpr size_t kCachedBlock = 60 << 10;
constexpr size_t kBlockCache = 64;
struct BlockCache {
  std::mutex mu;
  std::vector<void*> blocks;
};
BlockCache& Blocks() {
  static auto* c = new BlockCache;  // lwIP frees until the process ends
  return *c;
}

}  // namespace

extern "C" void* veltrane_lwip_malloc(size_t n) {
  if (n >= kCachedBlock) {
    auto& c = Blocks();
    std::lock_guard l(c.mu);
    if (!c.blocks.empty() && ::malloc_usable_size(c.blocks.back()) >= n) {
      void* p = c.blocks.back();
      c.blocks.pop_back();
      return p;
    }
  }
  return std::malloc(n);
}

extern "C" void veltrane_lwip_free(void* p) {
  if (p != nullptr && ::malloc_usable_size(p) >= kCachedBlock) {
    auto& c = Blocks();
    std::lock_guard l(c.mu);
    if (c.blocks.size() < kBlockCache) {
      c.blocks.push_back(p);
      return;
    }
  }
  std::free(p);
}

extern "C" unsigned short veltrane_lwip_chksum(const void* data, int len) {
  return veltrane::tun::HostOrderChecksum({static_cast<const uint8_t*>(data), static_cast<size_t>(len)});
}

extern "C" struct netif* veltrane_lwip_route(const void*) {
  // Every reply lwIP makes while reading a packet goes back where it came from.
  if (ip_current_input_netif() != nullptr) return ip_current_input_netif();
  return netif_default;
}

namespace veltrane::tun {

namespace {

// A queue of tasks with one producer thread and one consumer thread; the
// node is the task, so a push is one allocation and no lock.
class TaskQueue {
 public:
  struct Node {
    std::atomic<Node*> next{nullptr};
    virtual ~Node() = default;
    virtual void Run() {}
    virtual void Clear() {}
  };
  template <typename F>
  struct Fn final : Node {
    explicit Fn(F f) : fn(std::move(f)) {}
    void Run() override { (*fn)(); }
    void Clear() override { fn.reset(); }
    std::optional<F> fn;
  };

  TaskQueue() : head_(&stub_), tail_(&stub_) {}
  ~TaskQueue() {
    while (Node* n = Pop()) n->Clear();
    if (head_ != &stub_) delete head_;
  }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  template <typename F>
  void Push(F f) {
    Node* n = new Fn<F>(std::move(f));
    tail_->next.store(n, std::memory_order_release);
    tail_ = n;
  }
  // The next task, still owned by the queue: run it before the next Pop.
  Node* Pop() {
    Node* h = head_;
    Node* next = h->next.load(std::memory_order_acquire);
    if (next == nullptr) return nullptr;
    head_ = next;
    if (h != &stub_) delete h;
    return next;
  }
  // Runs up to max tasks; whether more are queued. A consumer that ran
  // everything while its producer keeps pushing would never return.
  bool RunSome(size_t max) {
    for (size_t n = 0; n < max; ++n) {
      Node* t = Pop();
      if (t == nullptr) return false;
      t->Run();
      t->Clear();
    }
    return head_->next.load(std::memory_order_acquire) != nullptr;
  }

 private:
  Node stub_;
  Node* head_;  // the consumer's
  Node* tail_;  // the producer's
};

// One direction between a worker and the lwIP thread.
struct Lane {
  TaskQueue q;
  std::atomic<bool> signalled{false};  // a wake-up is on its way to the consumer
  bool pushed = false;                 // the producer's: pushed since its last wake-up
  std::atomic<int> datagrams{0};       // UDP datagrams waiting for the worker
};

// Datagrams a worker may have waiting; beyond, lwIP's thread drops them as
// a full link would, instead of queueing a flood without end.
constexpr int kDatagramBacklog = 2048;

bool OnExecutor(const asio::any_io_executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

// Data accepted from a worker before lwIP takes it: a whole send buffer.
constexpr size_t kWriteCredit = 1 << 20;
constexpr size_t kWriteChunk = 64 << 10;
// Consumed bytes are reported to lwIP in steps, so the window opens in batches.
constexpr size_t kRecvedStep = 64 << 10;
constexpr int kReadBatch = 128;
// With offloads, packets shorter than this are copied out of the read block.
constexpr size_t kHandOver = 16 << 10;
// lwIP's checks for a segment the kernel left unsummed: none of its sums.
constexpr u16_t kTrustedChecks = NETIF_CHECKSUM_ENABLE_ALL & ~(NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP |
                                                               NETIF_CHECKSUM_CHECK_ICMP | NETIF_CHECKSUM_CHECK_ICMP6);
constexpr size_t kTaskBatch = 512;

}  // namespace

// A chain of received data lwIP handed over, freed where it is dropped.
// The usual road takes it back to lwIP's thread, whose heap it came from;
// with our options (libc allocation, no statistics, no lightweight
// protection) freeing a chain nothing else refers to touches no lwIP state,
// so a flow that ends on its worker may drop what it still holds there.
class Pbuf {
 public:
  Pbuf() = default;
  explicit Pbuf(pbuf* p) : p_(p) {}
  Pbuf(Pbuf&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Pbuf& operator=(Pbuf&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Pbuf() { Reset(); }
  pbuf* get() const { return p_; }
  pbuf* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void Reset() {
    if (p_ != nullptr) pbuf_free(p_);
    p_ = nullptr;
  }
  pbuf* p_ = nullptr;
};

// One TCP connection; its fields are split between the lwIP thread and the worker.
struct Flow {
  LwipStack::State* st = nullptr;  // kept alive by the connection and by the tasks in flight
  std::weak_ptr<Flow> self;
  size_t w = 0;
  // lwIP thread
  tcp_pcb* pcb = nullptr;
  std::deque<buf::Buffer> pending;
  uint64_t key = 0;     // its addresses and ports (TupleKey), for the device queue of its packets
  size_t unrecved = 0;  // handed to the worker, not yet given back to lwIP's window
  size_t creditBack = 0;
  bool finPending = false, closePending = false, workerGone = false, dirty = false;
  // worker
  std::deque<Pbuf> rx;  // read in place: lwIP's thread makes no copy
  size_t rxOff = 0;
  std::vector<Pbuf> spent;  // read, going back with the next window update
  size_t consumed = 0;
  size_t credit = kWriteCredit;
  bool eof = false, closed = false, writeClosed = false;
  std::error_code err;
  std::shared_ptr<net::Waker> rxWake, txWake;
};
using FlowPtr = std::shared_ptr<Flow>;

// The lwIP thread: one for the process, made at the first user-space stack.
class Core {
 public:
  static Core& Get() {
    static Core* core = new Core;  // lives as long as the process: lwIP's state does too
    return *core;
  }
  asio::io_context io;

  template <typename F>
  void RunWait(F fn) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(io, [&] {
      fn();
      Resched();
      done.set_value();
    });
    fut.wait();
  }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }
  void Add(LwipStack::State* st) { stacks_.push_back(st); }
  void Remove(LwipStack::State* st) { std::erase(stacks_, st); }
  void AfterBatch();
  // After lwIP ran outside the timer: what it scheduled may be due before
  // the timer's wake-up.
  void Resched() {
    const u32_t ms = sys_timeouts_sleeptime();
    if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) >= due_) return;
    timer_.cancel();
    ArmTimer();
  }

 private:
  Core() : guard_(io.get_executor()), wake_(io), timer_(io) {
    efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wake_.assign(::dup(efd_));
    thread_ = std::thread([this] {
      // Named, so that its share of a core can be read (bench/tun does).
      ::pthread_setname_np(::pthread_self(), "tun-lwip");
      lwip_init();
      ArmWake();
      ArmTimer();
      io.run();
    });
    thread_.detach();
  }
  void ArmWake();
  // Sleeps until lwIP's next timeout, a second at most. TCP's timer runs
  // only while a connection exists, so an idle stack wakes about once a
  // second instead of every tick.
  void ArmTimer() {
    u32_t ms = sys_timeouts_sleeptime();
    if (ms > kIdleWake) ms = kIdleWake;  // also SYS_TIMEOUTS_SLEEPTIME_INFINITE
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    timer_.expires_at(due_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // armed again sooner
      sys_check_timeouts();
      AfterBatch();
      ArmTimer();
    });
  }
  static constexpr u32_t kIdleWake = 1000;

  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::posix::stream_descriptor wake_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_{};
  int efd_ = -1;
  std::thread thread_;
  std::vector<LwipStack::State*> stacks_;
};

struct LwipStack::State : std::enable_shared_from_this<LwipStack::State> {
  StackHandlerPtr handler;
  std::vector<asio::any_io_executor> exs;
  bool tcp = true;
  bool fuzz = false;
  uint32_t fuzzSeq = 0;  // the fuzz target's: lwIP's last initial sequence number
  std::atomic<bool> closed{false};
  std::vector<std::unique_ptr<Lane>> toCore, toWorker;
  std::mutex foreignMu;  // producers that are no worker of ours: rare, so a lock
  std::vector<std::function<void()>> foreign;
  // lwIP thread
  netif nif{};
  tcp_pcb* listener = nullptr;
  raw_pcb *udp4 = nullptr, *udp6 = nullptr, *icmp4 = nullptr, *icmp6 = nullptr;
  std::unordered_map<Flow*, FlowPtr> flows;
  std::unordered_map<uint64_t, size_t> queueOf;  // a flow's key to its worker's queue
  std::vector<FlowPtr> dirty;
  size_t nextWorker = 0;
  uint32_t mtu = 1500;
  std::vector<netip::IPAddr> loopback;
  // lwIP's thread: the worker whose reads go into lwIP now, and the queue
  // the UDP answer being sent goes into (none: the first).
  static constexpr size_t kNone = SIZE_MAX;
  size_t feeding = kNone, answerQueue = kNone;
  // The device's queues, each read on a worker of its own.
  struct Reader {
    std::unique_ptr<asio::posix::stream_descriptor> sd;
    size_t w = 0;
    Pbuf spare;  // the next read goes into it
  };
  std::vector<std::unique_ptr<Reader>> readers;
  // A packet read on a worker, on its way into lwIP.
  struct Input {
    Pbuf p;
    bool trusted = false;  // left unsummed by the kernel: lwIP checks no sum
  };
  // the device, written from the lwIP thread and the ping replies
  std::shared_mutex writeMu;
  std::vector<int> fds;
  std::shared_ptr<PingForwarder> pings;
  PacketWriterPtr writer;

  size_t Workers() const { return exs.size(); }

  // Worker w hands a task to the lwIP thread; on w's own thread only.
  template <typename F>
  void ToCore(size_t w, F f) {
    if (closed.load(std::memory_order_relaxed)) return;
    Lane& l = *toCore[w];
    l.q.Push(std::move(f));
    if (!l.signalled.exchange(true)) Core::Get().Wake();
  }
  // From any thread: a worker's own lane when on one, else the locked list.
  // f(w) runs with the calling worker, or kNone.
  template <typename F>
  void ToCoreAnywhere(F f) {
    size_t w = runtime::ThreadSlot() % std::max<size_t>(1, Workers());
    if (!exs.empty() && OnExecutor(exs[w])) return ToCore(w, [w, f = std::move(f)]() mutable { f(w); });
    {
      std::lock_guard l(foreignMu);
      foreign.emplace_back([f = std::move(f)]() mutable { f(kNone); });
    }
    Core::Get().Wake();
  }
  // The lwIP thread hands a task to worker w; sent at the end of the batch.
  template <typename F>
  void ToWorker(size_t w, F f) {
    if (exs.empty()) return;
    Lane& l = *toWorker[w];
    l.q.Push(std::move(f));
    l.pushed = true;
  }
  void SignalWorkers() {
    for (size_t w = 0; w < toWorker.size(); ++w) {
      Lane& l = *toWorker[w];
      if (!l.pushed) continue;
      l.pushed = false;
      if (l.signalled.exchange(true)) continue;
      PostDrain(w);
    }
  }
  // The worker's side: a batch, then the rest after the worker's other work.
  void PostDrain(size_t w) {
    asio::post(exs[w], [self = shared_from_this(), w] {
      Lane& l = *self->toWorker[w];
      l.signalled.store(false);
      if (l.q.RunSome(kTaskBatch) && !l.signalled.exchange(true)) self->PostDrain(w);
    });
  }
  void DrainFromWorkers() {
    bool more = false;
    for (auto& lane : toCore) {
      lane->signalled.store(false);
      more = lane->q.RunSome(kTaskBatch) || more;
    }
    // The rest after the devices had their turn.
    if (more) Core::Get().Wake();
    std::vector<std::function<void()>> list;
    {
      std::lock_guard l(foreignMu);
      list.swap(foreign);
    }
    for (auto& f : list) f();
  }

  bool vnet = false;  // the device carries a VnetHdr before each packet

  void WriteDevice(const pbuf* p) {
    static const VnetHdr kNone{};
    iovec iov[65];
    int n = 0;
    if (vnet) iov[n++] = {const_cast<VnetHdr*>(&kNone), sizeof kNone};
    for (const pbuf* q = p; q != nullptr && n < 65; q = q->next) {
      if (q->len == 0) continue;
      iov[n].iov_base = q->payload;
      iov[n].iov_len = q->len;
      ++n;
    }
    if (fuzz) {
      // The fuzz target answers lwIP's handshakes: keep its sequence number.
      std::vector<uint8_t> out(p->tot_len);
      pbuf_copy_partial(p, out.data(), p->tot_len, 0);
      auto info = ParsePacket(out);
      if (info && info->proto == kProtoTCP && (out[info->l4 + 13] & 0x12) == 0x12) {
        fuzzSeq = static_cast<uint32_t>(out[info->l4 + 4] << 24 | out[info->l4 + 5] << 16 | out[info->l4 + 6] << 8 |
                                        out[info->l4 + 7]);
      }
      return;
    }
    const size_t q = QueueOf(p);
    std::shared_lock l(writeMu);
    if (fds.empty() || closed.load()) return;
    // A full device queue drops the packet, as a link would.
    (void)!::writev(fds[q < fds.size() ? q : 0], iov, n);
  }

  // A connection's addresses and ports, from its local side, as a packet
  // carries them (network order).
  static uint64_t TupleKey(const uint8_t* local, const uint8_t* remote, size_t alen, const uint8_t* lport,
                           const uint8_t* rport) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* b, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(local, alen);
    mix(remote, alen);
    mix(lport, 2);
    mix(rport, 2);
    return h;
  }
  // The queue for a packet lwIP sends: its flow's worker's. The kernel
  // sends a flow's packets into the queue its last packet was written to,
  // so each flow's segments are then read on the worker that relays it,
  // and the reads share the workers as the flows do.
  // A UDP answer goes into the queue its flow is read from (answerQueue).
  size_t QueueOf(const pbuf* p) const {
    if (answerQueue != kNone) return answerQueue;
    if (queueOf.empty() || p->len < 20) return 0;
    const auto* b = static_cast<const uint8_t*>(p->payload);
    size_t l4, alen, src;
    if (b[0] >> 4 == 4) {
      if (b[9] != kProtoTCP) return 0;
      l4 = (b[0] & 0x0fu) * 4u, alen = 4, src = 12;
    } else {
      if (p->len < 40 || b[6] != kProtoTCP) return 0;
      l4 = 40, alen = 16, src = 8;
    }
    if (p->len < l4 + 4) return 0;
    auto it = queueOf.find(TupleKey(b + src, b + src + alen, alen, b + l4, b + l4 + 2));
    return it == queueOf.end() ? 0 : it->second;
  }
  void ForgetQueue(const Flow& f) { queueOf.erase(f.key); }

  // --- input ---

  // Makes lwIP take a packet to any address and port as its own: the
  // device's address becomes the packet's destination (a plain store, so no
  // connection bound to the previous one is touched) and the listener's port
  // the destination port, then lwIP reads it.
  // ready: a chain that already holds the packet (no copy then).
  void Feed(std::span<const uint8_t> pkt, Pbuf ready = {}) {
    if (pkt.size() < 20 || pkt.size() > 65535) return;
    const uint8_t v = pkt[0] >> 4;
    uint8_t proto = 0;
    size_t l4 = 0;
    if (v == 4) {
      l4 = (pkt[0] & 0x0f) * 4u;
      if (l4 < 20) return;
      proto = pkt[9];
      uint32_t dst;
      std::memcpy(&dst, pkt.data() + 16, 4);
      ip_2_ip4(&nif.ip_addr)->addr = dst;
      IP_SET_TYPE_VAL(nif.ip_addr, IPADDR_TYPE_V4);
      // A later fragment carries no ports.
      if ((((pkt[6] & 0x1f) << 8) | pkt[7]) != 0) proto = 0;
    } else if (v == 6) {
      if (pkt.size() < 40) return;
      const size_t end = std::min(pkt.size(), 40u + (static_cast<size_t>(pkt[4]) << 8 | pkt[5]));
      l4 = 40;
      proto = pkt[6];
      bool fragment = false;
      // lwIP 2.1 reads an extension header's length before it checks that
      // the header is there: only whole extension headers go in.
      while (proto == 0 || proto == 43 || proto == 60 || proto == 44) {
        if (l4 + 8 > end) return;
        size_t len = proto == 44 ? 8 : (pkt[l4 + 1] + 1u) * 8;
        if (l4 + len > end) return;
        if (proto == 44) {
          // The first piece of a fragmented packet holds every extension
          // header whole (lwIP reads them from it after reassembly); a later
          // piece holds none.
          if (((pkt[l4 + 2] << 8 | pkt[l4 + 3]) & 0xfff8) != 0) {
            proto = 0xff;
            break;
          }
          fragment = true;
          proto = pkt[l4];
          l4 += len;
          continue;
        }
        if ((proto == 0 || proto == 60) && !WholeOptions(pkt.subspan(l4 + 2, len - 2))) return;
        proto = pkt[l4];
        l4 += len;
      }
      if (fragment) proto = 0xff;  // the ports may lie in a later piece
      std::memcpy(ip_2_ip6(&nif.ip6_addr[0])->addr, pkt.data() + 24, 16);
      IP_SET_TYPE_VAL(nif.ip6_addr[0], IPADDR_TYPE_V6);
      nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
    } else {
      return;
    }
    if (proto == kProtoTCP && listener != nullptr && pkt.size() >= l4 + 4) {
      listener->local_port = static_cast<u16_t>(pkt[l4 + 2] << 8 | pkt[l4 + 3]);
    }
    pbuf* p = ready ? ready.release() : pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (p == nullptr) return;
    if (p->payload != pkt.data()) std::memcpy(p->payload, pkt.data(), pkt.size());
    if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
  }

  // Each option of a hop-by-hop or destination header lies inside it.
  static bool WholeOptions(std::span<const uint8_t> opts) {
    size_t o = 0;
    while (o < opts.size()) {
      if (opts[o] == 0) {  // Pad1
        ++o;
        continue;
      }
      if (o + 2 > opts.size() || o + 2 + opts[o + 1] > opts.size()) return false;
      o += 2u + opts[o + 1];
    }
    return true;
  }

  void ArmReader(Reader& r) {
    r.sd->async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this(), &r](const boost::system::error_code& ec) {
                       if (!ec) self->PumpReader(r);
                     });
  }
  // A burst, then while the queue may hold more, the next one after the
  // worker's other work: no wait to arm per burst under a flood.
  void PumpReader(Reader& r) {
    if (closed.load() || !r.sd->is_open()) return;
    if (!ReadBatch(r)) return ArmReader(r);
    asio::post(exs[r.w], [self = shared_from_this(), &r] { self->PumpReader(r); });
  }
  // A burst of reads on the queue's worker, handed to lwIP's thread in one
  // task (whole UDP datagrams to their flow's worker in another): the
  // device's copies (most of that thread's time when it read them itself)
  // run beside lwIP. Each packet is read straight into the chain
  // lwIP takes. With offloads a segment may be 64 KiB; without, none
  // exceeds the MTU.
  // Whether the burst ended full, so more may be queued.
  bool ReadBatch(Reader& r) {
    const size_t room = vnet ? 65535 : std::min<size_t>(mtu, 65535);
    const size_t skip = vnet ? sizeof(VnetHdr) : 0;
    int fd = r.sd->native_handle();
    std::vector<Input> batch;
    std::vector<Datagram> datagrams;
    const size_t relay = (r.w + 1) % Workers();
    bool full = true;
    for (int n = 0; n < kReadBatch; ++n) {
      if (!r.spare) r.spare = Pbuf(pbuf_alloc(PBUF_RAW, static_cast<u16_t>(room), PBUF_RAM));
      if (!r.spare) break;
      VnetHdr h;
      iovec iov[2] = {{&h, sizeof h}, {r.spare.get()->payload, room}};
      ssize_t got = ::readv(fd, vnet ? iov : iov + 1, vnet ? 2 : 1);
      if (got <= static_cast<ssize_t>(skip)) {
        full = false;
        break;
      }
      const size_t len = static_cast<size_t>(got) - skip;
      if (len < 20) continue;
      std::span<uint8_t> pkt(static_cast<uint8_t*>(r.spare.get()->payload), len);
      if (ReflectLoopback(pkt, loopback)) {
        // Back as it came, behind its own header.
        iov[1].iov_len = len;
        (void)!::writev(fd, vnet ? iov : iov + 1, vnet ? 2 : 1);
        continue;
      }
      if (TakeDatagram(pkt, relay, datagrams)) continue;
      Input in;
      if (vnet && (h.flags & VnetHdr::kNeedsCsum) != 0) {
        // A segment the kernel left unsummed was made on this machine and
        // never crossed a wire: lwIP takes it without summing it.
        if (h.csumStart >= len || size_t{h.csumStart} + h.csumOffset + 2 > len) continue;
        in.trusted = true;
      }
      // A 64 KiB block is handed over only with a segment that fills a
      // good part of it; a smaller packet is copied out and the block
      // stays for the next read, so queued packets never pin 64 KiB each.
      if (!vnet || len >= kHandOver) {
        pbuf_realloc(r.spare.get(), static_cast<u16_t>(len));
        in.p = std::move(r.spare);
      } else {
        in.p = Pbuf(pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM));
        if (!in.p) continue;
        std::memcpy(in.p.get()->payload, pkt.data(), len);
      }
      batch.push_back(std::move(in));
    }
    if (!datagrams.empty()) {
      asio::post(exs[relay], [self = shared_from_this(), relay, datagrams = std::move(datagrams)]() mutable {
        self->toWorker[relay]->datagrams.fetch_sub(static_cast<int>(datagrams.size()), std::memory_order_relaxed);
        if (self->closed.load()) return;
        for (Datagram& d : datagrams) self->handler->NewPacket(d.src, d.dst, std::move(d.payload), self->writer);
      });
    }
    if (batch.empty()) return full;
    ToCore(r.w, [this, w = r.w, batch = std::move(batch)]() mutable {
      feeding = w;
      for (Input& in : batch) {
        std::span<const uint8_t> pkt(static_cast<const uint8_t*>(in.p.get()->payload), in.p.get()->tot_len);
        if (!in.trusted) {
          Feed(pkt, std::move(in.p));
          continue;
        }
        NETIF_SET_CHECKSUM_CTRL(&nif, kTrustedChecks);
        Feed(pkt, std::move(in.p));
        NETIF_SET_CHECKSUM_CTRL(&nif, NETIF_CHECKSUM_ENABLE_ALL);
      }
      feeding = kNone;
    });
    return full;
  }

  // --- UDP and ICMP ---

  struct Datagram {
    netip::AddrPort src, dst;
    buf::Buffer payload;
  };
  // A whole UDP datagram needs nothing of lwIP: the reading worker takes it
  // out for its flow's worker (UDPWorker's rule), with no trip through
  // lwIP's thread, whose hand-offs and allocations per datagram made one
  // flow slower than when that thread read the device. Fragments and what
  // does not parse still go through lwIP.
  bool TakeDatagram(std::span<const uint8_t> pkt, size_t relay, std::vector<Datagram>& out) {
    if (pkt[0] >> 4 == 4 ? pkt[9] != kProtoUDP : pkt.size() < 40 || pkt[6] != kProtoUDP) return false;
    auto info = ParsePacket(pkt);
    if (!info || info->proto != kProtoUDP) return false;
    // As lwIP would: a wrong IPv4 header sum drops it.
    if (info->src.Is4() && Checksum(pkt.first(info->l4)) != 0xffff) return true;
    // Beyond the backlog the datagram is dropped, as a full link would.
    if (toWorker[relay]->datagrams.fetch_add(1, std::memory_order_relaxed) >= kDatagramBacklog) {
      toWorker[relay]->datagrams.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    // The payload's one copy, into storage the tunnel takes as it is (see OnUDP).
    const size_t n = info->length - info->payload;
    auto storage = std::make_shared_for_overwrite<uint8_t[]>(std::max<size_t>(n, 1));
    std::memcpy(storage.get(), pkt.data() + info->payload, n);
    out.push_back(
        {{info->src, info->sport}, {info->dst, info->dport}, buf::Buffer::AsShared({storage.get(), n}, storage)});
    return true;
  }

  // A packet lwIP holds, as one span: in place when it is one piece (the
  // usual case), else copied into buf.
  static std::span<const uint8_t> Whole(const pbuf* p, std::vector<uint8_t>& buf) {
    if (p->next == nullptr) return {static_cast<const uint8_t*>(p->payload), p->len};
    buf.resize(p->tot_len);
    return {buf.data(), pbuf_copy_partial(p, buf.data(), p->tot_len, 0)};
  }

  static u8_t OnUDP(void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) {
    auto* st = static_cast<State*>(arg);
    static thread_local std::vector<uint8_t> buf;
    auto pkt = Whole(p, buf);
    auto info = ParsePacket(pkt);
    if (!info || info->proto != kProtoUDP) return 0;
    if (st->exs.empty()) {
      pbuf_free(p);
      return 1;
    }
    netip::AddrPort src{info->src, info->sport}, dst{info->dst, info->dport};
    const size_t w = st->UDPWorker(*info);
    Lane& lane = *st->toWorker[w];
    if (lane.datagrams.load(std::memory_order_relaxed) >= kDatagramBacklog) {
      pbuf_free(p);
      return 1;
    }
    lane.datagrams.fetch_add(1, std::memory_order_relaxed);
    // The payload's one copy, into storage the tunnel takes as it is (not
    // zeroed first, and not from the workers' pools, which it would drain).
    const size_t n = info->length - info->payload;
    auto storage = std::make_shared_for_overwrite<uint8_t[]>(std::max<size_t>(n, 1));
    std::memcpy(storage.get(), pkt.data() + info->payload, n);
    pbuf_free(p);
    buf::Buffer payload = buf::Buffer::AsShared({storage.get(), n}, storage);
    st->ToWorker(w, [self = st->shared_from_this(), w, src, dst, payload = std::move(payload)]() mutable {
      self->toWorker[w]->datagrams.fetch_sub(1, std::memory_order_relaxed);
      self->handler->NewPacket(src, dst, std::move(payload), self->writer);
    });
    return 1;
  }

  // A UDP flow's worker: the one after the worker that reads its queue, so
  // one flow's device reads and its relay take two cores, as they did when
  // lwIP's thread read the device. Its answers go into that same queue
  // (AnswerQueue), so the kernel keeps the flow there and the flow stays on
  // one worker, as the tunnel's NAT wants it; a flow nothing answers stays
  // where the kernel's hash put it first. Without a reading worker (a
  // single worker, the fuzz input) its addresses and ports choose.
  size_t UDPWorker(const PacketInfo& info) const {
    const size_t n = Workers();
    if (feeding != kNone && n > 1) return (feeding + 1) % n;
    return (FlowHash(info.src) ^ info.sport ^ info.dport) % n;
  }
  // The queue for a UDP answer sent from worker w: the one read on the worker before it.
  size_t AnswerQueue(size_t w) const {
    const size_t n = Workers();
    if (w == kNone || n < 2 || fds.size() != n) return kNone;
    return (w + n - 1) % n;
  }

  static size_t FlowHash(const netip::IPAddr& a) {
    size_t h = 1469598103934665603ull;
    for (size_t i = 0; i < a.size(); ++i) h = (h ^ a.data()[i]) * 1099511628211ull;
    return h;
  }

  static u8_t OnICMP(void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) {
    auto* st = static_cast<State*>(arg);
    static thread_local std::vector<uint8_t> buf(65536);
    u16_t len = pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    auto info = ParsePacket(std::span<const uint8_t>(buf.data(), len));
    if (!info || info->icmpType != (info->proto == kProtoICMP ? 8 : 128)) return 0;
    if (st->exs.empty() || st->handler->PingRoute(info->src, info->dst) == StackHandler::Ping::kInside) {
      return 0;  // lwIP answers it
    }
    pbuf_free(p);
    std::vector<uint8_t> icmp(buf.begin() + static_cast<ptrdiff_t>(info->l4),
                              buf.begin() + static_cast<ptrdiff_t>(info->length));
    size_t w = FlowHash(info->src) % st->Workers();
    st->ToWorker(w, [self = st->shared_from_this(), w, src = info->src, dst = info->dst, id = info->sport,
                     icmp = std::move(icmp)] { self->pings->Forward(self->exs[w], src, dst, id, icmp); });
    return 1;
  }

  // from: the worker the answer comes from, or kNone.
  void SendUDP(const netip::AddrPort& src, const netip::AddrPort& dst, const std::vector<uint8_t>& payload,
               size_t from = kNone) {
    if (src.addr.Is4() != dst.addr.Is4() || payload.size() > 65535 - 8) return;
    raw_pcb* pcb = dst.addr.Is4() ? udp4 : udp6;
    if (pcb == nullptr) return;
    pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(8 + payload.size()), PBUF_RAM);
    if (p == nullptr) return;
    auto* h = static_cast<uint8_t*>(p->payload);
    const size_t len = 8 + payload.size();
    h[0] = static_cast<uint8_t>(src.port >> 8);
    h[1] = static_cast<uint8_t>(src.port);
    h[2] = static_cast<uint8_t>(dst.port >> 8);
    h[3] = static_cast<uint8_t>(dst.port);
    h[4] = static_cast<uint8_t>(len >> 8);
    h[5] = static_cast<uint8_t>(len);
    h[6] = h[7] = 0;
    std::memcpy(h + 8, payload.data(), payload.size());
    ip_addr_t s, d;
    ToLwip(src.addr, s);
    ToLwip(dst.addr, d);
    u16_t sum = ip_chksum_pseudo(p, IP_PROTO_UDP, p->tot_len, &s, &d);
    if (sum == 0) sum = 0xffff;
    std::memcpy(h + 6, &sum, 2);
    answerQueue = AnswerQueue(from);
    (void)raw_sendto_if_src(pcb, p, &d, &nif, &s);
    answerQueue = kNone;
    pbuf_free(p);
  }

  static void ToLwip(const netip::IPAddr& a, ip_addr_t& out) {
    if (a.Is4()) {
      auto b = a.As16();
      IP_ADDR4(&out, b[12], b[13], b[14], b[15]);
    } else {
      auto b = a.As16();
      IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
      std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
    }
  }
  static netip::IPAddr FromLwip(const ip_addr_t& a) {
    if (IP_IS_V4_VAL(a)) {
      uint32_t v = ip_2_ip4(&a)->addr;
      auto* b = reinterpret_cast<const uint8_t*>(&v);
      return netip::IPAddr::V4(b[0], b[1], b[2], b[3]);
    }
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return netip::IPAddr::V6(b);
  }

  // --- TCP ---

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* st = static_cast<State*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    auto f = std::make_shared<Flow>();
    f->st = st;
    f->self = f;
    f->pcb = pcb;
    f->w = st->exs.empty() ? 0 : st->nextWorker++ % st->Workers();
    st->flows[f.get()] = f;
    {
      const bool v4 = IP_IS_V4_VAL(pcb->local_ip);
      const uint8_t lp[2] = {static_cast<uint8_t>(pcb->local_port >> 8), static_cast<uint8_t>(pcb->local_port)};
      const uint8_t rp[2] = {static_cast<uint8_t>(pcb->remote_port >> 8), static_cast<uint8_t>(pcb->remote_port)};
      const auto* la = v4 ? reinterpret_cast<const uint8_t*>(&ip_2_ip4(&pcb->local_ip)->addr)
                          : reinterpret_cast<const uint8_t*>(ip_2_ip6(&pcb->local_ip)->addr);
      const auto* ra = v4 ? reinterpret_cast<const uint8_t*>(&ip_2_ip4(&pcb->remote_ip)->addr)
                          : reinterpret_cast<const uint8_t*>(ip_2_ip6(&pcb->remote_ip)->addr);
      f->key = TupleKey(la, ra, v4 ? 4 : 16, lp, rp);
      st->queueOf[f->key] = f->w;
    }
    tcp_arg(pcb, f.get());
    tcp_recv(pcb, OnRecv);
    tcp_sent(pcb, OnSent);
    tcp_err(pcb, OnErr);
    tcp_poll(pcb, OnPoll, VELTRANE_TCP_POLL_TICKS);
    tcp_nagle_disable(pcb);
    netip::AddrPort src{FromLwip(pcb->remote_ip), pcb->remote_port}, dst{FromLwip(pcb->local_ip), pcb->local_port};
    st->ToWorker(f->w, [f, src, dst] { StartConn(f, src, dst); });
    return ERR_OK;
  }
  static void StartConn(const FlowPtr& f, netip::AddrPort src, netip::AddrPort dst);

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* f = static_cast<Flow*>(arg);
    State* st = f->st;
    if (p == nullptr) {
      st->ToWorker(f->w, [fp = f->self.lock()] {
        fp->eof = true;
        if (fp->rxWake) fp->rxWake->Wake();
      });
      return ERR_OK;
    }
    if (f->workerGone) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    }
    f->unrecved += p->tot_len;
    st->ToWorker(f->w, [fp = f->self.lock(), data = Pbuf(p)]() mutable {
      fp->rx.push_back(std::move(data));
      if (fp->rxWake) fp->rxWake->Wake();
    });
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    auto* f = static_cast<Flow*>(arg);
    f->st->TrySend(*f);
    return ERR_OK;
  }
  static err_t OnPoll(void* arg, tcp_pcb*) {
    auto* f = static_cast<Flow*>(arg);
    f->st->TrySend(*f);
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t) {
    auto* f = static_cast<Flow*>(arg);
    State* st = f->st;
    f->pcb = nullptr;  // lwIP freed it
    f->pending.clear();
    auto it = st->flows.find(f);
    if (it == st->flows.end()) return;
    FlowPtr fp = it->second;
    st->ForgetQueue(*fp);
    st->flows.erase(it);
    st->ToWorker(fp->w, [fp] {
      fp->err = std::make_error_code(std::errc::connection_reset);
      if (fp->rxWake) fp->rxWake->Wake();
      if (fp->txWake) fp->txWake->Wake();
    });
  }

  void MarkDirty(Flow& f) {
    if (f.dirty || f.pcb == nullptr) return;
    f.dirty = true;
    dirty.push_back(f.self.lock());
  }

  // Moves pending data into lwIP as far as LwipSendRoom lets it; what
  // stays pending holds the worker's writer back (its credit comes back
  // only for what moved). Each acknowledgement and poll tops it up.
  void TrySend(Flow& f) {
    if (f.pcb == nullptr) return;
    size_t moved = 0;
    std::vector<buf::Buffer> taken;  // freed on the worker, whose heap they came from
    while (!f.pending.empty()) {
      buf::Buffer& d = f.pending.front();
      size_t room = LwipSendRoom(f.pcb);
      if (room == 0 || tcp_sndqueuelen(f.pcb) + 8 >= TCP_SND_QUEUELEN) break;
      size_t n = std::min({d.Len(), room, size_t{0xffff}});
      bool more = n < d.Len() || f.pending.size() > 1;
      err_t e = tcp_write(f.pcb, d.Bytes().data(), static_cast<u16_t>(n),
                          TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
      if (e != ERR_OK) break;
      d.Advance(n);
      moved += n;
      if (d.IsEmpty()) {
        taken.push_back(std::move(d));
        f.pending.pop_front();
      }
    }
    if (moved > 0) {
      MarkDirty(f);
      ToWorker(f.w, [fp = f.self.lock(), moved, taken = std::move(taken)] {
        fp->credit += moved;
        if (fp->txWake) fp->txWake->Wake();
      });
    }
    if (!f.pending.empty()) return;
    if (f.closePending) {
      CloseNow(f);
    } else if (f.finPending) {
      f.finPending = false;
      tcp_shutdown(f.pcb, 0, 1);
      MarkDirty(f);
    }
  }

  // Closes the connection: what the worker still holds opens the window
  // first, as lwIP resets a connection closed with data unread.
  void CloseNow(Flow& f) {
    tcp_pcb* pcb = f.pcb;
    if (pcb == nullptr) return;
    while (f.unrecved > 0) {
      u16_t n = static_cast<u16_t>(std::min<size_t>(f.unrecved, 0xffff));
      tcp_recved(pcb, n);
      f.unrecved -= n;
    }
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    f.pcb = nullptr;
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    ForgetQueue(f);
    flows.erase(&f);
  }

  void Recved(Flow& f, size_t n) {
    n = std::min(n, f.unrecved);
    f.unrecved -= n;
    while (n > 0 && f.pcb != nullptr) {
      u16_t k = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
      tcp_recved(f.pcb, k);
      n -= k;
    }
  }

  void FlushDirty() {
    for (auto& f : dirty) {
      f->dirty = false;
      if (f->pcb != nullptr) tcp_output(f->pcb);
    }
    dirty.clear();
  }

  // --- set-up and teardown, on the lwIP thread ---

  static err_t NetifInit(netif* n) {
    n->name[0] = 'v';
    n->name[1] = 't';
    n->output = [](netif* n, pbuf* p, const ip4_addr_t*) -> err_t {
      static_cast<State*>(n->state)->WriteDevice(p);
      return ERR_OK;
    };
    n->output_ip6 = [](netif* n, pbuf* p, const ip6_addr_t*) -> err_t {
      static_cast<State*>(n->state)->WriteDevice(p);
      return ERR_OK;
    };
    return ERR_OK;
  }

  Error Setup() {
    if (netif_add_noaddr(&nif, this, NetifInit, ip_input) == nullptr) return Error::New("lwip: add interface");
    nif.mtu = static_cast<u16_t>(std::min<uint32_t>(mtu, 65535));
    nif.mtu6 = nif.mtu;
    ip4_addr_t any4 = {PP_HTONL(0x01010101)}, mask = {0xffffffff}, gw = {0};
    netif_set_addr(&nif, &any4, &mask, &gw);
    ip6_addr_t a6{};
    a6.addr[0] = PP_HTONL(0xfd000000);
    a6.addr[3] = PP_HTONL(1);
    netif_ip6_addr_set(&nif, 0, &a6);
    netif_ip6_addr_set_state(&nif, 0, IP6_ADDR_PREFERRED);
    netif_set_link_up(&nif);
    netif_set_up(&nif);
    if (netif_default == nullptr) netif_set_default(&nif);
    if (tcp) {
      tcp_pcb* l = tcp_new_ip_type(IPADDR_TYPE_ANY);
      if (l == nullptr) return Error::New("lwip: new listener");
      tcp_bind_netif(l, &nif);
      // Any free port: the listener takes each packet's port as it comes.
      u16_t port = 1;
      while (tcp_bind(l, IP_ANY_TYPE, port) != ERR_OK) {
        if (++port == 0) {
          tcp_abort(l);
          return Error::New("lwip: bind listener");
        }
      }
      listener = tcp_listen(l);
      if (listener == nullptr) return Error::New("lwip: listen");
      tcp_arg(listener, this);
      tcp_accept(listener, OnAccept);
    }
    struct Raw {
      raw_pcb*& pcb;
      u8_t type, proto;
      raw_recv_fn fn;
    };
    for (Raw r : {Raw{udp4, IPADDR_TYPE_V4, IP_PROTO_UDP, OnUDP}, Raw{udp6, IPADDR_TYPE_V6, IP_PROTO_UDP, OnUDP},
                  Raw{icmp4, IPADDR_TYPE_V4, IP_PROTO_ICMP, OnICMP}, Raw{icmp6, IPADDR_TYPE_V6, IP6_NEXTH_ICMP6, OnICMP}}) {
      r.pcb = raw_new_ip_type(r.type, r.proto);
      if (r.pcb == nullptr) return Error::New("lwip: raw socket");
      raw_bind_netif(r.pcb, &nif);
      raw_recv(r.pcb, r.fn, this);
    }
    return {};
  }

  void Teardown() {
    for (auto& [k, f] : std::unordered_map<Flow*, FlowPtr>(flows)) {
      if (f->pcb == nullptr) continue;
      tcp_pcb* pcb = f->pcb;
      tcp_err(pcb, nullptr);
      tcp_arg(pcb, nullptr);
      f->pcb = nullptr;
      tcp_abort(pcb);
      ToWorker(f->w, [fp = f] {
        fp->err = std::make_error_code(std::errc::connection_aborted);
        if (fp->rxWake) fp->rxWake->Wake();
        if (fp->txWake) fp->txWake->Wake();
      });
    }
    flows.clear();
    queueOf.clear();
    dirty.clear();
    if (listener != nullptr) tcp_close(listener);
    listener = nullptr;
    for (raw_pcb** r : {&udp4, &udp6, &icmp4, &icmp6}) {
      if (*r != nullptr) raw_remove(*r);
      *r = nullptr;
    }
    if (nif.state != nullptr) netif_remove(&nif);
    nif.state = nullptr;
    SignalWorkers();
  }
};

void Core::ArmWake() {
  wake_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    uint64_t v;
    (void)!::read(efd_, &v, sizeof v);
    for (LwipStack::State* st : stacks_) st->DrainFromWorkers();
    AfterBatch();
    ArmWake();
  });
}

void Core::AfterBatch() {
  for (LwipStack::State* st : stacks_) {
    st->FlushDirty();
    st->SignalWorkers();
  }
  Resched();
}

namespace {

// A connection's end on its worker.
class LwipConn final : public net::Conn {
 public:
  LwipConn(FlowPtr f, netip::AddrPort src, netip::AddrPort dst)
      : keep_(f->st->shared_from_this()), f_(std::move(f)), src_(src), dst_(dst) {}
  ~LwipConn() override { (void)Close(); }

  asio::any_io_executor GetExecutor() const override { return f_->st->exs[f_->w]; }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    Flow& f = *f_;
    if (std::error_code ec = co_await WaitData()) co_return net::IoResult{0, ec};
    size_t n = 0;
    while (n < b.size() && !f.rx.empty()) {
      // Only reads the chain: it is the worker's until it goes back.
      const pbuf* p = f.rx.front().get();
      size_t k = std::min(b.size() - n, size_t{p->tot_len} - f.rxOff);
      pbuf_copy_partial(p, b.data() + n, static_cast<u16_t>(k), static_cast<u16_t>(f.rxOff));
      n += k;
      f.rxOff += k;
      if (f.rxOff == p->tot_len) {
        f.spent.push_back(std::move(f.rx.front()));
        f.rx.pop_front();
        f.rxOff = 0;
      }
    }
    Consumed(n);
    co_return net::IoResult{n, {}};
  }

  // An empty buffer is replaced by the next received segment itself, so the
  // writer sends from lwIP's pbuf and the relay makes no copy of its own;
  // the segment is freed here once the buffer goes. Anything else (a chain,
  // a segment partly read) is copied as Read does.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (b.End() != 0) co_return co_await net::Conn::ReadBuffer(b);
    Flow& f = *f_;
    if (std::error_code ec = co_await WaitData()) co_return ec;
    pbuf* p = f.rx.front().get();
    if (p->next != nullptr || f.rxOff != 0 || p->len == 0) co_return co_await net::Conn::ReadBuffer(b);
    const size_t n = p->len;
    auto owner = std::make_shared<Pbuf>(std::move(f.rx.front()));
    f.rx.pop_front();
    b = buf::Buffer::AsShared({static_cast<uint8_t*>(p->payload), n}, std::move(owner));
    Consumed(n);
    co_return std::error_code{};
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    Flow& f = *f_;
    size_t done = 0;
    while (done < b.size()) {
      if (f.closed || f.writeClosed) co_return net::IoResult{done, make_error_code(NetErrc::closed)};
      if (f.err) co_return net::IoResult{done, f.err};
      if (f.credit == 0) {
        if (std::error_code ec = co_await f.txWake->Wait()) co_return net::IoResult{done, ec};
        continue;
      }
      size_t n = std::min({f.credit, b.size() - done, kWriteChunk});
      // Plain heap storage, not zeroed: a pool block is zeroed when made, and
      // a full credit is more chunks than a worker's pool keeps.
      auto storage = std::make_shared_for_overwrite<uint8_t[]>(n);
      std::memcpy(storage.get(), b.data() + done, n);
      buf::Buffer data = buf::Buffer::AsShared({storage.get(), n}, storage);
      f.credit -= n;
      done += n;
      f.st->ToCore(f.w, [fp = f_, data = std::move(data)]() mutable {
        if (fp->pcb == nullptr) return;
        fp->pending.push_back(std::move(data));
        fp->st->TrySend(*fp);
      });
    }
    co_return net::IoResult{done, {}};
  }

  std::error_code Close() override {
    if (OnExecutor(GetExecutor())) {
      Shut();
    } else {
      asio::post(GetExecutor(), [f = f_] { ShutFlow(f); });
    }
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override {
    auto fin = [f = f_] {
      if (f->writeClosed || f->closed) return;
      f->writeClosed = true;
      f->st->ToCore(f->w, [fp = f] {
        fp->finPending = true;
        fp->st->TrySend(*fp);
      });
    };
    if (OnExecutor(GetExecutor())) {
      fin();
    } else {
      asio::post(GetExecutor(), fin);
    }
    return {};
  }
  net::Address LocalAddr() const override { return net::Address::TCP(dst_); }
  net::Address RemoteAddr() const override { return net::Address::TCP(src_); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  static void ShutFlow(const FlowPtr& f) {
    if (f->closed) return;
    f->closed = true;
    f->rxWake->Wake();
    f->txWake->Wake();
    f->st->ToCore(f->w, [fp = f] {
      fp->workerGone = true;
      fp->closePending = true;
      fp->st->TrySend(*fp);
    });
  }

 private:
  // Until received data waits: the error to end a read with, else none.
  asio::awaitable<std::error_code> WaitData() {
    Flow& f = *f_;
    while (f.rx.empty()) {
      if (f.closed) co_return make_error_code(NetErrc::closed);
      if (f.err) co_return f.err;
      if (f.eof) co_return make_error_code(NetErrc::eof);
      if (std::error_code ec = co_await f.rxWake->Wait()) co_return ec;
    }
    co_return std::error_code{};
  }
  // Read bytes open lwIP's window in steps; the chains read out go back with them.
  void Consumed(size_t n) {
    Flow& f = *f_;
    f.consumed += n;
    if (f.consumed >= kRecvedStep || f.rx.empty()) {
      size_t c = f.consumed;
      f.consumed = 0;
      std::vector<Pbuf> spent;
      spent.swap(f.spent);
      f.st->ToCore(f.w, [fp = f_, c, spent = std::move(spent)] { fp->st->Recved(*fp, c); });
    }
  }
  void Shut() { ShutFlow(f_); }
  std::shared_ptr<LwipStack::State> keep_;
  FlowPtr f_;
  netip::AddrPort src_, dst_;
};

// UDP answers into the device, from any thread.
class LwipWriter final : public PacketWriter {
 public:
  explicit LwipWriter(std::weak_ptr<LwipStack::State> st) : st_(std::move(st)) {}
  Error WriteUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload) override {
    auto st = st_.lock();
    if (!st || st->closed.load()) return Error::New("tun stack closed");
    if (payload.size() > 65535 - 8) return Error::New("udp answer does not fit");
    st->ToCoreAnywhere([st, src, dst, data = std::vector<uint8_t>(payload.begin(), payload.end())](size_t w) {
      if (!st->closed.load()) st->SendUDP(src, dst, data, w);
    });
    return {};
  }

 private:
  std::weak_ptr<LwipStack::State> st_;
};

}  // namespace

void LwipStack::State::StartConn(const FlowPtr& f, netip::AddrPort src, netip::AddrPort dst) {
  const auto& ex = f->st->exs[f->w];
  f->rxWake = std::make_shared<net::Waker>(ex);
  f->txWake = std::make_shared<net::Waker>(ex);
  if (f->st->closed.load()) return;
  auto conn = std::make_shared<LwipConn>(f, src, dst);
  runtime::Spawn(ex, f->st->handler->NewConnection(std::move(conn), src, dst), "tun lwip tcp");
}

Result<std::unique_ptr<LwipStack>> LwipStack::Start(const StackOptions& o, bool tcp) {
  if (o.device == nullptr || o.executors.empty() || !o.handler) return Error::New("tun stack: missing device or handler");
  auto st = std::make_shared<State>();
  st->handler = o.handler;
  st->exs = o.executors;
  st->tcp = tcp;
  st->loopback = o.loopback;
  st->mtu = o.device->MTU();
  st->vnet = o.device->Offloads();
  for (size_t w = 0; w < st->exs.size(); ++w) {
    st->toCore.push_back(std::make_unique<Lane>());
    st->toWorker.push_back(std::make_unique<Lane>());
  }
  // Every queue is written; the first one takes what lwIP sends.
  for (int fd : o.device->Queues()) {
    int d = ::dup(fd);
    if (d < 0) return Error(std::error_code(errno, std::system_category()));
    st->fds.push_back(d);
  }
  st->writer = std::make_shared<LwipWriter>(st);
  st->pings = std::make_shared<PingForwarder>(o.handler, o.icmpTimeout, [w = std::weak_ptr<State>(st)](std::span<const uint8_t> pkt) {
    auto st = w.lock();
    if (!st) return;
    std::shared_lock l(st->writeMu);
    if (st->closed.load() || st->fds.empty()) return;
    static const VnetHdr kNone{};
    iovec iov[2] = {{const_cast<VnetHdr*>(&kNone), sizeof kNone}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    (void)!::writev(st->fds[0], st->vnet ? iov : iov + 1, st->vnet ? 2 : 1);
  });
  Core& core = Core::Get();
  Error err;
  core.RunWait([&] {
    err = st->Setup();
    if (err) {
      st->Teardown();
      return;
    }
    core.Add(st.get());
  });
  if (tcp && !err) {
    for (size_t q = 0; q < st->fds.size(); ++q) {
      auto r = std::make_unique<State::Reader>();
      r->w = q % st->Workers();
      r->sd = std::make_unique<asio::posix::stream_descriptor>(st->exs[r->w]);
      int d = ::dup(st->fds[q]);
      if (d < 0) {
        err = Error(std::error_code(errno, std::system_category()));
        break;
      }
      r->sd->assign(d);
      st->readers.push_back(std::move(r));
    }
    // Armed on their own workers: a descriptor is used on its executor only.
    for (auto& r : st->readers) asio::post(st->exs[r->w], [st, rp = r.get()] { st->ArmReader(*rp); });
  }
  std::unique_ptr<LwipStack> s(new LwipStack);
  s->st_ = st;
  if (err) {
    s->Close();
    return err;
  }
  return s;
}

void LwipStack::Input(size_t q, std::span<const uint8_t> pkt) {
  if (!st_ || st_->closed.load(std::memory_order_relaxed)) return;
  if (pkt.size() < 20 || pkt.size() > 65535) return;
  size_t w = q % st_->Workers();
  // Copied once, into the chain lwIP takes (allocating one touches no lwIP state).
  Pbuf p(pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM));
  if (!p) return;
  std::memcpy(p.get()->payload, pkt.data(), pkt.size());
  st_->ToCore(w, [st = st_.get(), w, p = std::move(p)]() mutable {
    std::span<const uint8_t> in(static_cast<const uint8_t*>(p.get()->payload), p.get()->tot_len);
    st->feeding = w;
    st->Feed(in, std::move(p));
    st->feeding = State::kNone;
  });
}

void LwipStack::Close() {
  if (!st_ || st_->closed.exchange(true)) return;
  // Each reader stops on its own worker, between two of its bursts.
  for (auto& r : st_->readers) {
    RunOn(r->sd->get_executor(), [rp = r.get()] {
      rp->sd->close();
      rp->spare = Pbuf();
    });
  }
  Core& core = Core::Get();
  core.RunWait([st = st_.get(), &core] {
    core.Remove(st);
    st->DrainFromWorkers();
    st->FlushDirty();
    st->Teardown();
  });
  st_->pings->Close();
  std::unique_lock l(st_->writeMu);
  for (int fd : st_->fds) ::close(fd);
  st_->fds.clear();
}

LwipStack::~LwipStack() { Close(); }

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Makes a fuzzed packet's sums right, and its TCP acknowledgement count
// from lwIP's last initial sequence number, so input reaches past both.
void FixForFuzz(std::vector<uint8_t>& pkt, uint32_t seq) {
  auto info = ParsePacket(pkt);
  if (!info) return;
  uint8_t* p = pkt.data();
  if (info->src.Is4()) {
    Put16(p + 10, 0);
    Put16(p + 10, static_cast<uint16_t>(~Checksum({p, (p[0] & 0x0fu) * 4u})));
  }
  size_t at;
  switch (info->proto) {
    case kProtoTCP:
      at = 16;
      if (p[info->l4 + 13] & 0x10) {
        uint32_t ack = static_cast<uint32_t>(p[info->l4 + 8] << 24 | p[info->l4 + 9] << 16 | p[info->l4 + 10] << 8 |
                                             p[info->l4 + 11]) + seq + 1;
        Put16(p + info->l4 + 8, static_cast<uint16_t>(ack >> 16));
        Put16(p + info->l4 + 10, static_cast<uint16_t>(ack));
      }
      break;
    case kProtoUDP:
      at = 6;
      break;
    default:
      at = 2;
  }
  const size_t len = info->length - info->l4;
  Put16(p + info->l4 + at, 0);
  uint32_t pseudo = 0;
  if (info->proto != kProtoICMP) {
    for (const netip::IPAddr* a : {&info->src, &info->dst}) {
      for (size_t k = 0; k < a->size(); k += 2) pseudo += static_cast<uint32_t>(a->data()[k] << 8 | a->data()[k + 1]);
    }
    pseudo += info->proto + static_cast<uint32_t>(len);
  }
  Put16(p + info->l4 + at, static_cast<uint16_t>(~Checksum({p + info->l4, len}, pseudo)));
}

}  // namespace

void PostToLwip(std::function<void()> fn) {
  asio::post(Core::Get().io, [fn = std::move(fn)] {
    fn();
    Core::Get().Resched();
  });
}

void LwipFuzzInput(std::span<const uint8_t> data) {
  static std::shared_ptr<LwipStack::State> st = [] {
    lwip_init();
    auto s = std::make_shared<LwipStack::State>();
    s->fuzz = true;
    if (s->Setup()) std::abort();
    return s;
  }();
  // A run of packets, each behind its length in two bytes.
  while (data.size() >= 2) {
    size_t n = std::min<size_t>(data.size() - 2, static_cast<size_t>(data[0] << 8 | data[1]));
    std::vector<uint8_t> pkt(data.begin() + 2, data.begin() + 2 + static_cast<ptrdiff_t>(n));
    data = data.subspan(2 + n);
    // A packet of odd length goes in as it came, wrong sums and all.
    if (!pkt.empty() && (n & 1) == 0) FixForFuzz(pkt, st->fuzzSeq);
    st->Feed(pkt);
    st->FlushDirty();
  }
  // Every connection goes again, so one input leaves nothing for the next and memory stays flat.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  // So do the pieces of a datagram waiting for the rest: their timers run out.
  for (int i = 0; i <= IP_REASS_MAXAGE; ++i) ip_reass_tmr();
  for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) ip6_reass_tmr();
  st->dirty.clear();
  sys_check_timeouts();
}

}  // namespace veltrane::tun
