#include "core/component/tun/system.h"

#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tun/coalesce.h"
#include "core/component/tun/device.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/ping.h"
#include "core/component/tun/run_on.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <map>
#include <unordered_map>

namespace veltrane::tun {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kShards = 64;
// Packets a reader takes from its queue before it lets the worker's other
// tasks run.
constexpr int kReadBurst = 64;
constexpr uint16_t kFirstPort = 10000;
// A connection's entry outlives it long enough for its last segments.
constexpr auto kLinger = std::chrono::seconds(60);
constexpr auto kUnaccepted = std::chrono::seconds(60);

int64_t Now() { return Clock::now().time_since_epoch().count(); }

struct Key {
  std::array<uint8_t, 16> src, dst;
  uint16_t sport, dport;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(k.src.data(), 16);
    mix(k.dst.data(), 16);
    mix(reinterpret_cast<const uint8_t*>(&k.sport), 2);
    mix(reinterpret_cast<const uint8_t*>(&k.dport), 2);
    return h;
  }
};

struct Entry {
  netip::AddrPort src, dst;
  Key key;
  int64_t last = 0;
  int64_t closed = 0;  // when its connection ended
  bool accepted = false;
};

// One family's NAT: the client's four ends to a port on the NAT address and back.
class Nat {
 public:
  // The port for a client's flow, made on its first packet; 0 when all are taken.
  uint16_t PortFor(const Key& k, const PacketInfo& info) {
    KeyShard& ks = keys_[KeyHash{}(k) % kShards];
    {
      std::lock_guard l(ks.mu);
      auto it = ks.m.find(k);
      if (it != ks.m.end()) {
        Touch(it->second);
        return it->second;
      }
    }
    for (int tries = 0; tries < 65536 - kFirstPort; ++tries) {
      uint16_t p = static_cast<uint16_t>(kFirstPort + next_.fetch_add(1, std::memory_order_relaxed) % (65536 - kFirstPort));
      PortShard& ps = ports_[p % kShards];
      std::lock_guard l(ps.mu);
      if (ps.m.count(p)) continue;
      std::lock_guard k2(ks.mu);
      auto [it, fresh] = ks.m.emplace(k, p);
      if (!fresh) return it->second;  // another reader made it meanwhile
      ps.m.emplace(p, Entry{{info.src, info.sport}, {info.dst, info.dport}, k, Now(), 0, false});
      return p;
    }
    return 0;
  }
  // The client's ends of a port; touches the entry.
  bool Lookup(uint16_t p, netip::AddrPort& src, netip::AddrPort& dst, bool accept = false) {
    PortShard& ps = ports_[p % kShards];
    std::lock_guard l(ps.mu);
    auto it = ps.m.find(p);
    if (it == ps.m.end()) return false;
    it->second.last = Now();
    if (accept) it->second.accepted = true;
    src = it->second.src;
    dst = it->second.dst;
    return true;
  }
  void Ended(uint16_t p) {
    PortShard& ps = ports_[p % kShards];
    std::lock_guard l(ps.mu);
    auto it = ps.m.find(p);
    if (it != ps.m.end()) it->second.closed = Now();
  }
  void Sweep() {
    const int64_t now = Now();
    const int64_t linger = std::chrono::duration_cast<Clock::duration>(kLinger).count();
    const int64_t unaccepted = std::chrono::duration_cast<Clock::duration>(kUnaccepted).count();
    for (PortShard& ps : ports_) {
      std::vector<Key> gone;
      {
        std::lock_guard l(ps.mu);
        for (auto it = ps.m.begin(); it != ps.m.end();) {
          const Entry& e = it->second;
          bool expired = e.closed ? now - e.closed > linger : !e.accepted && now - e.last > unaccepted;
          if (expired) {
            gone.push_back(e.key);
            it = ps.m.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const Key& k : gone) {
        KeyShard& ks = keys_[KeyHash{}(k) % kShards];
        std::lock_guard l(ks.mu);
        ks.m.erase(k);
      }
    }
  }

 private:
  void Touch(uint16_t p) {
    PortShard& ps = ports_[p % kShards];
    std::lock_guard l(ps.mu);
    auto it = ps.m.find(p);
    if (it != ps.m.end()) it->second.last = Now();
  }
  struct KeyShard {
    std::mutex mu;
    std::unordered_map<Key, uint16_t, KeyHash> m;
  };
  struct PortShard {
    std::mutex mu;
    std::unordered_map<uint16_t, Entry> m;
  };
  std::array<KeyShard, kShards> keys_;
  std::array<PortShard, kShards> ports_;
  std::atomic<uint32_t> next_{0};
};

struct Family {
  bool on = false;
  netip::IPAddr tun, nat;  // the listener's address and the clients' stand-in
  uint16_t listenPort = 0;
  Nat nat_;
};

netip::IPAddr Next(const netip::IPAddr& a) {
  std::array<uint8_t, 16> b = a.As16();
  for (int i = 15; i >= 0 && ++b[static_cast<size_t>(i)] == 0; --i) {
  }
  return a.Is4() ? netip::IPAddr::V4(b[12], b[13], b[14], b[15]) : netip::IPAddr::V6(b);
}

}  // namespace

struct SystemStack::State : std::enable_shared_from_this<SystemStack::State> {
  StackHandlerPtr handler;
  Family v4, v6;
  std::vector<asio::any_io_executor> exs;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> queues;
  std::vector<int> fds;
  std::vector<net::ListenerPtr> listeners;
  std::atomic<bool> closed{false};
  // Writers outside the readers' own threads hold it shared; Close takes it whole.
  std::shared_mutex writeMu;
  std::unique_ptr<asio::steady_timer> sweeper;
  std::function<void(size_t, std::span<const uint8_t>)> nonTCP;
  std::vector<netip::IPAddr> loopback;

  Family& FamilyOf(const netip::IPAddr& a) { return a.Is4() ? v4 : v6; }

  bool vnet = false;      // the device carries a VnetHdr before each packet
  bool segments = false;  // and TCP may come in segments above the MTU
  uint32_t mtu = 65535;

  // One packet into the device; with offloads behind the header h (one of
  // nothing to do when h is null).
  void Write(int fd, std::span<const uint8_t> pkt, const VnetHdr* h = nullptr) {
    static const VnetHdr kNone{};
    iovec iov[2];
    int n = 0;
    if (vnet) iov[n++] = {const_cast<VnetHdr*>(h ? h : &kNone), sizeof(VnetHdr)};
    iov[n++] = {const_cast<uint8_t*>(pkt.data()), pkt.size()};
    ssize_t r;
    do {
      r = ::writev(fd, iov, n);
    } while (r < 0 && errno == EINTR);
    // A full device queue drops the packet, as a link would.
  }

  std::shared_ptr<PingForwarder> pings;

  // read: the buffer pkt lies in, when a datagram or trains may take it along.
  void Handle(size_t q, int fd, std::span<uint8_t> pkt, const VnetHdr* h, buf::Buffer* read = nullptr,
              Coalescer* trains = nullptr) {
    if (ReflectLoopback(pkt, loopback)) {
      Write(fd, pkt, h);
      return;
    }
    auto info = ParsePacket(pkt);
    const bool partial = h != nullptr && (h->flags & VnetHdr::kNeedsCsum) != 0;
    // Everything but TCP goes to the other stack, fragments included: it reassembles them.
    if (nonTCP && (!info || info->proto != kProtoTCP)) {
      if (partial && !CompleteChecksum(pkt, *h)) return;
      nonTCP(q, info ? pkt.first(info->length) : pkt);
      return;
    }
    if (!info) return;
    Family& f = FamilyOf(info->src);
    if (!f.on) return;
    switch (info->proto) {
      case kProtoTCP: {
        netip::AddrPort src, dst;
        if (info->src == f.tun && info->sport == f.listenPort && info->dst == f.nat) {
          // Our listener's reply: back to the client, from where it connected to.
          if (!f.nat_.Lookup(info->dport, src, dst)) return;
          RewritePacket(pkt, *info, dst, src, partial);
        } else {
          Key k{info->src.As16(), info->dst.As16(), info->sport, info->dport};
          uint16_t p = f.nat_.PortFor(k, *info);
          if (p == 0) return;
          RewritePacket(pkt, *info, {f.nat, p}, {f.tun, f.listenPort}, partial);
        }
        if (trains != nullptr && read != nullptr && read->Bytes().data() == pkt.data() &&
            trains->Add(fd, *read, *info, *h)) {
          return;
        }
        // A segment of up to 64 KiB goes back as it came: the kernel cuts it if it must.
        Write(fd, pkt.first(info->length), h);
        return;
      }
      case kProtoUDP: {
        buf::Buffer b;
        if (read != nullptr && read->Bytes().data() == pkt.data()) {
          // The payload goes on in the buffer it was read into.
          b = std::move(*read);
          b.Resize(info->payload, info->length);
        } else {
          auto payload = pkt.subspan(info->payload, info->length - info->payload);
          b = buf::Buffer::NewSize(payload.size());
          std::memcpy(b.FreeBytes().data(), payload.data(), payload.size());
          b.Extend(payload.size());
        }
        handler->NewPacket({info->src, info->sport}, {info->dst, info->dport}, std::move(b), Writer());
        return;
      }
      case kProtoICMP:
      case kProtoICMPv6:
        if (info->icmpType != (info->proto == kProtoICMP ? 8 : 128)) return;
        if (handler->PingRoute(info->src, info->dst) == StackHandler::Ping::kInside) {
          if (MakeEchoReply(pkt, *info)) Write(fd, pkt.first(info->length));
        } else {
          pings->Forward(exs[q % exs.size()], info->src, info->dst, info->sport,
                         pkt.subspan(info->l4, info->length - info->l4));
        }
        return;
    }
  }

  asio::awaitable<void> ReadLoop(size_t q) {
    auto self = shared_from_this();
    // Without segments no packet exceeds the MTU: each is read into a buffer
    // that a datagram takes along to the tunnel, uncopied. It is plain heap
    // storage, not a pool block: those are zeroed when made, and with
    // datagrams waiting in the tunnel the worker's pool ran dry, so every
    // read zeroed a fresh one. With segments a TCP one may be 64 KiB, read
    // into one area of the loop's own.
    const size_t packet = std::min<size_t>(mtu, 65535);
    buf::Buffer pooled;
    std::vector<uint8_t> buf(segments ? 65536 + sizeof(VnetHdr) : 0);
    const size_t skip = sizeof(VnetHdr);
    // With checksum offloads a flow's packets of one burst go back joined.
    Coalescer trains;
    Coalescer* join = vnet && !segments ? &trains : nullptr;
    auto ex = co_await asio::this_coro::executor;
    bool drained = true;
    while (!closed.load()) {
      if (drained) {
        trains.Trim();
        auto [ec] = co_await queues[q]->async_wait(asio::posix::stream_descriptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec || closed.load()) break;
      } else {
        // More may be queued: the tasks the last burst woke (the senders
        // of its datagrams, which send each flow's run in one batch) go
        // first, then the reading goes on.
        co_await asio::post(ex, asio::use_awaitable);
        if (closed.load()) break;
      }
      // A burst of reads, as many as a datagram sender takes at once.
      drained = false;
      for (int i = 0; i < kReadBurst; ++i) {
        drained = true;
        if (!segments) {
          if (pooled.Cap() == 0 && !trains.Spare(pooled)) {
            auto storage = std::make_shared_for_overwrite<uint8_t[]>(packet);
            pooled = buf::Buffer::AsShared({storage.get(), packet}, storage);
          }
          pooled.Reset();
          VnetHdr h;
          iovec iov[2] = {{&h, sizeof h}, {pooled.FreeBytes().data(), pooled.FreeLen()}};
          ssize_t n = ::readv(fds[q], vnet ? iov : iov + 1, vnet ? 2 : 1);
          if (vnet) n -= static_cast<ssize_t>(sizeof h);
          if (n <= 0) break;
          drained = false;
          pooled.Extend(static_cast<size_t>(n));
          Handle(q, fds[q], pooled.Bytes(), vnet ? &h : nullptr, &pooled, join);
          continue;
        }
        ssize_t n = ::read(fds[q], buf.data(), buf.size());
        if (n <= static_cast<ssize_t>(skip)) break;
        drained = false;
        VnetHdr h;
        std::memcpy(&h, buf.data(), sizeof h);
        Handle(q, fds[q], std::span<uint8_t>(buf.data() + skip, static_cast<size_t>(n) - skip), &h);
      }
      trains.Flush();
    }
  }

  asio::awaitable<void> Serve(net::ConnPtr conn, uint16_t port, Family* f) {
    auto self = shared_from_this();
    netip::AddrPort src, dst;
    if (!f->nat_.Lookup(port, src, dst, true)) {
      conn->Close();
      co_return;
    }
    co_await handler->NewConnection(std::move(conn), src, dst);
    f->nat_.Ended(port);
  }

  asio::awaitable<void> AcceptLoop(net::ListenerPtr l, asio::any_io_executor ex, Family* f) {
    auto self = shared_from_this();
    while (!closed.load()) {
      auto c = co_await l->Accept();
      if (!c) {
        if (closed.load()) break;
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        continue;
      }
      net::ConnPtr conn = std::move(*c);
      netip::AddrPort remote = conn->RemoteAddr().AddrPort();
      runtime::Spawn(ex, Serve(std::move(conn), remote.port, f), "tun tcp");
    }
  }

  asio::awaitable<void> SweepLoop() {
    auto self = shared_from_this();
    while (!closed.load()) {
      sweeper->expires_after(std::chrono::seconds(10));
      auto [ec] = co_await sweeper->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || closed.load()) break;
      v4.nat_.Sweep();
      v6.nat_.Sweep();
      pings->Sweep(false);
    }
  }

  class UDPWriter final : public PacketWriter {
   public:
    explicit UDPWriter(std::weak_ptr<State> st) : st_(std::move(st)) {}
    Error WriteUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload) override {
      auto st = st_.lock();
      if (!st) return Error::New("tun stack closed");
      std::array<uint8_t, 65536> out;
      size_t n = BuildUDP(out, src, dst, payload);
      if (n == 0) return Error::New("udp answer does not fit");
      std::shared_lock l(st->writeMu);
      if (st->closed.load()) return Error::New("tun stack closed");
      st->Write(st->fds[runtime::ThreadSlot() % st->fds.size()], std::span<const uint8_t>(out.data(), n));
      return {};
    }

   private:
    std::weak_ptr<State> st_;
  };

  PacketWriterPtr Writer() {
    if (!writer) writer = std::make_shared<UDPWriter>(weak_from_this());
    return writer;
  }
  PacketWriterPtr writer;
};

Result<std::unique_ptr<SystemStack>> SystemStack::Start(const StackOptions& o) {
  if (o.device == nullptr || o.executors.empty() || !o.handler) return Error::New("tun stack: missing device or handler");
  auto st = std::make_shared<State>();
  st->handler = o.handler;
  st->exs = o.executors;
  st->nonTCP = o.nonTCP;
  st->loopback = o.loopback;
  st->vnet = o.device->Offloads();
  st->segments = st->vnet && o.device->Segments();
  st->mtu = o.device->MTU();
  // Replies of the DIRECT ping route go into the first queue.
  st->pings = std::make_shared<PingForwarder>(o.handler, o.icmpTimeout, [w = std::weak_ptr<State>(st)](std::span<const uint8_t> pkt) {
    auto st = w.lock();
    if (!st) return;
    std::shared_lock l(st->writeMu);
    if (!st->closed.load() && !st->fds.empty()) st->Write(st->fds[0], pkt);
  });
  std::unique_ptr<SystemStack> s(new SystemStack);
  s->st_ = st;
  dialer::ListenConfig lc;
  struct Fam {
    Family& f;
    const std::vector<netip::Prefix>& list;
  };
  for (Fam fam : {Fam{st->v4, o.inet4}, Fam{st->v6, o.inet6}}) {
    if (fam.list.empty()) continue;
    fam.f.on = true;
    fam.f.tun = fam.list[0].Addr();
    fam.f.nat = Next(fam.f.tun);
    netip::AddrPort at{fam.f.tun, 0};
    auto ls = lc.ListenGroup(st->exs, "tcp", at.String());
    if (!ls) return Error::Wrap("listen on tun address", ls.error());
    fam.f.listenPort = (*ls)[0]->Addr().AddrPort().port;
    for (size_t i = 0; i < ls->size(); ++i) {
      st->listeners.push_back((*ls)[i]);
      runtime::Spawn(st->exs[i % st->exs.size()], st->AcceptLoop((*ls)[i], st->exs[i % st->exs.size()], &fam.f),
                     "tun accept");
    }
  }
  // The readers own duplicates, so closing the device never leaves them a reused number.
  for (size_t q = 0; q < o.device->Queues().size(); ++q) {
    int fd = ::dup(o.device->Queues()[q]);
    if (fd < 0) return Error(std::error_code(errno, std::system_category()));
    st->fds.push_back(fd);
    st->queues.push_back(std::make_unique<asio::posix::stream_descriptor>(st->exs[q % st->exs.size()]));
    st->queues.back()->assign(::dup(fd));
  }
  for (size_t q = 0; q < st->queues.size(); ++q) runtime::Spawn(st->exs[q % st->exs.size()], st->ReadLoop(q), "tun read");
  st->sweeper = std::make_unique<asio::steady_timer>(st->exs[0]);
  runtime::Spawn(st->exs[0], st->SweepLoop(), "tun nat sweep");
  return s;
}

void SystemStack::Close() {
  if (!st_ || st_->closed.exchange(true)) return;
  for (auto& ln : st_->listeners) ln->Close();
  // Each reader's descriptor is closed on its own executor, between two of its batches.
  for (size_t q = 0; q < st_->queues.size(); ++q) {
    RunOn(st_->queues[q]->get_executor(), [st = st_.get(), q] { st->queues[q]->close(); });
  }
  RunOn(st_->sweeper->get_executor(), [st = st_.get()] { st->sweeper->cancel(); });
  st_->pings->Close();
  std::unique_lock l(st_->writeMu);
  for (int fd : st_->fds) ::close(fd);
  st_->fds.clear();
}

SystemStack::~SystemStack() { Close(); }

}  // namespace veltrane::tun
