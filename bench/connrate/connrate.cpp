// Connection rate: each client thread connects, does the SOCKS5 handshake,
// sends one byte, reads it back and closes, as fast as it can. The engine
// (on one and on several CPUs), dante, a thread-per-connection splice relay,
// an epoll relay (as little as a relay can be: what any relay's connection
// costs here) and the asio relay (the same on the engine's event library)
// run in turn on the server CPUs against the same
// echo origin, the clients on other CPUs; the direct path to the origin is
// the ceiling.
// Prints each one's rate, its CPU time per connection (its own, and all of
// its CPUs' busy time with the kernel's part of it) and how the engine's
// CPU time spread over its threads.
//
//   bench_connrate [--engine=PATH] [--server-cpus=0-3] [--engine-cpus=0:0-3]
//                  [--client-cpus=4-7] [--origin-cpus=4-7] [--threads=16,64]
//                  [--seconds=3] [--only=direct,engine,dante,splice,epoll,asio]
#include "bench/connrate/peers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VELTRANE_ENGINE_BINARY
#define VELTRANE_ENGINE_BINARY "veltrane-core"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string engine = VELTRANE_ENGINE_BINARY;
  bench::CpuSet server = bench::CpuSet::Parse("0-3");
  std::vector<bench::CpuSet> engineSets;  // default: the first server CPU, then all
  bench::CpuSet client = bench::CpuSet::Parse("4-7");
  bench::CpuSet origin;  // default: the client CPUs
  std::vector<int> threads = {16, 64};
  double seconds = 3;
  std::string only = "direct,engine,dante,splice,epoll,asio";
  int sources = 1;  // client source addresses 127.0.0.1 and up
};

Options Parse(int argc, char** argv) {
  Options o;
  std::string engineSets;
  bench::ParseOptions(argc, argv, [&](const std::string& key, const std::string& val) {
    if (key == "--engine") o.engine = val;
    else if (key == "--server-cpus") o.server = bench::CpuSet::Parse(val);
    else if (key == "--engine-cpus") engineSets = val;
    else if (key == "--client-cpus") o.client = bench::CpuSet::Parse(val);
    else if (key == "--origin-cpus") o.origin = bench::CpuSet::Parse(val);
    else if (key == "--seconds") o.seconds = std::stod(val);
    else if (key == "--only") o.only = val;
    else if (key == "--sources") o.sources = std::stoi(val);
    else if (key == "--threads") {
      o.threads.clear();
      for (const auto& t : bench::Split(val, ',')) o.threads.push_back(std::stoi(t));
    } else {
      return false;
    }
    return true;
  });
  if (o.origin.Empty()) o.origin = o.client;
  if (engineSets.empty()) {
    o.engineSets.push_back(bench::CpuSet{{o.server.cpus.front()}});
    if (o.server.cpus.size() > 1) o.engineSets.push_back(o.server);
  } else {
    for (const auto& s : bench::Split(engineSets, ':')) o.engineSets.push_back(bench::CpuSet::Parse(s));
  }
  return o;
}

bool Wanted(const Options& o, const std::string& what) {
  auto parts = bench::Split(o.only, ',');
  return std::find(parts.begin(), parts.end(), what) != parts.end();
}

struct Measured {
  double rate = 0;
  double cpuPerConn = 0;  // the server's CPU time per connection, in µs
  double coresPerConn = 0;  // the server CPUs' busy time per connection, in µs
  double kernelPerConn = 0;  // the kernel's part of it, in µs
  uint64_t failed = 0;
  double seconds = 0;
  uint64_t timeWait = 0;  // sockets in TIME_WAIT as the measured window began
};

// Runs `threads` clients; `during` is called once the warm-up is over and
// again when the measured window ends (false, true).
template <typename One>
Measured RunClients(int threads, double seconds, One one, const std::function<void(bool)>& during, pid_t server = 0,
                    const bench::CpuSet& cores = {}) {
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> ok(threads), bad(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (one(t)) {
          ok[t].fetch_add(1, std::memory_order_relaxed);
        } else {
          bad[t].fetch_add(1, std::memory_order_relaxed);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  auto sum = [&](auto& v) {
    uint64_t s = 0;
    for (auto& x : v) s += x.load();
    return s;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint64_t ok0 = sum(ok), bad0 = sum(bad);
  const uint64_t timeWait = bench::TimeWaitCount();
  uint64_t cpu0 = server > 0 ? bench::GroupTicks(server) : 0;
  bench::Busy busy0 = bench::BusyTicks(cores);
  auto t0 = Clock::now();
  during(false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  uint64_t ok1 = sum(ok), bad1 = sum(bad);
  uint64_t cpu1 = server > 0 ? bench::GroupTicks(server) : 0;
  bench::Busy busy1 = bench::BusyTicks(cores);
  auto t1 = Clock::now();
  during(true);
  stop = true;
  for (auto& t : ts) t.join();
  Measured m;
  m.seconds = std::chrono::duration<double>(t1 - t0).count();
  m.rate = double(ok1 - ok0) / m.seconds;
  m.failed = bad1 - bad0;
  m.timeWait = timeWait;
  if (ok1 > ok0) {
    const double perTick = 1e6 / double(sysconf(_SC_CLK_TCK)) / double(ok1 - ok0);
    m.cpuPerConn = double(cpu1 - cpu0) * perTick;
    m.coresPerConn = double(busy1.all - busy0.all) * perTick;
    m.kernelPerConn = double(busy1.kernel - busy0.kernel) * perTick;
  }
  return m;
}

struct Row {
  std::string path;
  std::string cpus;
  int threads;
  Measured m;
  std::string note;
};

// How the engine's CPU time in the window spread over its threads.
std::string Shares(const std::map<pid_t, bench::ThreadTime>& before, const std::map<pid_t, bench::ThreadTime>& after,
                   double seconds) {
  std::vector<std::pair<uint64_t, std::string>> used;
  uint64_t total = 0, waited = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    uint64_t d = t.ticks - (it == before.end() ? 0 : it->second.ticks);
    waited += t.waitedNs - (it == before.end() ? 0 : it->second.waitedNs);
    total += d;
    if (d > 0) used.emplace_back(d, t.name);
  }
  std::sort(used.rbegin(), used.rend());
  // Time spent runnable but off the CPUs shows a server held back by other
  // programs on its CPUs rather than waiting for its clients.
  char head[128];
  std::snprintf(head, sizeof head, "%.2f cores busy, %.2f waiting for a CPU;",
                double(total) / double(sysconf(_SC_CLK_TCK)) / seconds, double(waited) / 1e9 / seconds);
  std::string out = head;
  uint64_t rest = 0;
  for (size_t i = 0; i < used.size(); ++i) {
    if (i >= 8 || used[i].first * 100 < total) {
      rest += used[i].first;
      continue;
    }
    char b[96];
    std::snprintf(b, sizeof b, " %s %.1f%%", used[i].second.c_str(), 100.0 * double(used[i].first) / double(total));
    out += b;
  }
  if (rest > 0 && total > 0) {
    char b[64];
    std::snprintf(b, sizeof b, " others %.1f%%", 100.0 * double(rest) / double(total));
    out += b;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  bench::RaiseOpenFiles();

  // Servers are forked while this process still has one thread.
  constexpr int kOriginPorts = 4;
  std::vector<int> originListeners;
  std::vector<uint16_t> originPorts;
  for (int i = 0; i < kOriginPorts; ++i) {
    originListeners.push_back(bench::ListenTCP(0, true));
    originPorts.push_back(bench::LocalPort(originListeners.back()));
  }
  const int originThreads = static_cast<int>(std::max<size_t>(2, o.origin.cpus.size()));
  bench::Child origin = bench::Fork(o.origin, [&] { bench::ServeEcho(originListeners, originThreads); });
  for (int l : originListeners) close(l);
  int relayListener = bench::ListenTCP(0, false);
  const uint16_t relayPort = bench::LocalPort(relayListener);
  bench::Child relay = bench::Fork(o.server, [&] { bench::ServeSpliceRelay(relayListener); });
  close(relayListener);
  int epollListener = bench::ListenTCP(0, false);
  const uint16_t epollPort = bench::LocalPort(epollListener);
  bench::Child epollRelay = bench::Fork(o.server, [&] { bench::ServeEpollRelay(epollListener, o.server); });
  close(epollListener);
  // One accept queue with a descriptor per worker, as the engine listens.
  std::vector<int> asioListeners{bench::ListenTCP(0, false)};
  while (asioListeners.size() < std::max<size_t>(1, o.server.cpus.size())) {
    asioListeners.push_back(dup(asioListeners[0]));
  }
  const uint16_t asioPort = bench::LocalPort(asioListeners[0]);
  bench::Child asioRelay = bench::Fork(o.server, [&] { bench::ServeAsioRelay(asioListeners, o.server); });
  for (int l : asioListeners) close(l);
  bench::PinThisThread(o.client);

  // Clients spread over origin ports (and, when asked, source addresses),
  // so that closed connections waiting out TIME_WAIT never exhaust the
  // ephemeral ports.
  auto target = [&](int t) { return originPorts[static_cast<size_t>(t) % originPorts.size()]; };
  auto viaSocks = [&](uint16_t proxy) {
    return [&, proxy](int t) {
      int fd = bench::Connect(proxy, o.sources > 1 ? 1 + t % o.sources : 0);
      if (fd < 0) return false;
      bool ok = bench::Socks5Connect(fd, target(t)) && bench::EchoByte(fd);
      close(fd);
      return ok;
    };
  };
  auto direct = [&](int t) {
    int fd = bench::Connect(target(t), o.sources > 1 ? 1 + t % o.sources : 0);
    if (fd < 0) return false;
    bool ok = bench::EchoByte(fd);
    close(fd);
    return ok;
  };
  const auto nothing = [](bool) {};
  // Dante binds each outgoing socket, so its rate depends on the TIME_WAIT
  // table (see bench::TimeWaitCount). Each measured run starts with the
  // table full, the state a server under steady load runs in, whatever ran
  // before it: direct connections fill it.
  const uint64_t timeWaitLimit = bench::TimeWaitLimit();
  auto fillTimeWait = [&] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (bench::TimeWaitCount() < timeWaitLimit / 100 * 99 && Clock::now() < until) {
      RunClients(16, 0.5, direct, nothing);
    }
  };

  std::printf("clients on CPUs %s, origin on %s (%d threads), %.1f s per run\n", o.client.Text().c_str(),
              o.origin.Text().c_str(), originThreads, o.seconds);
  std::vector<Row> rows;
  if (Wanted(o, "direct")) {
    for (int th : o.threads) rows.push_back({"direct", "-", th, RunClients(th, o.seconds, direct, nothing), ""});
  }
  if (Wanted(o, "engine")) {
    for (const auto& set : o.engineSets) {
      bench::Engine e;
      if (!e.Start(o.engine, set, originPorts.front())) {
        std::printf("engine %s did not start (%s)\n", o.engine.c_str(), e.dir.Path().c_str());
        continue;
      }
      for (int th : o.threads) {
        std::map<pid_t, bench::ThreadTime> before, after;
        fillTimeWait();
        auto m = RunClients(
            th, o.seconds, viaSocks(e.port),
            [&](bool end) { (end ? after : before) = bench::ThreadTimes(e.proc.Pid()); }, e.proc.Pid(), set);
        rows.push_back({"engine", set.Text(), th, m, Shares(before, after, m.seconds)});
      }
    }
  }
  if (Wanted(o, "dante")) {
    bench::Dante d;
    if (!bench::HaveProgram("danted") || !d.Start(o.server)) {
      std::printf("dante (danted) is not installed or did not start\n");
    } else {
      for (int th : o.threads) {
        fillTimeWait();
        rows.push_back({"dante", o.server.Text(), th,
                        RunClients(th, o.seconds, viaSocks(d.port), nothing, d.proc.Pid(), o.server), ""});
      }
    }
  }
  if (Wanted(o, "splice")) {
    for (int th : o.threads) {
      fillTimeWait();
      rows.push_back({"splice-relay", o.server.Text(), th,
                      RunClients(th, o.seconds, viaSocks(relayPort), nothing, relay.Pid(), o.server), ""});
    }
  }
  if (Wanted(o, "epoll")) {
    for (int th : o.threads) {
      fillTimeWait();
      rows.push_back({"epoll-relay", o.server.Text(), th,
                      RunClients(th, o.seconds, viaSocks(epollPort), nothing, epollRelay.Pid(), o.server), ""});
    }
  }
  if (Wanted(o, "asio")) {
    for (int th : o.threads) {
      fillTimeWait();
      rows.push_back({"asio-relay", o.server.Text(), th,
                      RunClients(th, o.seconds, viaSocks(asioPort), nothing, asioRelay.Pid(), o.server), ""});
    }
  }

  // The server's CPU per connection is steadier than the rate on a busy
  // machine. "cores us/conn" is all the busy time of the server's CPUs:
  // it also holds what the server's own times miss, the time of processes
  // it forked that have exited (dante's). "kernel us" is its system, interrupt
  // and softirq part: the epoll relay's is about the least any relay's
  // connection costs the kernel here, whatever runs above it. "time-wait"
  // is the machine's TIME_WAIT table as the window began: dante's rate
  // depends on it (see bench::TimeWaitCount).
  std::printf("\n%-13s %-6s %7s %12s %14s %13s %9s %8s %10s\n", "path", "cpus", "clients", "conn/s", "server us/conn",
              "cores us/conn", "kernel us", "failed", "time-wait");
  for (const auto& r : rows) {
    std::printf("%-13s %-6s %7d %12.0f %14.1f %13.1f %9.1f %8llu %10llu\n", r.path.c_str(), r.cpus.c_str(), r.threads,
                r.m.rate, r.m.cpuPerConn, r.m.coresPerConn, r.m.kernelPerConn,
                static_cast<unsigned long long>(r.m.failed), static_cast<unsigned long long>(r.m.timeWait));
  }
  std::printf("\nengine threads' share of its CPU time:\n");
  for (const auto& r : rows) {
    if (r.path == "engine") std::printf("  cpus %-5s %3d clients: %s\n", r.cpus.c_str(), r.threads, r.note.c_str());
  }
  auto find = [&](const std::string& path, const std::string& cpus, int th) -> const Row* {
    for (const auto& r : rows) {
      if (r.path == path && r.cpus == cpus && r.threads == th) return &r;
    }
    return nullptr;
  };
  // A run with failed connections measured a path that was breaking down
  // (dante from an empty TIME_WAIT table), not its rate: its ratio says so.
  auto ratio = [](int th, const std::string& what, const Row* a, const Row* b) {
    if (!a || !b || a->m.rate <= 0 || b->m.rate <= 0) return;
    std::printf("%3d clients: %s = %.2f", th, what.c_str(), a->m.rate / b->m.rate);
    for (const Row* r : {a, b}) {
      if (r->m.failed > 0) {
        std::printf(" (not comparable: %s on %s failed %llu connections)", r->path.c_str(), r->cpus.c_str(),
                    static_cast<unsigned long long>(r->m.failed));
      }
    }
    std::printf("\n");
  };
  std::printf("\n");
  const std::string on = " on " + o.server.Text();
  for (int th : o.threads) {
    const Row* all = find("engine", o.server.Text(), th);
    ratio(th, "engine / dante" + on, all, find("dante", o.server.Text(), th));
    ratio(th, "engine / splice relay" + on, all, find("splice-relay", o.server.Text(), th));
    ratio(th, "engine / epoll relay" + on, all, find("epoll-relay", o.server.Text(), th));
    ratio(th, "engine / asio relay" + on, all, find("asio-relay", o.server.Text(), th));
    if (o.engineSets.size() > 1) {
      ratio(th, "engine" + on + " / engine on " + o.engineSets.front().Text(), all,
            find("engine", o.engineSets.front().Text(), th));
    }
  }
  return 0;
}
