// Memory per idle relayed connection: clients open connections through the
// server (SOCKS5 CONNECT to the echo origin, one byte each way, so each
// relay is fully set up) and hold them open; the server's resident memory
// grows by the figure printed, per connection. The engine runs beside the
// thread-per-connection splice relay.
//
//   bench_idlemem [--engine=PATH] [--counts=10000,50000] [--server-cpus=0-3]
//                 [--client-cpus=4-7] [--only=engine,splice]
//
// Each held connection costs the engine two descriptors, so a count above
// what its open-files limit allows is lowered to fit (the bench says so);
// the clients and the origin run in several processes to stay within
// theirs.
#include "bench/connrate/peers.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VELTRANE_ENGINE_BINARY
#define VELTRANE_ENGINE_BINARY "veltrane-core"
#endif

namespace {

struct Options {
  std::string engine = VELTRANE_ENGINE_BINARY;
  std::vector<size_t> counts = {10000, 50000};
  bench::CpuSet server = bench::CpuSet::Parse("0-3");
  bench::CpuSet client = bench::CpuSet::Parse("4-7");
  std::string only = "engine,splice";
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ParseOptions(argc, argv, [&](const std::string& key, const std::string& val) {
    if (key == "--engine") o.engine = val;
    else if (key == "--server-cpus") o.server = bench::CpuSet::Parse(val);
    else if (key == "--client-cpus") o.client = bench::CpuSet::Parse(val);
    else if (key == "--only") o.only = val;
    else if (key == "--counts") {
      o.counts.clear();
      for (const auto& c : bench::Split(val, ',')) o.counts.push_back(std::stoul(c));
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// Connections per client or origin process, well inside one process's
// open-files limit.
size_t PerProcess(uint64_t limit) { return static_cast<size_t>(limit > 1024 ? (limit - 512) : 256); }

// A client process that opens n relayed connections through the proxy,
// writes one byte to its pipe once they are all up (or 'x' on a failure)
// and holds them until its end.
bench::Child Holder(const bench::CpuSet& cpus, uint16_t proxy, const std::vector<uint16_t>& targets, size_t n,
                    int first, int report) {
  return bench::Fork(cpus, [=] {
    std::vector<int> fds;
    fds.reserve(n);
    char status = 'o';
    for (size_t i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(first) + i;
      // Source addresses and origin ports vary, so neither side runs out of
      // ephemeral ports.
      int fd = bench::Connect(proxy, 2 + static_cast<int>(k % 8));
      if (fd < 0 || !bench::Socks5Connect(fd, targets[k % targets.size()]) || !bench::EchoByte(fd)) {
        status = 'x';
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
    }
    (void)!write(report, &status, 1);
    pause();
  });
}

struct Result {
  size_t held = 0;
  double perConn = 0;  // bytes
  std::string note;
};

// Opens `count` connections through the proxy in batches of client
// processes and returns the server's growth per connection.
Result Measure(pid_t server, uint16_t proxy, const std::vector<uint16_t>& targets, size_t count,
               const bench::CpuSet& clients) {
  Result res;
  const size_t per = PerProcess(bench::RaiseOpenFiles());
  // A first small batch warms the server's pools and allocator up.
  constexpr size_t kWarm = 200;
  std::vector<bench::Child> holders;
  int pipefd[2];
  if (pipe(pipefd) != 0) return res;
  auto open = [&](size_t n, int first) {
    size_t made = 0;
    int launched = 0;
    for (size_t left = n; left > 0;) {
      size_t now = std::min(left, per);
      holders.push_back(Holder(clients, proxy, targets, now, first + static_cast<int>(made), pipefd[1]));
      made += now;
      left -= now;
      ++launched;
    }
    bool ok = true;
    for (int i = 0; i < launched; ++i) {
      char c = 0;
      if (read(pipefd[0], &c, 1) != 1 || c != 'o') ok = false;
    }
    return ok;
  };
  if (!open(kWarm, 0)) {
    res.note = "warm-up connections failed";
    return res;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t before = bench::ResidentBytes(server);
  if (!open(count, static_cast<int>(kWarm))) res.note = "not every connection opened";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t after = bench::ResidentBytes(server);
  res.held = count;
  res.perConn = double(after > before ? after - before : 0) / double(count);
  holders.clear();
  close(pipefd[0]);
  close(pipefd[1]);
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  const uint64_t limit = bench::RaiseOpenFiles();

  // The origin: several processes on the same ports, each within its own
  // open-files limit.
  constexpr int kOriginPorts = 8;
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kOriginPorts; ++i) {
    listeners.push_back(bench::ListenTCP(0, true));
    ports.push_back(bench::LocalPort(listeners.back()));
  }
  size_t most = 0;
  for (size_t c : o.counts) most = std::max(most, c);
  const size_t originProcs = std::max<size_t>(1, (most + 400) / PerProcess(limit) + 1);
  std::vector<bench::Child> origins;
  for (size_t i = 0; i < originProcs; ++i) {
    origins.push_back(bench::Fork(o.client, [&, i] {
      // The first takes the listeners made here; a listener nobody accepts
      // on would take its share of the connections, so the others close
      // them and open their own.
      std::vector<int> own = listeners;
      if (i > 0) {
        for (int l : listeners) close(l);
        own.clear();
        for (uint16_t p : ports) own.push_back(bench::ListenTCP(p, true));
      }
      bench::ServeEcho(own, 1);
    }));
  }
  for (int l : listeners) close(l);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto wanted = [&](const std::string& what) {
    auto parts = bench::Split(o.only, ',');
    return std::find(parts.begin(), parts.end(), what) != parts.end();
  };
  // Each engine connection holds two descriptors; leave room for its own.
  const size_t engineMost = limit > 1024 ? static_cast<size_t>((limit - 1024) / 2) : 0;
  // The relay holds two sockets and a pipe's two ends per connection.
  const size_t relayMost = limit > 1024 ? static_cast<size_t>((limit - 1024) / 4) : 0;

  std::printf("open-files limit %llu; server on CPUs %s, clients and origin on %s\n",
              static_cast<unsigned long long>(limit), o.server.Text().c_str(), o.client.Text().c_str());
  std::printf("\n%-13s %10s %10s %14s  %s\n", "server", "asked", "held", "bytes/conn", "note");
  for (size_t count : o.counts) {
    if (wanted("engine")) {
      size_t n = std::min(count, engineMost > 200 ? engineMost - 200 : 0);
      bench::Engine e;
      Result r;
      if (!e.Start(o.engine, o.server, ports.front())) {
        r.note = "engine did not start";
      } else {
        r = Measure(e.proc.Pid(), e.port, ports, n, o.client);
        if (n < count) r.note += (r.note.empty() ? "" : "; ") + std::string("lowered to fit the open-files limit");
      }
      std::printf("%-13s %10zu %10zu %14.0f  %s\n", "engine", count, r.held, r.perConn, r.note.c_str());
      std::fflush(stdout);
    }
    if (wanted("splice")) {
      size_t n = std::min(count, relayMost > 200 ? relayMost - 200 : 0);
      int l = bench::ListenTCP(0, false);
      uint16_t port = bench::LocalPort(l);
      bench::Child relay = bench::Fork(o.server, [l] { bench::ServeSpliceRelay(l); });
      close(l);
      Result r = Measure(relay.Pid(), port, ports, n, o.client);
      if (n < count) r.note += (r.note.empty() ? "" : "; ") + std::string("lowered to fit the open-files limit");
      std::printf("%-13s %10zu %10zu %14.0f  %s\n", "splice-relay", count, r.held, r.perConn, r.note.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
