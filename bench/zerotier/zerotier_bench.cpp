// TCP through the zerotier outbound over the fake library and a peer that
// bridges its frames to a TUN device, against a user-space stack wired
// straight to a TUN device (the stack-to-TUN path of the other VPN
// outbounds' tests), in one run, in a private network namespace (root).
// The outbound runs twice: its inbound frames handled 64 to a pass (the
// default) and one to a pass. The peer here speaks the fake library's
// messages (tests/zerotier/fake_library.h) in C++, so that the bridge is
// not what is measured; it reads its socket and writes it in batches
// (recvmmsg, sendmmsg). Both paths get the same treatment where they do
// the same work: each TUN device is read by one thread of its own that
// waits once, then reads every packet waiting (up to 64) and hands them
// on together (the bridge to its socket, the reference to its stack in
// one WriteBatch), and each stack is read with ReadBatch (the reference's
// by the bench, the outbound's by the outbound) and written to the device
// a packet a write. Prints MB/s of one bulk stream to a kernel sink
// (upload) and of one from a kernel source (download), and the ratios to
// the stack path.
//
//   bench_zerotier [MB per run] [rounds] [up|down|both]
#include "bench/support/harness.h"
#include "core/adapter/outbound/zerotier/zerotier.h"
#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/common/structure/structure.h"
#include "core/component/ipstack/ipstack.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "tests/zerotier/fake_library.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace veltrane;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Loop;
using bench::Median;
using bench::Pump;
using bench::RunOn;
using bench::Sink;
using bench::ThreadName;
namespace ozt = adapter::outbound::zerotier;

namespace {

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

int OpenTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) return -1;
  return fd;
}

// The other way: each connection gets `total` bytes from the kernel side,
// then the end of the stream.
struct Source {
  Loop loop{ThreadName("zb-source")};
  std::shared_ptr<net::TcpListener> l;
  std::atomic<uint64_t> total{0};
  Source() {
    l = *net::TcpListener::Listen(loop.io.get_executor(), {*netip::IPAddr::Parse("0.0.0.0"), 9001});
    asio::co_spawn(loop.io, Accept(this), asio::detached);
  }
  static asio::awaitable<void> Accept(Source* s) {
    for (;;) {
      auto c = co_await s->l->Accept();
      if (!c) co_return;
      asio::co_spawn(
          s->loop.io,
          [](uint64_t total, net::ConnPtr c) -> asio::awaitable<void> {
            std::vector<uint8_t> b(256 * 1024, 0xa5);
            for (uint64_t sent = 0; sent < total;) {
              const size_t n = size_t(std::min<uint64_t>(b.size(), total - sent));
              auto w = co_await c->Write(std::span<const uint8_t>(b.data(), n));
              if (w.ec) break;
              sent += n;
            }
            c->Close();
          }(s->total.load(), *c),
          asio::detached);
    }
  }
};

// MB/s of reading `total` bytes from c.
asio::awaitable<double> Drain(net::ConnPtr c, uint64_t total) {
  std::vector<uint8_t> b(256 * 1024);
  const auto start = Clock::now();
  uint64_t got = 0;
  // A stalled stream ends the round (the stack's reads have no deadline).
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](net::ConnPtr c, std::shared_ptr<bool> done) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(60s);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!*done) c->Close();
      }(c, done),
      asio::detached);
  while (got < total) {
    auto r = co_await c->Read(b);
    got += r.n;
    if (r.ec) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *done = true;
  c->Close();
  if (got < total) co_return 0.0;
  co_return double(total) / secs / 1e6;
}

// Both paths read their TUN device alike: one wait for readiness, then
// every packet waiting (up to kTunBatch), each into a slot after
// `headroom` bytes.
constexpr size_t kTunBatch = 64, kTunSlot = 4096;

struct TunBatchReader {
  TunBatchReader(asio::io_context& io, int tun, size_t headroom)
      : sd(io, ::dup(tun)), headroom(headroom), buf(kTunBatch * kTunSlot) {
    sd.non_blocking(true);
  }
  // The packets read (headroom included); false when the device fails.
  asio::awaitable<bool> Next() {
    got.clear();
    for (;;) {
      while (got.size() < kTunBatch) {
        uint8_t* slot = Slot(got.size());
        ssize_t n = ::read(sd.native_handle(), slot + headroom, kTunSlot - headroom);
        if (n <= 0) break;
        got.emplace_back(slot, headroom + size_t(n));
      }
      if (!got.empty()) co_return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      boost::system::error_code ec;
      co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
  }
  // The slot of the i-th packet read, headroom first.
  uint8_t* Slot(size_t i) { return buf.data() + i * kTunSlot; }
  asio::posix::stream_descriptor sd;
  size_t headroom;
  std::vector<uint8_t> buf;
  std::vector<std::span<const uint8_t>> got;
};

// The fake peer: joins answered with one configuration, frames to and from
// the TUN device. Its UDP socket is read on one thread (recvmmsg, joined
// datagrams where the kernel joins them) and written on another (sendmmsg,
// segmented runs), through two descriptors of the one socket.
struct Peer {
  int tun = -1;
  uint16_t port = 0;
  std::mutex mu;
  std::optional<net::Address> node;
  Loop fromNode{ThreadName("zb-peer-node")}, fromTun{ThreadName("zb-peer-tun")};
  std::shared_ptr<net::UdpConn> in, out;

  bool Start() {
    tun = OpenTun("ztben0");
    auto l = net::UdpConn::Listen(fromNode.io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (tun < 0 || !l) return false;
    in = *l;
    // Past the system's cap (root): a loaded machine must not drop the
    // stream's segments at the bridge.
    int big = 16 << 20;
    ::setsockopt(in->NativeHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(in->NativeHandle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    port = in->LocalAddr().Port();
    out = std::make_shared<net::UdpConn>(
        asio::ip::udp::socket(fromTun.io, asio::ip::udp::v4(), ::dup(in->NativeHandle())));
    asio::co_spawn(
        fromNode.io,
        [](Peer* p) -> asio::awaitable<void> {
          net::PacketBatch batch;
          for (;;) {
            auto ec = co_await p->in->ReadBatch(batch);
            if (ec) co_return;
            for (const auto& d : batch.Items()) {
              const auto& b = d.bytes;
              if (b.size() > 3 && b[0] == 'F') {
                (void)!::write(p->tun, b.data() + 3, b.size() - 3);
              } else if (!b.empty() && b[0] == 'H') {
                {
                  std::lock_guard lk(p->mu);
                  p->node = d.from;
                }
                const net::Address from = d.from;
                for (std::string_view m : {"Sok", "Clab 0 10.147.17.5/24"}) {
                  const std::span<const uint8_t> reply(reinterpret_cast<const uint8_t*>(m.data()), m.size());
                  (void)co_await p->in->WriteTo(reply, from);
                }
              }
            }
          }
        }(this),
        asio::detached);
    asio::co_spawn(
        fromTun.io,
        [](Peer* p) -> asio::awaitable<void> {
          TunBatchReader r(p->fromTun.io, p->tun, 3);
          std::vector<std::span<const uint8_t>> frames;
          for (;;) {
            const bool ok = co_await r.Next();
            if (!ok) co_return;
            std::optional<net::Address> to;
            {
              std::lock_guard lk(p->mu);
              to = p->node;
            }
            if (!to) continue;
            for (size_t i = 0; i < r.got.size(); i++) {
              uint8_t* b = r.Slot(i);
              const uint16_t et = (b[3] >> 4) == 6 ? 0x86DD : 0x0800;
              b[0] = 'F';
              b[1] = uint8_t(et >> 8);
              b[2] = uint8_t(et);
            }
            (void)co_await p->out->WriteBatchTo(r.got, *to);
          }
        }(this),
        asio::detached);
    return true;
  }
};

// The stack-to-TUN path: the stack's packets written to the device, the
// device's read into the stack, each side in batches as the peer's.
struct StackPath {
  int tun = -1;
  ipstack::ipStackPtr stack;
  Loop toTun{ThreadName("zb-ref-out")}, fromTun{ThreadName("zb-ref-tun")};

  bool Start() {
    tun = OpenTun("ztref0");
    auto s = ipstack::newIPStack("auto", "", {*netip::Prefix::Parse("10.148.0.2/24")}, 2800);
    if (tun < 0 || !s || (*s)->Start()) return false;
    stack = *s;
    asio::co_spawn(
        fromTun.io,
        [](StackPath* p) -> asio::awaitable<void> {
          TunBatchReader r(p->fromTun.io, p->tun, 0);
          for (;;) {
            const bool ok = co_await r.Next();
            if (!ok) co_return;
            (void)p->stack->WriteBatch(r.got);
          }
        }(this),
        asio::detached);
    asio::co_spawn(
        toTun.io,
        [](StackPath* p) -> asio::awaitable<void> {
          const size_t slot = 2800, count = std::max<size_t>(1, p->stack->BatchSize());
          std::vector<uint8_t> b(slot * count);
          std::vector<std::span<uint8_t>> slots;
          for (size_t i = 0; i < count; i++) slots.emplace_back(b.data() + i * slot, slot);
          std::vector<size_t> sizes(count);
          for (;;) {
            auto n = co_await p->stack->ReadBatch(slots, sizes);
            if (!n) co_return;
            for (size_t i = 0; i < *n; i++) (void)!::write(p->tun, slots[i].data(), sizes[i]);
          }
        }(this),
        asio::detached);
    return true;
  }
};

std::shared_ptr<ozt::ZeroTier> MakeOutbound(const std::string& name, std::shared_ptr<veltrane::zerotier::Library> lib) {
  yaml::Mapping m{{"name", name}, {"network", "8056c2e21c000001"}, {"tcp-fallback-mode", "disable"}};
  structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  ozt::ZeroTierOption o;
  if (d.Decode(m, &o)) return nullptr;
  auto z = ozt::NewZeroTierWithLibrary(o, lib);
  return z ? *z : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string dirs = argc > 3 ? argv[3] : "both";
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::printf("bench_zerotier needs root (a network namespace and TUN devices)\n");
    return 0;
  }
  log::SetLevel(log::LogLevel::kWarning);
  const auto home = std::filesystem::temp_directory_path() / ("bench-zerotier-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  constant::SetHomeDir(home.string());
  Peer peer;
  StackPath ref;
  if (!peer.Start() || !ref.Start()) return 1;
  if (!Shell("ip link set lo up && ip addr add 10.147.17.1/24 dev ztben0 && ip link set ztben0 mtu 2800 up && "
             "ip addr add 10.148.0.1/24 dev ztref0 && ip link set ztref0 mtu 2800 up"))
    return 1;
  Sink sink({*netip::IPAddr::Parse("0.0.0.0"), 9000}, ThreadName("zb-sink"));
  auto lib = std::make_shared<testing::zerotier::FakeLibrary>(
      netip::AddrPort{*netip::IPAddr::Parse("127.0.0.1"), peer.port});
  asio::io_context io;
  const uint64_t total = mb << 20;

  Source source;
  source.total = total;
  // One stream: upload (to the sink, port 9000: the stack sends the data
  // and takes the ACKs) or download (from the source, port 9001: the data
  // comes into the stack, where the batched write carries it).
  auto stream = [&](net::ConnPtr c, bool down) -> asio::awaitable<double> {
    if (down) co_return co_await Drain(c, total);
    co_return co_await Pump(c, sink, total, 64 * 1024);
  };
  auto viaOutbound = [&](const std::string& name, size_t batch, bool down) {
    auto z = MakeOutbound(name, lib);
    if (!z) return 0.0;
    z->SetFrameBatchForTest(batch);
    const double v = RunOn(io, [](std::shared_ptr<ozt::ZeroTier> z, decltype(stream)& stream,
                                  bool down) -> asio::awaitable<double> {
      auto md = std::make_shared<constant::Metadata>();
      md->DstIP = *netip::IPAddr::Parse("10.147.17.1");
      md->DstPort = down ? 9001 : 9000;
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
      auto c = co_await z->DialContext(ctx, md);
      cancel();
      if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
        co_return 0.0;
      }
      net::ConnPtr conn = *c;
      co_return co_await stream(conn, down);
    }(z, stream, down));
    z->Close();
    return v;
  };
  auto viaStack = [&](bool down) {
    return RunOn(io, [](ipstack::ipStackPtr st, decltype(stream)& stream, bool down) -> asio::awaitable<double> {
      const netip::AddrPort to{*netip::IPAddr::Parse("10.148.0.1"), uint16_t(down ? 9001 : 9000)};
      const std::optional<netip::AddrPort> local;
      auto c = co_await st->DialTCP(Context::Background(), local, to);
      if (!c) co_return 0.0;
      net::ConnPtr conn = *c;
      co_return co_await stream(conn, down);
    }(ref.stack, stream, down));
  };

  for (const bool down : {false, true}) {
    if (dirs == (down ? "up" : "down")) continue;
    const char* dir = down ? "download" : "upload";
    std::vector<double> stackPath, batched, single, rb, rs;
    for (int i = 0; i < rounds; i++) {
      const double p = viaStack(down);
      const double b = viaOutbound(std::string("zt-b") + dir + std::to_string(i), 64, down);
      const double one = viaOutbound(std::string("zt-s") + dir + std::to_string(i), 1, down);
      std::printf("%s round %d: stack->TUN %.1f MB/s, zerotier batched %.1f MB/s (%.3fx), one frame per pass "
                  "%.1f MB/s (%.3fx)\n",
                  dir, i + 1, p, b, p > 0 ? b / p : 0, one, p > 0 ? one / p : 0);
      std::fflush(stdout);
      stackPath.push_back(p);
      batched.push_back(b);
      single.push_back(one);
      rb.push_back(p > 0 ? b / p : 0);
      rs.push_back(p > 0 ? one / p : 0);
    }
    std::printf("%s median: stack->TUN %.1f MB/s, zerotier batched %.1f MB/s (%.3fx), one frame per pass %.1f MB/s "
                "(%.3fx)\n",
                dir, Median(stackPath), Median(batched), Median(rb), Median(single), Median(rs));
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // The device readers block in read(2) and the lwIP thread lives as long
  // as the process: leave at once.
  std::_Exit(0);
}
