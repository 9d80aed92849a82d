// The control API of the real engine binary, driven by real clients: curl
// over TCP, TLS (HTTP/1.1 and HTTP/2), the Unix socket and the named-pipe
// socket; python3-websockets for the WebSocket streams; kdig for DNS over
// HTTPS; dnsmasq as the engine's name server; small origin servers.
#include "core/adapter/inbound/pipe.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using veltrane::testing::Process;
using veltrane::testing::RunResult;
using veltrane::testing::TempDir;
namespace inbound = veltrane::adapter::inbound;

const std::string kEngine = VELTRANE_ENGINE_BINARY;
const std::string kScripts = VELTRANE_API_SCRIPTS;

// Debian's interpreter, where python3-websockets is installed.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

struct Answer {
  int status = 0;
  std::string body;
  std::string err;
};

// curl with the arguments; the status comes from -w.
Answer Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-m", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = veltrane::testing::Run(argv, std::chrono::seconds(30));
  Answer a;
  a.err = r.err;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(r.out.c_str() + nl + 1);
  a.body = r.out.substr(0, nl);
  return a;
}

std::string PipeSocket(const std::string& name) {
  auto dir = inbound::PipeRuntimeDir(inbound::CurrentPipePathEnv());
  if (!dir) return {};
  auto path = inbound::PipeSocketPath(name, *dir);
  return path ? *path : std::string();
}

class Engine {
 public:
  Engine(const TempDir& dir, const std::string& yaml, std::vector<std::string> extra = {}) {
    dir.Write("config.yaml", yaml);
    args_ = {kEngine, "-d", dir.Path(), "-f", dir.File("config.yaml")};
    args_.insert(args_.end(), extra.begin(), extra.end());
    Start();
  }
  void Start() { proc_ = std::make_unique<Process>(args_); }
  void Stop() {
    ::kill(proc_->Pid(), SIGTERM);
    proc_->Wait(std::chrono::seconds(20));
  }
  pid_t Pid() const { return proc_->Pid(); }
  std::string Log() const { return proc_->Output() + proc_->Errors(); }
  bool Logged(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  bool Running() { return proc_->Running(); }

 private:
  std::vector<std::string> args_;
  std::unique_ptr<Process> proc_;
};

std::string Port(uint16_t p) { return std::to_string(p); }

TEST(ApiListeners, GreetingOverEveryKindAndTheSecretGuardsThemAll) {
  TempDir dir;
  const uint16_t tcp = veltrane::testing::FreePort();
  const uint16_t tls = veltrane::testing::FreePort();
  const std::string pipe = "\\\\.\\pipe\\Veltrane\\api-test-" + std::to_string(::getpid());
  const std::string pipeSock = PipeSocket(pipe);
  ASSERT_FALSE(pipeSock.empty());
  for (const std::string secret : {"", "T0PSECRET"}) {
    std::vector<std::string> extra = {"-ext-ctl", "127.0.0.1:" + Port(tcp), "-ext-ctl-tls", "127.0.0.1:" + Port(tls),
                                      "-ext-ctl-unix", "ctl.sock", "-ext-ctl-pipe", pipe};
    if (!secret.empty()) extra.insert(extra.end(), {"-secret", secret});
    Engine e(dir, "mixed-port: 0\n", extra);
    ASSERT_TRUE(e.Logged("RESTful API pipe listening at: ")) << e.Log();
    ASSERT_TRUE(veltrane::testing::WaitForPort(tls));
    const std::vector<std::vector<std::string>> ways = {
        {"http://127.0.0.1:" + Port(tcp)},
        {"-k", "--http1.1", "https://127.0.0.1:" + Port(tls)},
        {"-k", "--http2", "https://127.0.0.1:" + Port(tls)},
        {"--unix-socket", dir.File("ctl.sock"), "http://localhost"},
        {"--unix-socket", pipeSock, "http://localhost"},
    };
    for (const auto& way : ways) {
      std::vector<std::string> base = way;
      const std::string url = base.back();
      base.pop_back();
      auto with = [&](std::vector<std::string> more, const std::string& path) {
        std::vector<std::string> a = base;
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(url + path);
        return Curl(a);
      };
      if (secret.empty()) {
        Answer hello = with({}, "/");
        EXPECT_EQ(hello.status, 200) << url << hello.err;
        EXPECT_EQ(hello.body, "{\"hello\":\"kelvan\"}\n") << url;
        EXPECT_EQ(with({}, "/version").body, "{\"meta\":true,\"version\":\"v1.1.4\"}\n") << url;
      } else {
        for (const std::string bad : {"", "Authorization: Bearer wrong", "Authorization: bearer T0PSECRET"}) {
          Answer no = bad.empty() ? with({}, "/version") : with({"-H", bad}, "/version");
          EXPECT_EQ(no.status, 401) << url << " " << bad;
          EXPECT_EQ(no.body, "{\"message\":\"Unauthorized\"}\n") << url;
        }
        Answer yes = with({"-H", "Authorization: Bearer T0PSECRET"}, "/version");
        EXPECT_EQ(yes.body, "{\"meta\":true,\"version\":\"v1.1.4\"}\n") << url;
      }
    }
    RunResult h2 = veltrane::testing::Run({"curl", "-sS", "-k", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                                           "https://127.0.0.1:" + Port(tls) + "/"});
    EXPECT_EQ(h2.out, "2") << h2.err;
    e.Stop();
    EXPECT_EQ(e.Log().find("T0PSECRET"), std::string::npos);
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every hang-up re-applies the configuration: the controller answers after
// each one, takes a new secret on the socket it keeps, and a changed
// address is bound only after the old socket is closed.
TEST(ApiListeners, ControllerAnswersAfterEveryHangUp) {
  TempDir dir;
  const uint16_t tcp = veltrane::testing::FreePort();
  const std::string url = "http://127.0.0.1:" + Port(tcp) + "/";
  const std::string listening = "RESTful API listening at: 127.0.0.1:" + Port(tcp);
  Engine e(dir, "mixed-port: 0\nexternal-controller: 127.0.0.1:" + Port(tcp) + "\n");
  ASSERT_TRUE(e.Logged(listening)) << e.Log();
  auto hangUp = [&](size_t times) {
    ASSERT_EQ(::kill(e.Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return Count(e.Log(), listening) >= times; })) << e.Log();
  };
  for (size_t i = 2; i <= 3; ++i) {
    hangUp(i);
    Answer hello = Curl({url});
    EXPECT_EQ(hello.status, 200) << "after hang-up " << i - 1 << ": " << hello.err << e.Log();
    EXPECT_EQ(hello.body, "{\"hello\":\"kelvan\"}\n");
  }

  dir.Write("config.yaml", "mixed-port: 0\nexternal-controller: 127.0.0.1:" + Port(tcp) + "\nsecret: S3\n");
  hangUp(4);
  EXPECT_EQ(Curl({url}).status, 401);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer S3", url}).status, 200);

  dir.Write("config.yaml", "mixed-port: 0\nexternal-controller: localhost:" + Port(tcp) + "\nsecret: S3\n");
  hangUp(5);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer S3", url}).status, 200) << e.Log();
  EXPECT_EQ(e.Log().find("Address already in use"), std::string::npos) << e.Log();
  e.Stop();
}

TEST(ApiListeners, OpenControllerWithoutSecretIsWarnedAbout) {
  TempDir dir;
  const uint16_t tcp = veltrane::testing::FreePort();
  Engine e(dir, "external-controller: 0.0.0.0:" + Port(tcp) + "\n");
  EXPECT_TRUE(e.Logged("has no secret")) << e.Log();
  EXPECT_EQ(Curl({"http://127.0.0.1:" + Port(tcp) + "/"}).status, 200);
}

// One engine with a mixed port, a select group and rules, and its
// controller address.
struct Proxying {
  TempDir dir;
  uint16_t api = veltrane::testing::FreePort();
  uint16_t mixed = veltrane::testing::FreePort();
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + Port(api) + path; }
  std::string Config(uint16_t holdPort, const std::string& more = "") const {
    return "mixed-port: " + Port(mixed) + "\nexternal-controller: 127.0.0.1:" + Port(api) +
           "\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
           "rules:\n  - DST-PORT," +
           Port(holdPort) + ",G\n  - DOMAIN,blocked.example,REJECT\n  - MATCH,DIRECT\n" + more;
  }
};

TEST(ApiRoutes, ConfigsReadPatchAndReload) {
  Proxying p;
  Engine e(p.dir, p.Config(1));
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
  Answer got = Curl({p.Url("/configs")});
  EXPECT_NE(got.body.find("\"mixed-port\":" + Port(p.mixed)), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\"mode\":\"rule\""), std::string::npos);

  EXPECT_EQ(Curl({"-X", "PATCH", "-d", R"({"mode":"Global"})", p.Url("/configs")}).status, 204);
  EXPECT_NE(Curl({p.Url("/configs")}).body.find("\"mode\":\"global\""), std::string::npos);
  Answer bad = Curl({"-X", "PATCH", "-d", R"({"mode":"sideways","allow-lan":true})", p.Url("/configs")});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  got = Curl({p.Url("/configs")});
  EXPECT_NE(got.body.find("\"mode\":\"global\""), std::string::npos);
  EXPECT_NE(got.body.find("\"allow-lan\":false"), std::string::npos);

  // A new mixed port opens, the old one closes.
  const uint16_t moved = veltrane::testing::FreePort();
  EXPECT_EQ(Curl({"-X", "PATCH", "-d", "{\"mixed-port\":" + Port(moved) + "}", p.Url("/configs")}).status, 204);
  EXPECT_TRUE(veltrane::testing::WaitForPort(moved));
  EXPECT_NE(Curl({p.Url("/configs")}).body.find("\"mixed-port\":" + Port(moved)), std::string::npos);

  // A reload from a file in the home directory replaces the rules.
  p.dir.Write("next.yaml", p.Config(1) + "mode: direct\n");
  Answer rel = Curl({"-X", "PUT", "-d", R"({"path":"next.yaml"})", p.Url("/configs")});
  EXPECT_EQ(rel.body, "{\"message\":\"path is not a absolute path\"}\n");
  Answer put = Curl({"-X", "PUT", "-d", "{\"path\":\"" + p.dir.File("next.yaml") + "\"}", p.Url("/configs")});
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_NE(Curl({p.Url("/configs")}).body.find("\"mode\":\"direct\""), std::string::npos);
  // The controller itself is not re-created by a reload.
  EXPECT_EQ(Curl({p.Url("/version")}).status, 200);
}

TEST(ApiRoutes, SelectionSurvivesARestartOfTheEngine) {
  Proxying p;
  {
    Engine e(p.dir, p.Config(1));
    ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
    EXPECT_EQ(Curl({"-X", "PUT", "-d", R"({"name":"REJECT"})", p.Url("/proxies/G")}).status, 204);
    Answer notSel = Curl({"-X", "PUT", "-d", R"({"name":"REJECT"})", p.Url("/proxies/DIRECT")});
    EXPECT_EQ(notSel.body, "{\"message\":\"Must be a Selector\"}\n");
    e.Stop();
  }
  Engine again(p.dir, p.Config(1));
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << again.Log();
  // Listeners open before the stored choices are put back, so under load
  // the first answer can still show the default.
  EXPECT_TRUE(WaitFor([&] { return Curl({p.Url("/proxies/G")}).body.find("\"now\":\"REJECT\"") != std::string::npos; },
                      std::chrono::seconds(10)))
      << Curl({p.Url("/proxies/G")}).body;
}

TEST(ApiRoutes, DelayTestsAgainstALocalServer) {
  Proxying p;
  const uint16_t origin = veltrane::testing::FreePort();
  Process server({Python(), kScripts + "/origin.py", Port(origin), "nocontent"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(origin));
  Engine e(p.dir, p.Config(1));
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
  const std::string url = "url=http://127.0.0.1:" + Port(origin) + "/&timeout=5000";
  Answer one = Curl({p.Url("/proxies/DIRECT/delay?" + url)});
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body.rfind("{\"delay\":", 0), 0u) << one.body;
  EXPECT_EQ(Curl({p.Url("/proxies/REJECT/delay?" + url)}).status, 503);
  Answer group = Curl({p.Url("/group/G/delay?" + url)});
  EXPECT_EQ(group.status, 200) << group.body;
  EXPECT_EQ(group.body.rfind("{\"DIRECT\":", 0), 0u) << group.body;
  EXPECT_EQ(group.body.find("REJECT"), std::string::npos);
}

TEST(ApiRoutes, LiveConnectionsListedAndClosed) {
  Proxying p;
  const uint16_t origin = veltrane::testing::FreePort();
  Process server({Python(), kScripts + "/origin.py", Port(origin), "hold"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(origin));
  Engine e(p.dir, p.Config(origin));
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
  EXPECT_EQ(Curl({p.Url("/connections")}).body,
            "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n");

  // The ports open before the tunnel runs: a request that meets the closed
  // tunnel ends at once, so it is sent again until one is carried.
  auto held = [&] {
    return std::make_unique<Process>(std::vector<std::string>{
        "curl", "-sS", "-m", "60", "-o", "/dev/null", "-x", "http://127.0.0.1:" + Port(p.mixed),
        "http://127.0.0.1:" + Port(origin) + "/held"});
  };
  auto client = held();
  std::string id;
  ASSERT_TRUE(WaitFor([&] {
    if (!client->Running()) client = held();
    std::string body = Curl({p.Url("/connections")}).body;
    auto at = body.find("\"id\":\"");
    if (at == std::string::npos) return false;
    id = body.substr(at + 6, 36);
    return body.find("\"destinationPort\":\"" + Port(origin) + "\"") != std::string::npos &&
           body.find("\"chains\":[\"DIRECT\",\"G\"]") != std::string::npos &&
           body.find("\"rule\":\"DstPort\"") != std::string::npos;
  })) << Curl({p.Url("/connections")}).body;
  EXPECT_EQ(Curl({"-X", "DELETE", p.Url("/connections/" + id)}).status, 204);
  EXPECT_TRUE(client->Wait(std::chrono::seconds(20)).has_value());
  EXPECT_TRUE(WaitFor([&] { return Curl({p.Url("/connections")}).body.find("\"connections\":null") != std::string::npos; }));

  // The rule that carried it counted a hit; switched off, it no longer matches.
  Answer rules = Curl({p.Url("/rules")});
  EXPECT_NE(rules.body.find("\"index\":0,\"type\":\"DstPort\",\"payload\":\"" + Port(origin) +
                            "\",\"proxy\":\"G\",\"size\":-1,\"extra\":{\"disabled\":false,\"hitCount\":1"),
            std::string::npos)
      << rules.body;
  EXPECT_EQ(Curl({"-X", "PATCH", "-d", R"({"0":true,"99999":true})", p.Url("/rules/disable")}).status, 204);
  Process second({"curl", "-sS", "-m", "60", "-o", "/dev/null", "-x", "http://127.0.0.1:" + Port(p.mixed),
                  "http://127.0.0.1:" + Port(origin) + "/held"});
  ASSERT_TRUE(WaitFor([&] { return Curl({p.Url("/connections")}).body.find("\"rule\":\"Match\"") != std::string::npos; }));
  EXPECT_EQ(Curl({"-X", "DELETE", p.Url("/connections")}).status, 204);
  EXPECT_TRUE(second.Wait(std::chrono::seconds(20)).has_value());
  EXPECT_EQ(Curl({"-X", "PATCH", "-d", R"({"a":true})", p.Url("/rules/disable")}).status, 400);
}

TEST(ApiRoutes, DnsQueryThroughDnsmasqAndDnsOverHttps) {
  if (!veltrane::testing::HaveProgram("dnsmasq")) FAIL() << "dnsmasq is missing: install dnsmasq-base";
  if (!veltrane::testing::HaveProgram("kdig")) FAIL() << "kdig is missing: install knot-dnsutils";
  TempDir dir;
  const uint16_t dnsPort = veltrane::testing::FreePort();
  Process dnsmasq({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                   "--bind-interfaces", "--port=" + Port(dnsPort), "--address=/api-test.example/192.0.2.55",
                   "--pid-file=" + dir.File("dnsmasq.pid")});
  const uint16_t api = veltrane::testing::FreePort();
  const uint16_t tls = veltrane::testing::FreePort();
  const std::string ns = "127.0.0.1:" + Port(dnsPort);
  // The TLS listener's certificate, from files in the home directory.
  RunResult cert = veltrane::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.File("key.pem"), "-out",
                                           dir.File("cert.pem"), "-days", "2", "-subj", "/CN=localhost", "-addext",
                                           "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(cert.status, 0) << cert.err;
  Engine e(dir,
           "external-controller: 127.0.0.1:" + Port(api) + "\nexternal-controller-tls: 127.0.0.1:" + Port(tls) +
               "\nexternal-doh-server: /dns-query\ndns:\n  enable: true\n  ipv6: false\n  default-nameserver: [" + ns +
               "]\n  nameserver: [" + ns +
               "]\ntls:\n  certificate: cert.pem\n  private-key: key.pem\n  client-auth-type: \"\"\n"
               "  client-auth-cert: \"\"\n  ech-key: \"\"\n  custom-certifactes: []\n");
  ASSERT_TRUE(veltrane::testing::WaitForPort(tls)) << e.Log();
  const std::string base = "http://127.0.0.1:" + Port(api);
  Answer a;
  ASSERT_TRUE(WaitFor([&] {
    a = Curl({base + "/dns/query?name=api-test.example"});
    return a.status == 200;
  })) << a.body;
  EXPECT_NE(a.body.find("\"Answer\":[{\"TTL\":"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"data\":\"192.0.2.55\",\"name\":\"api-test.example.\",\"type\":1}"), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("\"Question\":[{\"Name\":\"api-test.example.\",\"Qtype\":1,\"Qclass\":1}]"), std::string::npos);
  EXPECT_EQ(Curl({base + "/dns/query?name=api-test.example&type=aaaa"}).body, "{\"message\":\"invalid query type\"}\n");
  EXPECT_EQ(Curl({"-X", "POST", base + "/cache/dns/flush"}).status, 204);

  // kdig over HTTPS on the TLS controller (the mount needs no secret).
  RunResult doh = veltrane::testing::Run({"kdig", "@127.0.0.1", "-p", Port(tls), "+https=/dns-query", "+timeout=5",
                                          "+retry=0", "api-test.example", "A"});
  EXPECT_NE(doh.out.find("192.0.2.55"), std::string::npos) << doh.out << doh.err;
  EXPECT_NE(doh.out.find("NOERROR"), std::string::npos) << doh.out;
  Answer h2 = Curl({"--cacert", dir.File("cert.pem"), "--http2", "https://127.0.0.1:" + Port(tls) + "/version"});
  EXPECT_EQ(h2.body, "{\"meta\":true,\"version\":\"v1.1.4\"}\n") << h2.err;
  Answer put = Curl({"-k", "-X", "PUT", "https://127.0.0.1:" + Port(tls) + "/dns-query"});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed");
}

TEST(ApiRoutes, StorageRoundTripAndLimits) {
  Proxying p;
  Engine e(p.dir, p.Config(1));
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", R"({"a":1})", p.Url("/storage/dash")}).status, 204);
  EXPECT_EQ(Curl({p.Url("/storage/dash")}).body, R"({"a":1})");
  EXPECT_EQ(Curl({p.Url("/storage/none")}).body, "null");
  p.dir.Write("big.json", "\"" + std::string(1048575, 'x') + "\"");
  Answer big = Curl({"-X", "PUT", "--data-binary", "@" + p.dir.File("big.json"), p.Url("/storage/big")});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  p.dir.Write("huge.json", std::string(64 << 20, ' '));
  Answer huge = Curl({"-X", "PUT", "--data-binary", "@" + p.dir.File("huge.json"), p.Url("/storage/huge")});
  EXPECT_EQ(huge.status, 413) << huge.err;
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "1", p.Url("/storage/" + std::string(65, 'k'))}).status, 204);
  EXPECT_EQ(Curl({p.Url("/storage/" + std::string(65, 'k'))}).body, "null");
  EXPECT_TRUE(e.Logged("[CacheFile] skip storage for key " + std::string(65, 'k') + ": key exceeds 64 bytes"));
}

// A plain stream read with curl -N for a while: its lines.
std::vector<std::string> StreamLines(const std::string& url, std::chrono::milliseconds duration,
                                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-sN", "-m", std::to_string(duration.count() / 1000.0)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  RunResult r = veltrane::testing::Run(argv, duration + std::chrono::seconds(10));
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ApiStreams, PlainLinesAndWebSocketMessages) {
  Proxying p;
  const std::string pipe = "\\\\.\\pipe\\Veltrane\\api-stream-" + std::to_string(::getpid());
  const uint16_t tls = veltrane::testing::FreePort();
  Engine e(p.dir, p.Config(1), {"-ext-ctl-pipe", pipe, "-ext-ctl-tls", "127.0.0.1:" + Port(tls), "-secret", "K"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer K"};

  // One traffic line a second: over TCP, the pipe's socket and HTTP/2,
  // all at once.
  std::vector<std::string> viaPipe = auth;
  viaPipe.insert(viaPipe.end(), {"--unix-socket", PipeSocket(pipe)});
  std::vector<std::string> viaH2 = auth;
  viaH2.insert(viaH2.end(), {"-k", "--http2"});
  std::vector<std::string> lines, piped, h2;
  std::thread a([&] { lines = StreamLines(p.Url("/traffic"), std::chrono::milliseconds(2800), auth); });
  std::thread b([&] { piped = StreamLines("http://localhost/traffic", std::chrono::milliseconds(2800), viaPipe); });
  std::thread c([&] { h2 = StreamLines("https://127.0.0.1:" + Port(tls) + "/traffic", std::chrono::milliseconds(2800), viaH2); });
  a.join();
  b.join();
  c.join();
  for (const auto* got : {&lines, &piped, &h2}) {
    ASSERT_GE(got->size(), 2u);
    EXPECT_LE(got->size(), 3u);
    EXPECT_EQ(got->front().rfind("{\"up\":", 0), 0u) << got->front();
  }

  // The same streams as WebSocket messages; the token stands in for the header.
  const std::string ws = "ws://127.0.0.1:" + Port(p.api);
  Process traffic({Python(), kScripts + "/ws_client.py", ws + "/traffic?token=K", "2"});
  Process memory({Python(), kScripts + "/ws_client.py", ws + "/memory", "1", "Bearer K"});
  Process conns({Python(), kScripts + "/ws_client.py", ws + "/connections?token=K&interval=200", "3"});
  Process wrong({Python(), kScripts + "/ws_client.py", ws + "/traffic?token=no", "1"});
  EXPECT_EQ(traffic.Wait(), std::optional<int>(0)) << traffic.Errors();
  EXPECT_EQ(traffic.Output().rfind("{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n", 0), 0u) << traffic.Output();
  EXPECT_EQ(memory.Wait(), std::optional<int>(0)) << memory.Errors();
  EXPECT_EQ(memory.Output(), "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_EQ(conns.Wait(), std::optional<int>(0)) << conns.Errors();
  const std::string snapshots = conns.Output();
  EXPECT_EQ(std::count(snapshots.begin(), snapshots.end(), '\n'), 3) << snapshots;
  EXPECT_EQ(wrong.Wait(), std::optional<int>(2));
  EXPECT_NE(wrong.Output().find("status 401"), std::string::npos) << wrong.Output() << wrong.Errors();

  // Log records reach a WebSocket client as they happen.
  Process logs({Python(), kScripts + "/ws_client.py", ws + "/logs?token=K&level=debug", "1"});
  std::optional<int> done;
  ASSERT_TRUE(WaitFor([&] {
    // A storage key over 64 bytes makes the cache file log a warning.
    Curl({"-H", "Authorization: Bearer K", "-X", "PUT", "--data-binary", "1", p.Url("/storage/" + std::string(70, 'w'))});
    done = logs.Wait(std::chrono::milliseconds(100));
    return done.has_value();
  }));
  EXPECT_EQ(*done, 0) << logs.Errors();
  EXPECT_EQ(logs.Output().rfind("{\"type\":\"warning\",\"payload\":\"[CacheFile] skip storage for key www", 0), 0u)
      << logs.Output();
}

TEST(ApiStreams, ClientThatStopsReadingLogsNeverBlocksTheEngine) {
  Proxying p;
  Engine e(p.dir, p.Config(1));
  ASSERT_TRUE(veltrane::testing::WaitForPort(p.mixed)) << e.Log();
  // A /logs client that sends its request and never reads again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p.api);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /logs?level=debug HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  // A storage key over 64 bytes is logged whole: megabytes of records, far
  // more than the stalled client's socket holds.
  const std::string longKey(16 * 1024, 'k');
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "60", "-o", "/dev/null", "-X", "PUT", "--data-binary", "1"};
    for (int i = 0; i < 50; ++i) argv.push_back(p.Url("/storage/" + longKey + std::to_string(i)));
    RunResult r = veltrane::testing::Run(argv, std::chrono::seconds(90));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Still serving the control API and traffic, and logging.
  Answer version = Curl({p.Url("/version")});
  EXPECT_EQ(version.status, 200);
  EXPECT_TRUE(e.Running());
  Process fresh({"curl", "-sN", "-m", "20", p.Url("/logs?level=warning")});
  EXPECT_TRUE(WaitFor([&] {
    Curl({"-X", "PUT", "--data-binary", "1", p.Url("/storage/" + std::string(70, 'z'))});
    return fresh.Output().find("zzzzzzzzzz") != std::string::npos;
  }));
  ::close(fd);
}

TEST(ApiRestart, RestartReplacesTheProcessAndKeepsSecretsOut) {
  TempDir dir;
  const uint16_t api = veltrane::testing::FreePort();
  Engine e(dir, "mixed-port: 0\n", {"-ext-ctl", "127.0.0.1:" + Port(api), "-secret", "RESTART-SECRET"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(api)) << e.Log();
  const std::string url = "http://127.0.0.1:" + Port(api);
  Answer ok = Curl({"-X", "POST", "-H", "Authorization: Bearer RESTART-SECRET", url + "/restart"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(e.Logged("restarting: ")) << e.Log();
  // The same process comes back with the same arguments and serves again.
  ASSERT_TRUE(WaitFor([&] {
    return Curl({"-H", "Authorization: Bearer RESTART-SECRET", url + "/version"}).status == 200 &&
           e.Log().find("RESTful API listening at", e.Log().find("restarting: ")) != std::string::npos;
  })) << e.Log();
  EXPECT_TRUE(e.Running());
  const std::string log = e.Log();
  EXPECT_NE(log.find("\\\"-secret\\\" \\\"[redacted]\\\""), std::string::npos) << log;
  EXPECT_EQ(log.find("RESTART-SECRET"), std::string::npos) << log;
  e.Stop();
}

}  // namespace
