// TCP through the zerotier outbound over the fake library and a peer that
// bridges its frames to a TUN device, against a user-space stack wired
// straight to a TUN device (the stack-to-TUN path of the other VPN
// outbounds' tests), in one run, in a private network namespace (root).
// The outbound runs twice: its inbound frames handled 64 to a pass (the
// default) and one to a pass. The peer here speaks the fake library's
// messages (tests/zerotier/fake_library.h) in C++, so that the bridge is
// not what is measured. Prints MB/s of one bulk stream to a kernel sink
// (upload) and of one from a kernel source (download), and the ratios to
// the stack path.
//
//   bench_zerotier [MB per run] [rounds]
#include "core/adapter/outbound/zerotier/zerotier.h"
#include "core/common/net/tcp.h"
#include "core/common/structure/structure.h"
#include "core/component/ipstack/ipstack.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "tests/zerotier/fake_library.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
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
#include <thread>
#include <vector>

using namespace veltrane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

struct Sink {
  Loop loop;
  std::shared_ptr<net::TcpListener> l;
  std::atomic<uint64_t> bytes{0};
  Sink() {
    l = *net::TcpListener::Listen(loop.io.get_executor(), {*netip::IPAddr::Parse("0.0.0.0"), 9000});
    asio::co_spawn(loop.io, Accept(this), asio::detached);
  }
  static asio::awaitable<void> Accept(Sink* s) {
    for (;;) {
      auto c = co_await s->l->Accept();
      if (!c) co_return;
      asio::co_spawn(
          s->loop.io,
          [](Sink* s, net::ConnPtr c) -> asio::awaitable<void> {
            std::vector<uint8_t> b(256 * 1024);
            for (;;) {
              auto r = co_await c->Read(b);
              s->bytes.fetch_add(r.n, std::memory_order_relaxed);
              if (r.ec) break;
            }
          }(s, *c),
          asio::detached);
    }
  }
};

// The other way: each connection gets `total` bytes from the kernel side,
// then the end of the stream.
struct Source {
  Loop loop;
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

asio::awaitable<double> Pump(net::ConnPtr c, Sink& sink, uint64_t total) {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  const uint64_t before = sink.bytes.load();
  const auto start = Clock::now();
  for (uint64_t sent = 0; sent < total; sent += chunk.size()) {
    auto w = co_await c->Write(chunk);
    if (w.ec) co_return 0.0;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto limit = Clock::now() + 60s;
  while (sink.bytes.load() - before < total && Clock::now() < limit) {
    t.expires_after(200us);
    co_await t.async_wait(asio::use_awaitable);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  c->Close();
  if (sink.bytes.load() - before < total) co_return 0.0;
  co_return double(total) / secs / 1e6;
}

double RunOn(asio::io_context& io, asio::awaitable<double> task) {
  double out = 0;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, double v) {
    if (!e) out = v;
    io.stop();
  });
  io.run();
  io.restart();
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The fake peer: joins answered with one configuration, frames to and from
// the TUN device.
struct Peer {
  int tun = -1, udp = -1;
  uint16_t port = 0;
  std::mutex mu;
  sockaddr_in node{};
  bool haveNode = false;
  std::thread fromNode, fromTun;

  bool Start() {
    tun = OpenTun("ztben0");
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Past the system's cap (root): a loaded machine must not drop the
    // stream's segments at the bridge.
    int big = 16 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (tun < 0 || udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    fromNode = std::thread([this] {
      std::vector<uint8_t> b(70000);
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        if (b[0] == 'F' && n > 3) {
          (void)!::write(tun, b.data() + 3, size_t(n - 3));
        } else if (b[0] == 'H') {
          {
            std::lock_guard lk(mu);
            node = from;
            haveNode = true;
          }
          for (const char* m : {"Sok", "Clab 0 10.147.17.5/24"})
            ::sendto(udp, m, std::strlen(m), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
      }
    });
    fromTun = std::thread([this] {
      std::vector<uint8_t> b(70000);
      for (;;) {
        ssize_t n = ::read(tun, b.data() + 3, b.size() - 3);
        if (n <= 0) return;
        b[0] = 'F';
        const uint16_t et = (b[3] >> 4) == 6 ? 0x86DD : 0x0800;
        b[1] = uint8_t(et >> 8);
        b[2] = uint8_t(et);
        sockaddr_in to;
        {
          std::lock_guard lk(mu);
          if (!haveNode) continue;
          to = node;
        }
        ::sendto(udp, b.data(), size_t(n + 3), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    });
    return true;
  }
};

// The stack-to-TUN path: the stack's packets written to the device, the
// device's read into the stack.
struct StackPath {
  int tun = -1;
  ipstack::ipStackPtr stack;
  Loop loop;
  std::thread fromTun;

  bool Start() {
    tun = OpenTun("ztref0");
    auto s = ipstack::newIPStack("auto", "", {*netip::Prefix::Parse("10.148.0.2/24")}, 2800);
    if (tun < 0 || !s || (*s)->Start()) return false;
    stack = *s;
    fromTun = std::thread([this] {
      std::vector<uint8_t> b(70000);
      for (;;) {
        ssize_t n = ::read(tun, b.data(), b.size());
        if (n <= 0) return;
        (void)stack->Write(std::span<const uint8_t>(b.data(), size_t(n)));
      }
    });
    asio::co_spawn(
        loop.io,
        [](StackPath* p) -> asio::awaitable<void> {
          std::vector<uint8_t> b(2800);
          for (;;) {
            auto n = co_await p->stack->Read(b);
            if (!n) co_return;
            (void)!::write(p->tun, b.data(), *n);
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
  Sink sink;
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
    co_return co_await Pump(c, sink, total);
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
