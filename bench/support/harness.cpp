#include "bench/support/harness.h"

#include "core/common/netip/netip.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <stdexcept>

namespace veltrane::bench {

bool PinThread(std::string_view cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  while (!cpus.empty()) {
    const auto comma = cpus.find(',');
    const std::string_view item = cpus.substr(0, comma);
    cpus = comma == std::string_view::npos ? std::string_view() : cpus.substr(comma + 1);
    const auto dash = item.find('-');
    int lo = 0, hi = 0;
    const std::string_view first = item.substr(0, dash);
    if (std::from_chars(first.data(), first.data() + first.size(), lo).ec != std::errc()) return false;
    hi = lo;
    if (dash != std::string_view::npos) {
      const std::string_view last = item.substr(dash + 1);
      if (std::from_chars(last.data(), last.data() + last.size(), hi).ec != std::errc()) return false;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    any = true;
  }
  return any && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::function<void()> ThreadName(const char* name) {
  return [name] { pthread_setname_np(pthread_self(), name); };
}

namespace {

asio::awaitable<void> Count(Sink* s, net::ConnPtr c) {
  std::vector<uint8_t> b(256 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    s->bytes.fetch_add(r.n, std::memory_order_relaxed);
    if (r.ec) break;
  }
}

asio::awaitable<void> Accept(Sink* s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    if (!c) co_return;
    asio::co_spawn(s->loop.io, Count(s, *c), asio::detached);
  }
}

}  // namespace

Sink::Sink(const netip::AddrPort& at, std::function<void()> init) : loop(std::move(init)) {
  auto l = net::TcpListener::Listen(loop.io.get_executor(), at);
  if (!l) throw std::runtime_error("sink: listen " + at.String() + ": " + l.error().Message());
  listener = *l;
  asio::co_spawn(loop.io, Accept(this), asio::detached);
}

asio::awaitable<double> Pump(net::ConnPtr c, Sink& sink, uint64_t total, size_t chunk, Clock::duration limit) {
  std::vector<uint8_t> block(chunk, 0x5a);
  const uint64_t before = sink.bytes.load();
  const auto start = Clock::now();
  for (uint64_t sent = 0; sent < total; sent += block.size()) {
    if (auto w = co_await c->Write(block); w.ec) co_return 0.0;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto until = Clock::now() + limit;
  while (sink.bytes.load() - before < total && Clock::now() < until) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
  const double secs = Seconds(Clock::now() - start);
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

std::pair<int, int> RawPair() {
  static int lis = [] {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4096) != 0) {
      throw std::runtime_error("listen");
    }
    return l;
  }();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  int s = accept(lis, nullptr, nullptr);
  if (s < 0) throw std::runtime_error("accept");
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

std::shared_ptr<net::TcpConn> Adopt(asio::io_context& io, int fd) {
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), fd);
  return std::make_shared<net::TcpConn>(std::move(s));
}

}  // namespace veltrane::bench
