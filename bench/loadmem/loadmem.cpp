// Memory kept after a load: the server's resident size before a load of
// relayed downloads, at its peak during it and after the last connection
// has ended (sampled up to --after seconds; the figure asked for is the
// last). Clients download --size-mb each from an origin that sends that
// many bytes and closes, --parallel at a time (each holds its download
// after the first 64 KiB until all of its batch have come that far, so they
// all overlap), --downloads in all per round. The server is a shadowsocks
// one (aes-128-gcm) behind ss-local, the engine's listener beside
// ss-server in the same run; --inbound=socks takes the engine's SOCKS port
// (a splice relay) beside the thread-per-connection splice relay instead.
//
//   bench_loadmem [--engine=PATH[,PATH...]] [--server-cpus=2-5] [--client-cpus=6-13]
//                 [--downloads=1000] [--parallel=1000] [--size-mb=2]
//                 [--after=60] [--rounds=1] [--inbound=ss|socks]
//                 [--only=engine,peer]
#include "bench/connrate/peers.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef VELTRANE_ENGINE_BINARY
#define VELTRANE_ENGINE_BINARY "veltrane-core"
#endif

namespace {

struct Options {
  std::string engine = VELTRANE_ENGINE_BINARY;
  bench::CpuSet server = bench::CpuSet::Parse("2-5");
  bench::CpuSet client = bench::CpuSet::Parse("6-13");
  size_t downloads = 1000;
  size_t parallel = 1000;
  size_t sizeMB = 2;
  int after = 60;
  int rounds = 1;
  std::string inbound = "ss";
  std::string only = "engine,peer";
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ParseOptions(argc, argv, [&](const std::string& key, const std::string& val) {
    if (key == "--engine") o.engine = val;
    else if (key == "--server-cpus") o.server = bench::CpuSet::Parse(val);
    else if (key == "--client-cpus") o.client = bench::CpuSet::Parse(val);
    else if (key == "--downloads") o.downloads = std::stoul(val);
    else if (key == "--parallel") o.parallel = std::stoul(val);
    else if (key == "--size-mb") o.sizeMB = std::stoul(val);
    else if (key == "--after") o.after = std::stoi(val);
    else if (key == "--rounds") o.rounds = std::stoi(val);
    else if (key == "--only") o.only = val;
    else if (key == "--inbound") o.inbound = val;
    else return false;
    return true;
  });
  return o;
}

// The origin: a thread per connection that waits for one request byte,
// sends size bytes and closes.
void ServeDownloads(int listener, size_t size) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, size] {
      static const std::vector<char> chunk(256 * 1024, 'x');
      char req = 0;
      if (read(fd, &req, 1) == 1) {
        for (size_t left = size; left > 0;) {
          ssize_t n = write(fd, chunk.data(), std::min(left, chunk.size()));
          if (n <= 0) break;
          left -= static_cast<size_t>(n);
        }
      }
      close(fd);
    }).detach();
  }
}

// One round of downloads in a client process: parallel threads take
// downloads from a shared count; the process exits 0 when every download
// carried all its bytes.
pid_t Downloads(const Options& o, uint16_t proxy, uint16_t origin) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  bench::PinThisThread(o.client);
  {
    std::atomic<bool> failed{false};
    const size_t want = o.sizeMB << 20;
    const size_t parallel = std::max<size_t>(1, std::min(o.parallel, o.downloads));
    const size_t batches = (o.downloads + parallel - 1) / parallel;
    std::barrier sync(static_cast<std::ptrdiff_t>(parallel));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < parallel; ++t) {
      threads.emplace_back([&, t] {
        std::vector<char> buf(64 * 1024);
        for (size_t b = 0; b < batches; ++b) {
          const bool mine = b * parallel + t < o.downloads;
          int fd = mine ? bench::Connect(proxy, 2 + static_cast<int>(t % 8)) : -1;
          size_t got = 0;
          bool ok = fd >= 0 && bench::Socks5Connect(fd, origin) && write(fd, "g", 1) == 1;
          // The first 64 KiB, then the whole batch is under way at once.
          while (ok && got < buf.size()) {
            ssize_t n = read(fd, buf.data(), buf.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          sync.arrive_and_wait();
          while (ok) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (fd >= 0) close(fd);
          if (mine && got != want) failed = true;
        }
      });
    }
    for (auto& th : threads) th.join();
    _exit(failed ? 1 : 0);
  }
}

double MiB(uint64_t b) { return double(b) / (1024.0 * 1024.0); }

// Runs the rounds against the server pid and prints a line per round.
void Measure(const char* name, pid_t server, uint16_t proxy, uint16_t origin, const Options& o) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t before = bench::ResidentBytes(server);
  for (int r = 1; r <= o.rounds; ++r) {
    uint64_t peak = before;
    const pid_t c = Downloads(o, proxy, origin);
    int status = -1;
    while (c > 0 && waitpid(c, &status, WNOHANG) == 0) {
      peak = std::max(peak, bench::ResidentBytes(server));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    peak = std::max(peak, bench::ResidentBytes(server));
    const auto end = std::chrono::steady_clock::now();
    std::string samples;
    uint64_t last = 0;
    for (int at : {1, 5, 10, 30, 60, 120, 300}) {
      if (at > o.after) break;
      std::this_thread::sleep_until(end + std::chrono::seconds(at));
      last = bench::ResidentBytes(server);
      samples += " " + std::to_string(at) + "s:" + std::to_string(static_cast<int>(MiB(last)));
    }
    if (o.after > 0 && std::string(samples).find(" " + std::to_string(o.after) + "s:") == std::string::npos) {
      std::this_thread::sleep_until(end + std::chrono::seconds(o.after));
      last = bench::ResidentBytes(server);
      samples += " " + std::to_string(o.after) + "s:" + std::to_string(static_cast<int>(MiB(last)));
    }
    std::printf("%-13s %5d %10.1f %10.1f %10.1f %8.2f  %s%s\n", name, r, MiB(before), MiB(peak), MiB(last),
                before ? double(last) / double(before) : 0.0, status == 0 ? "" : "downloads failed;",
                samples.c_str());
    std::fflush(stdout);
  }
}

// The engine with a shadowsocks listener (ss) or its SOCKS port (socks),
// MATCH,DIRECT. Start returns once a download's first byte came through
// client (the proxy the clients use).
struct Server {
  bench::TempDir dir;
  bench::Child proc, local;
  uint16_t client = 0;  // the SOCKS port the clients connect to
};

uint16_t PickPort() {
  int fd = bench::ListenTCP(0, false);
  uint16_t p = bench::LocalPort(fd);
  close(fd);
  return p;
}

constexpr const char* kCipher = "aes-128-gcm";
constexpr const char* kPassword = "bench-loadmem";

bool Ready(uint16_t client, uint16_t origin) {
  for (int i = 0; i < 500; ++i) {
    int fd = bench::Connect(client);
    bool ok = fd >= 0 && bench::Socks5Connect(fd, origin) && bench::EchoByte(fd);
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ss-local on the client CPUs in front of a shadowsocks server on port.
bench::Child SSLocal(const Options& o, uint16_t port, uint16_t* client, const std::string& log) {
  *client = PickPort();
  return bench::Exec({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                      std::to_string(*client), "-k", kPassword, "-m", kCipher, "-n", "65535"},
                     o.client, log);
}

bool StartEngine(Server& s, const Options& o, uint16_t origin) {
  const uint16_t mixed = PickPort();
  std::string cfg = "mixed-port: " + std::to_string(mixed) +
                    "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nipv6: false\n";
  uint16_t ss = 0;
  if (o.inbound == "ss") {
    ss = PickPort();
    cfg += "listeners:\n  - {name: in-ss, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(ss) +
           ", cipher: " + kCipher + ", password: " + kPassword + "}\n";
  }
  cfg += "rules:\n  - MATCH,DIRECT\n";
  std::string path = s.dir.Write("config.yaml", cfg);
  s.proc = bench::Exec({o.engine, "-d", s.dir.Path(), "-f", path}, o.server, s.dir.Path() + "/engine.log");
  if (!bench::WaitForPort(mixed)) return false;
  if (o.inbound == "ss") {
    if (!bench::WaitForPort(ss)) return false;
    s.local = SSLocal(o, ss, &s.client, s.dir.Path() + "/ss-local.log");
  } else {
    s.client = mixed;
  }
  return bench::WaitForPort(s.client) && Ready(s.client, origin);
}

// The peer: ss-server behind ss-local, or the splice relay.
bool StartPeer(Server& s, const Options& o, uint16_t origin) {
  if (o.inbound == "ss") {
    const uint16_t ss = PickPort();
    s.proc = bench::Exec({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", kPassword, "-m", kCipher,
                          "-n", "65535"},
                         o.server, s.dir.Path() + "/ss-server.log");
    if (!bench::WaitForPort(ss)) return false;
    s.local = SSLocal(o, ss, &s.client, s.dir.Path() + "/ss-local.log");
  } else {
    int l = bench::ListenTCP(0, false);
    s.client = bench::LocalPort(l);
    s.proc = bench::Fork(o.server, [l] { bench::ServeSpliceRelay(l); });
    close(l);
  }
  return bench::WaitForPort(s.client) && Ready(s.client, origin);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  bench::RaiseOpenFiles();
  int ol = bench::ListenTCP(0, false);
  const uint16_t origin = bench::LocalPort(ol);
  bench::Child originProc = bench::Fork(o.client, [&] { ServeDownloads(ol, o.sizeMB << 20); });
  close(ol);

  auto wanted = [&](const std::string& what) {
    auto parts = bench::Split(o.only, ',');
    return std::find(parts.begin(), parts.end(), what) != parts.end();
  };
  const std::string peer = o.inbound == "ss" ? "ss-server" : "splice-relay";
  std::printf("inbound %s; server on CPUs %s, clients and origin on %s; %zu downloads of %zu MiB, %zu at a time, "
              "per round\n",
              o.inbound.c_str(), o.server.Text().c_str(), o.client.Text().c_str(), o.downloads, o.sizeMB, o.parallel);
  std::printf("resident MiB: before the first round, peak during the round, %d s after it (ratio to before)\n",
              o.after);
  std::printf("\n%-13s %5s %10s %10s %10s %8s  %s\n", "server", "round", "before", "peak", "after", "ratio",
              "samples after the end (s:MiB)");
  // Several engines (a build before a change and after it) each get a row.
  const auto engines = bench::Split(o.engine, ',');
  for (size_t i = 0; wanted("engine") && i < engines.size(); ++i) {
    Options eo = o;
    eo.engine = engines[i];
    const std::string name = i == 0 ? "engine" : "engine#" + std::to_string(i + 1);
    Server s;
    if (!StartEngine(s, eo, origin)) {
      std::printf("%s did not start\n", name.c_str());
    } else {
      Measure(name.c_str(), s.proc.Pid(), s.client, origin, eo);
    }
  }
  if (engines.size() > 1) {
    for (size_t i = 0; i < engines.size(); ++i) {
      std::printf("%s: %s\n", i == 0 ? "engine" : ("engine#" + std::to_string(i + 1)).c_str(), engines[i].c_str());
    }
  }
  if (wanted("peer")) {
    Server s;
    if (!StartPeer(s, o, origin)) {
      std::printf("%s did not start\n", peer.c_str());
    } else {
      Measure(peer.c_str(), s.proc.Pid(), s.client, origin, o);
    }
  }
  return 0;
}
