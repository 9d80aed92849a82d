// MASQUE TCP through the user-space IP stack and the CONNECT-IP tunnel
// against the untunnelled path, in a private network namespace (root):
// one bulk stream from the masque outbound to a sink on 10.77.0.1, whose
// packets reach the kernel through the test-side service and a TUN device,
// against the same sink dialled directly. Prints MB/s, the ratio, and the
// CPU share of the lwIP thread during the tunnelled run (near 100 % means
// the one lwIP thread caps the stream).
//
//   bench_masque [MB per run] [rounds]
#include "bench/support/harness.h"
#include "core/adapter/outbound/masque/masque.h"
#include "core/adapter/outbound/registry.h"
#include "core/common/base64/base64.h"
#include "core/common/net/tcp.h"
#include "core/transport/masque/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace veltrane;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Median;
using bench::Pump;
using bench::RunOn;
namespace tmt = transport::masque::testing;
namespace ob = adapter::outbound;

namespace {

int gTun = -1;
std::mutex gReplyMu;
std::function<void(std::vector<uint8_t>)> gReply;
std::mutex gTidMu;
std::set<long> gOurThreads;

void Mine() {
  std::lock_guard lk(gTidMu);
  gOurThreads.insert(long(::syscall(SYS_gettid)));
}

// CPU ticks of every thread of the process.
std::map<long, long> ThreadTicks() {
  std::map<long, long> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < s.size()) {
      const size_t sp = s.find(' ', at);
      fields.push_back(s.substr(at, sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() > 12) out[std::atol(e->d_name)] = std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }
  ::closedir(d);
  return out;
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::printf("bench_masque needs root (a network namespace and a TUN device)\n");
    return 0;
  }
  Mine();
  gTun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "mq0", IFNAMSIZ - 1);
  if (gTun < 0 || ::ioctl(gTun, TUNSETIFF, &ifr) != 0) return 1;
  if (!Shell("ip link set lo up && ip addr add 10.77.0.1/24 dev mq0 && ip link set mq0 mtu 1180 up && "
             "ip route add 172.16.0.0/24 dev mq0"))
    return 1;

  // Every thread of the bench registers itself, for the lwIP thread's share.
  bench::Sink sink({*netip::IPAddr::Parse("10.77.0.1"), 9000}, Mine);
  bench::Loop service(Mine);
  tmt::ECKey client = tmt::ECKey::Make(), server = tmt::ECKey::Make();
  tmt::TestServerOptions o;
  o.serverKey = server;
  o.enrolled = client.publicDER;
  o.onPacket = [](std::vector<uint8_t> p, std::function<void(std::vector<uint8_t>)> reply) {
    {
      std::lock_guard lk(gReplyMu);
      gReply = std::move(reply);
    }
    (void)!::write(gTun, p.data(), p.size());
  };
  std::shared_ptr<tmt::TestServer> srv;
  {
    std::promise<void> ready;
    asio::post(service.io, [&] {
      srv = tmt::TestServer::Start(service.io.get_executor(), o);
      ready.set_value();
    });
    ready.get_future().wait();
  }
  std::thread tunReader([&] {
    Mine();
    std::vector<uint8_t> b(65536);
    for (;;) {
      const ssize_t n = ::read(gTun, b.data(), b.size());
      if (n <= 0) return;
      std::function<void(std::vector<uint8_t>)> r;
      {
        std::lock_guard lk(gReplyMu);
        r = gReply;
      }
      if (r) asio::post(service.io, [r, p = std::vector<uint8_t>(b.begin(), b.begin() + n)]() mutable { r(std::move(p)); });
    }
  });

  auto b64 = [](const std::vector<uint8_t>& v) { return base64::Encode(std::string(v.begin(), v.end())); };
  yaml::Mapping rec{{"name", "mq"},
                    {"server", "127.0.0.1"},
                    {"port", int(srv->QUICAddr().Port())},
                    {"private-key", b64(client.privateDER)},
                    {"public-key", b64(server.publicDER)},
                    {"ip", "172.16.0.2"},
                    {"uri", "https://masque.test/"},
                    {"sni", "masque.test"}};
  auto ctor = registry::Table<ob::ProxyKind>::Find("masque");
  structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  auto a = (*ctor)(d, rec, ob::BasicOption{});
  if (!a) {
    std::fprintf(stderr, "masque: %s\n", a.error().Message().c_str());
    return 1;
  }
  asio::io_context io;
  const uint64_t total = mb << 20;
  std::vector<double> tunneled, direct, ratio, lwipShare;
  for (int i = 0; i < rounds; i++) {
    const auto t0 = ThreadTicks();
    const auto c0 = Clock::now();
    const double m = RunOn(io, [](ob::ProxyAdapterPtr a, bench::Sink& s, uint64_t total) -> asio::awaitable<double> {
      auto md = std::make_shared<constant::Metadata>();
      md->SetRemoteAddress("10.77.0.1:9000");
      auto c = co_await a->DialContext(Context::Background(), md);
      if (!c) {
        std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
        co_return 0.0;
      }
      co_return co_await Pump(*c, s, total, 64 * 1024);
    }(*a, sink, total));
    const double wall = std::chrono::duration<double>(Clock::now() - c0).count();
    const auto t1 = ThreadTicks();
    // The busiest thread that is not one of ours is lwIP's.
    long lwip = 0;
    {
      std::lock_guard lk(gTidMu);
      for (const auto& [tid, ticks] : t1)
        if (!gOurThreads.count(tid)) lwip = std::max(lwip, ticks - (t0.count(tid) ? t0.at(tid) : 0));
    }
    const double share = double(lwip) / double(::sysconf(_SC_CLK_TCK)) / wall;
    const double p = RunOn(io, [](bench::Sink& s, uint64_t total) -> asio::awaitable<double> {
      auto ex = co_await asio::this_coro::executor;
      const netip::AddrPort to{*netip::IPAddr::Parse("10.77.0.1"), 9000};
      auto c = co_await net::DialTCP(ex, to);
      if (!c) co_return 0.0;
      co_return co_await Pump(*c, s, total, 64 * 1024);
    }(sink, total));
    std::printf("round %d: masque %.1f MB/s, direct %.1f MB/s (%.3fx), lwIP thread busy %.0f %%\n", i + 1, m, p, m / p,
                100 * share);
    std::fflush(stdout);
    tunneled.push_back(m);
    direct.push_back(p);
    ratio.push_back(m / p);
    lwipShare.push_back(share);
  }
  std::printf("median: masque %.1f MB/s, direct %.1f MB/s, %.3fx; lwIP thread %.0f %% busy (%s)\n", Median(tunneled),
              Median(direct), Median(ratio), 100 * Median(lwipShare),
              Median(lwipShare) > 0.9 ? "the one lwIP thread caps the stream" : "lwIP is not the cap");
  std::fflush(stdout);
  (*a)->Close();
  asio::post(service.io, [&] { srv->Close(); });
  std::this_thread::sleep_for(100ms);
  // The device's reader blocks in read(2), which a close does not end, and
  // the lwIP thread lives as long as the process: leave at once.
  tunReader.detach();
  std::_Exit(0);
}
