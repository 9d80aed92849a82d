// The engine binary's mixed port under steady traffic (python3 clients
// over HTTP proxy requests and SOCKS5, short requests and long downloads
// from python3's HTTP server) while the control API applies the
// configuration again and again: the same one, one with another rule, one
// with another mixed port, one that moves the named listener its proxy
// points to; and patches of the mode. What a client may see is checked by
// when it happened, never by how long anything took:
// - a download in flight when the applies start gets every byte, a UDP
//   association made before them still carries datagrams after them;
// - a request that ran while no apply was running is answered in full;
// - a listener whose address stays is never closed: no connect to it is
//   refused or reset, even during an apply.
// A new connection waits while an apply runs; one that still fails then
// (a request caught between two outbounds) is counted and printed, with
// the longest apply, but allowed; a patch turns nothing away.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using veltrane::testing::Process;
using veltrane::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kEngine = VELTRANE_ENGINE_BINARY;
const std::string kTraffic = std::string(VELTRANE_RELOAD_SCRIPTS) + "/traffic.py";
constexpr long kBigSize = 64L << 20;
constexpr int kApplies = 6;
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string Port(uint16_t p) { return std::to_string(p); }

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// One line of the traffic report.
struct Outcome {
  std::string kind, method;
  int port = 0;
  double start = 0, end = 0;
  std::string outcome;
  long got = 0;
};

std::vector<Outcome> ReadReport(const std::string& path) {
  std::vector<Outcome> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream is(line);
    Outcome o;
    if (is >> o.kind >> o.method >> o.port >> o.start >> o.end >> o.outcome >> o.got) out.push_back(o);
  }
  return out;
}

// One configuration apply through the control API, by the test's clock.
struct Apply {
  double sent = 0, answered = 0;
  int port = 0;  // the mixed port once it has answered
};

enum class Change { kNone, kRule, kPort, kSide, kMode };

struct Case {
  const char* name;
  bool force;
  Change change;
  // Out through a VMess proxy multiplexed with yamux to a VMess listener
  // side: streams in flight hold the session of a proxy the apply has
  // dropped. (yamux windows each stream: the downloads stall their reads
  // on purpose, which in a protocol with one window per session holds up
  // every stream of it.)
  bool mux = false;
};

const Case kCases[] = {
    {"the same configuration, forced", true, Change::kNone},
    // The desktop application's hot reload sends no force.
    {"the same configuration, without force", false, Change::kNone},
    {"one rule more or less", true, Change::kRule},
    {"the mixed port moved and back", true, Change::kPort},
    // The proxy follows the listener it points to.
    {"the named listener behind the proxy moved and back", true, Change::kSide},
    // PATCH /configs, as the desktop application sets the mode: no apply,
    // so nothing is turned away.
    {"the mode patched to direct and back", false, Change::kMode},
    {"the same configuration, through a multiplexed proxy", true, Change::kNone, true},
    {"one rule more or less, through a multiplexed proxy", true, Change::kRule, true},
};

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "curl"}) {
      if (!veltrane::testing::HaveProgram(p)) GTEST_SKIP() << p << " is missing";
    }
    ::mkdir(dir_.File("www").c_str(), 0755);
    dir_.Write("www/small.txt", "small\n");
    dir_.Write("www/big.bin", "");
    ASSERT_EQ(::truncate(dir_.File("www/big.bin").c_str(), kBigSize), 0);
    origin_ = veltrane::testing::FreePort();
    http_ = std::make_unique<Process>(std::vector<std::string>{"python3", "-m", "http.server", Port(origin_), "--bind",
                                                               "127.0.0.1", "--directory", dir_.File("www")});
    ASSERT_TRUE(veltrane::testing::WaitForPort(origin_, std::chrono::seconds(30))) << http_->Errors();
    mixed_ = veltrane::testing::FreePort();
    moved_ = veltrane::testing::FreePort();
    control_ = veltrane::testing::FreePort();
    const uint16_t side = veltrane::testing::FreePort(), sideMoved = veltrane::testing::FreePort();
    for (bool mux : {false, true}) {
      const std::string pre = mux ? "mux-" : "";
      dir_.Write(pre + "base.yaml", Config(mixed_, false, side, mux));
      dir_.Write(pre + "rule.yaml", Config(mixed_, true, side, mux));
      dir_.Write(pre + "moved.yaml", Config(moved_, false, side, mux));
      dir_.Write(pre + "side.yaml", Config(mixed_, false, sideMoved, mux));
    }
    engine_ = std::make_unique<Process>(std::vector<std::string>{kEngine, "-d", dir_.Path(), "-f", dir_.File("base.yaml")});
    ASSERT_TRUE(veltrane::testing::WaitForPort(mixed_, std::chrono::seconds(60))) << engine_->Output();
    ASSERT_TRUE(veltrane::testing::WaitForPort(control_, std::chrono::seconds(60))) << engine_->Output();
  }

  void TearDown() override {
    if (engine_) {
      ::kill(engine_->Pid(), SIGTERM);
      engine_->Wait(std::chrono::seconds(30));
    }
  }

  // Traffic goes out through a SOCKS proxy that is the engine's own named
  // listener side: every apply builds that proxy anew, so a connection in
  // flight holds an outbound of the configuration before.
  std::string Config(uint16_t mixed, bool extraRule, uint16_t side, bool mux) const {
    // side carries no UDP: datagrams go out directly.
    std::string rules = "rules:\n  - IN-NAME,side,DIRECT\n  - NETWORK,udp,DIRECT\n";
    if (extraRule) rules += "  - DOMAIN,blocked.test,REJECT\n";
    rules += "  - MATCH,loop\n";
    return "mixed-port: " + Port(mixed) + "\nexternal-controller: 127.0.0.1:" + Port(control_) +
           "\nlog-level: info\n"
           "listeners:\n  - {name: side, listen: 127.0.0.1, port: " + Port(side) +
           (mux ? ", type: vmess, users: [{username: u, uuid: " + std::string(kUUID) + ", alterId: 0}]}\n"
                : ", type: socks, udp: false}\n") +
           "proxies:\n  - {name: loop, server: 127.0.0.1, port: " + Port(side) +
           (mux ? ", type: vmess, uuid: " + std::string(kUUID) +
                      ", alterId: 0, cipher: auto, smux: {enabled: true, protocol: yamux}}\n"
                : ", type: socks5}\n") +
           rules;
  }

  // PUT /configs with the file; the port file names the mixed port once
  // the engine has answered.
  Apply Put(const std::string& file, bool force, uint16_t port) {
    return Call("PUT", "{\"path\":\"" + dir_.File(file) + "\"}", force, port);
  }

  Apply Call(const std::string& method, const std::string& body, bool force, uint16_t port) {
    Apply a;
    a.port = port;
    std::string url = "http://127.0.0.1:" + Port(control_) + "/configs" + (force ? "?force=true" : "");
    a.sent = Now();
    auto r = veltrane::testing::Run(
        {"curl", "-sS", "-m", "120", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "-d", body, url},
        std::chrono::seconds(150));
    a.answered = Now();
    EXPECT_EQ(r.out, "204") << method << " " << body << ": " << r.err;
    WritePort(port);
    return a;
  }

  void WritePort(uint16_t port) {
    dir_.Write("port.tmp", Port(port));
    ASSERT_EQ(std::rename(dir_.File("port.tmp").c_str(), dir_.File("port").c_str()), 0);
  }

  TempDir dir_;
  uint16_t origin_ = 0, mixed_ = 0, moved_ = 0, control_ = 0;
  std::unique_ptr<Process> http_, engine_;
};

TEST_F(Reload, TrafficThroughTheMixedPortWhileTheConfigurationIsApplied) {
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string report = dir_.File("report" + std::to_string(round));
    const std::string stop = dir_.File("stop" + std::to_string(round));
    ++round;
    // A multiplexed case starts from its own configuration, applied before
    // any traffic.
    const std::string pre = c.mux ? "mux-" : "";
    if (c.mux) Put(pre + "base.yaml", true, mixed_);
    WritePort(mixed_);
    Process traffic({"python3", kTraffic, dir_.File("port"), Port(origin_), std::to_string(kBigSize), stop, report});
    // Both downloads hold their connection before the first apply.
    ASSERT_TRUE(WaitFor([&] {
      int open = 0;
      for (const Outcome& o : ReadReport(report)) open += o.kind == "open";
      return open == 2;
    })) << traffic.Errors();

    std::vector<Apply> applies;
    for (int i = 0; i < kApplies; ++i) {
      // An even number of applies ends on the base configuration.
      const bool other = i % 2 == 0;
      if (c.change == Change::kRule && other) {
        applies.push_back(Put(pre + "rule.yaml", c.force, mixed_));
      } else if (c.change == Change::kPort && other) {
        applies.push_back(Put(pre + "moved.yaml", c.force, moved_));
      } else if (c.change == Change::kSide && other) {
        applies.push_back(Put(pre + "side.yaml", c.force, mixed_));
      } else if (c.change == Change::kMode) {
        applies.push_back(Call("PATCH", other ? R"({"mode":"direct"})" : R"({"mode":"rule"})", false, mixed_));
      } else {
        applies.push_back(Put(pre + "base.yaml", c.force, mixed_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Requests of both kinds answered after the last apply, and datagrams
    // of the association made before the first (a moved port's UDP part
    // was closed under it).
    const double last = applies.back().answered;
    ASSERT_TRUE(WaitFor([&] {
      std::map<std::string, bool> after;
      for (const Outcome& o : ReadReport(report)) {
        if (o.start > last && o.outcome == "ok") after[o.kind + o.method] = true;
      }
      return after.count("shorthttp") && after.count("shortsocks") && (c.change == Change::kPort || after.count("udpsocks"));
    })) << traffic.Errors() << engine_->Output();
    dir_.Write("stop" + std::to_string(round - 1), "");
    ASSERT_TRUE(traffic.Wait(std::chrono::seconds(120)).has_value()) << traffic.Errors();

    std::map<std::string, int> during;
    int answered = 0, stale = 0, longs = 0, datagrams = 0;
    // Requests that should have been answered, counted, with the first few.
    int wrong = 0;
    std::string examples;
    auto fault = [&](const Outcome& o, const char* when) {
      if (++wrong <= 5) examples += "\n  " + o.method + " request at " + std::to_string(o.start) + " " + when + ": " + o.outcome;
    };
    for (const Outcome& o : ReadReport(report)) {
      if (o.kind == "long") {
        ++longs;
        EXPECT_EQ(o.outcome, "ok") << o.method << " download";
        EXPECT_EQ(o.got, kBigSize) << o.method << " download";
        continue;
      }
      // The association's TCP connection is one the tunnel took: it stays.
      EXPECT_NE(o.kind, "udp-end") << "UDP association ended: " << o.outcome;
      datagrams += o.kind == "udp";
      if (o.kind != "short") continue;
      int inForce = mixed_;
      bool overlaps = false;
      for (const Apply& a : applies) {
        if (a.answered < o.start) inForce = a.port;
        if (o.start <= a.answered && o.end >= a.sent) overlaps = true;
      }
      // The client read the port file before the apply that moved it.
      if (o.port != inForce) {
        ++stale;
        continue;
      }
      if (!overlaps) {
        if (o.outcome != "ok") fault(o, "outside every apply");
        answered += o.outcome == "ok";
        continue;
      }
      if (o.outcome != "ok") ++during[o.outcome];
      if (c.change == Change::kMode && o.outcome != "ok") {
        fault(o, "during a patch");
      } else if (c.change != Change::kPort && (o.outcome == "refused" || o.outcome == "reset")) {
        fault(o, "during an apply, to a port that stays");
      }
    }
    EXPECT_EQ(wrong, 0) << examples;
    EXPECT_EQ(longs, 2);
    double longest = 0;
    for (const Apply& a : applies) longest = std::max(longest, a.answered - a.sent);
    std::string seen;
    for (const auto& [what, n] : during) seen += " " + what + ":" + std::to_string(n);
    std::printf("%s: %d answered outside the applies, %d on a port just left; turned away during them:%s; "
                "%d datagrams answered; longest apply with its request %.0f ms\n",
                c.name, answered, stale, seen.empty() ? " none" : seen.c_str(), datagrams, longest * 1000);
    if (c.mux) Put("base.yaml", true, mixed_);
  }
}

// A request sent the moment the port accepts is answered, at every start
// and during every apply. A proxy provider whose server answers after a
// second holds the load up, so each start and each apply (a new provider
// file each time, fetched anew) leaves the tunnel loading for that long
// with its ports already accepting.
class EarlyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"python3", "curl"}) {
      if (!veltrane::testing::HaveProgram(p)) GTEST_SKIP() << p << " is missing";
    }
    ::mkdir(dir_.File("www").c_str(), 0755);
    dir_.Write("www/small.txt", "small\n");
    origin_ = veltrane::testing::FreePort();
    http_ = std::make_unique<Process>(std::vector<std::string>{"python3", "-m", "http.server", Port(origin_), "--bind",
                                                               "127.0.0.1", "--directory", dir_.File("www")});
    slow_ = veltrane::testing::FreePort();
    dir_.Write("slow.py",
               "import http.server, sys, time\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        time.sleep(1)\n"
               "        b = b'proxies:\\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 9}\\n'\n"
               "        self.send_response(200)\n"
               "        self.send_header('Content-Length', str(len(b)))\n"
               "        self.end_headers()\n"
               "        self.wfile.write(b)\n"
               "    def log_message(self, *a):\n"
               "        pass\n"
               "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    slowServer_ = std::make_unique<Process>(std::vector<std::string>{"python3", dir_.File("slow.py"), Port(slow_)});
    ASSERT_TRUE(veltrane::testing::WaitForPort(origin_, std::chrono::seconds(30))) << http_->Errors();
    ASSERT_TRUE(veltrane::testing::WaitForPort(slow_, std::chrono::seconds(30))) << slowServer_->Errors();
    tunnel_ = veltrane::testing::FreePort();
    control_ = veltrane::testing::FreePort();
  }
  void TearDown() override { Stop(); }

  std::string Config(int n) const {
    return "external-controller: 127.0.0.1:" + Port(control_) + "\nlog-level: info\ntunnels:\n  - tcp,127.0.0.1:" +
           Port(tunnel_) + ",127.0.0.1:" + Port(origin_) + ",DIRECT\nproxy-providers:\n  slow:\n    type: http\n" +
           "    url: http://127.0.0.1:" + Port(slow_) + "/p.yaml\n    path: ./slow-" + std::to_string(n) +
           ".yaml\n    interval: 3600\nrules:\n  - MATCH,DIRECT\n";
  }
  // One request through the tunnel port, connecting as soon as it accepts.
  std::string Request() {
    auto r = veltrane::testing::Run({"curl", "-sS", "-m", "20", "--retry", "0", "--connect-timeout", "20",
                                     "http://127.0.0.1:" + Port(tunnel_) + "/small.txt"},
                                    std::chrono::seconds(30));
    return r.out.empty() ? "<" + r.err + ">" : r.out;
  }
  void Stop() {
    if (!engine_) return;
    ::kill(engine_->Pid(), SIGTERM);
    engine_->Wait(std::chrono::seconds(30));
    engine_.reset();
  }

  TempDir dir_;
  uint16_t origin_ = 0, slow_ = 0, tunnel_ = 0, control_ = 0;
  std::unique_ptr<Process> http_, slowServer_, engine_;
};

TEST_F(EarlyRequests, AnsweredAtEveryStartAndDuringEveryApply) {
  constexpr int kStarts = 5, kApplies = 4;
  int n = 0;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    dir_.Write("config.yaml", Config(++n));
    engine_ = std::make_unique<Process>(
        std::vector<std::string>{kEngine, "-d", dir_.Path(), "-f", dir_.File("config.yaml")});
    ASSERT_TRUE(veltrane::testing::WaitForPort(tunnel_, std::chrono::seconds(60))) << engine_->Output();
    EXPECT_EQ(Request(), "small\n") << engine_->Output();
    if (i + 1 < kStarts) Stop();
  }
  ASSERT_TRUE(veltrane::testing::WaitForPort(control_, std::chrono::seconds(60))) << engine_->Output();
  for (int i = 0; i < kApplies; ++i) {
    SCOPED_TRACE("apply " + std::to_string(i));
    dir_.Write("config.yaml", Config(++n));
    std::string code;
    std::thread put([&] {
      code = veltrane::testing::Run({"curl", "-sS", "-m", "60", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                     "-d", "{\"path\":\"" + dir_.File("config.yaml") + "\"}",
                                     "http://127.0.0.1:" + Port(control_) + "/configs?force=true"},
                                    std::chrono::seconds(90))
                 .out;
    });
    // Within the apply's second of loading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Request(), "small\n") << engine_->Output();
    put.join();
    EXPECT_EQ(code, "204");
  }
}

}  // namespace
