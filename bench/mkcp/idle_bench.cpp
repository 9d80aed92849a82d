// What idle mKCP conversations cost: N dialed conversations and their N
// listener sessions on one loopback socket pair of executors, each side
// on a thread of its own, left idle (keep-alive pings only). Prints the
// CPU time both sides take per second of wall time and the resident
// memory they add, against the same process with no conversation.
// Usage: bench_mkcp_idle [conversations] [seconds]
#include "bench/support/proc_status.h"
#include "core/transport/mkcp/mkcp.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace mk = veltrane::transport::mkcp;
namespace net = veltrane::net;
using namespace std::chrono_literals;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKiB() { return veltrane::bench::StatusKiB("VmRSS:"); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  // One socket per dialed conversation.
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  asio::io_context server, client;
  auto guardS = asio::make_work_guard(server);
  auto guardC = asio::make_work_guard(client);
  std::thread ts([&] { server.run(); });
  std::thread tc([&] { client.run(); });
  const veltrane::netip::AddrPort lo{veltrane::netip::IPAddr::V4(127, 0, 0, 1), 0};

  auto measure = [&](const char* what) {
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (CpuSeconds() - c0) / wall;
    std::printf("%-28s cpu %.4f s/s  rss %ld KiB\n", what, cpu, RssKiB());
    return cpu;
  };
  const long rss0 = RssKiB();
  const double base = measure("no conversation");

  auto udp = *net::UdpConn::Listen(server.get_executor(), lo);
  auto l = *mk::Listen(udp, mk::Config{});
  std::vector<std::shared_ptr<mk::Conn>> conns;
  for (int i = 0; i < n; i++) {
    auto pc = *net::UdpConn::Listen(client.get_executor(), lo);
    auto c = *mk::Dial(pc, l->Addr(), mk::Config{});
    conns.push_back(c);
    // One byte opens the session on the listener side.
    asio::post(client, [c] {
      asio::co_spawn(c->GetExecutor(), [](std::shared_ptr<mk::Conn> c) -> asio::awaitable<void> {
        static const uint8_t one[1] = {1};
        co_await c->Write(std::span<const uint8_t>(one, 1));
      }(c), asio::detached);
    });
  }
  while (l->Sessions() < size_t(n)) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  const long rss1 = RssKiB();
  const double idle = measure("idle conversations");
  std::printf("%d conversations (both ends): %.2f ms CPU per second, %.1f KiB each (both ends)\n", n,
              (idle - base) * 1000, double(rss1 - rss0) / n);
  for (auto& c : conns) c->Terminate();
  l->Close();
  guardS.reset();
  guardC.reset();
  server.stop();
  client.stop();
  ts.join();
  tc.join();
  return 0;
}
