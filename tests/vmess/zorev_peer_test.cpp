// The "vmess" outbound over mekya end to end: the engine's TCP tunnel
// through the outbound, its HTTPS requests through nginx as the TLS front
// (with and without http2) to the test-only server in its zorev mode (or
// the engine's own VMess listener), then to a python3 HTTP origin or an
// iperf3 server. nginx's access log shows which protocol each request
// took, when it began and its session.
#include "tests/trojan/peer_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace zorevpeer {
namespace {

using namespace trojanpeer;

const char* kEngine = VELTRANE_ENGINE_BINARY;
const char* kServer = VMESS_TEST_SERVER;
const std::string kUUID = "5b1c7e6e-2f61-4f0a-9d1f-3f2a6b8e9c10";

bool HaveNginx() { return vt::HaveProgram("nginx") || ::access("/usr/sbin/nginx", X_OK) == 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string BulkBody() {
  std::string b(256 << 10, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return b;
}

class VmessZorevPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origins_ = new Origins;
    origins_->dir.Write("bulk.bin", BulkBody());
  }
  static void TearDownTestSuite() {
    delete origins_;
    origins_ = nullptr;
  }
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx-light missing";
  }

  // The server, nginx before it (http2 on or off) and the engine.
  void Start(bool http2) {
    engine_.reset();
    nginx_.reset();
    server_.reset();
    const uint16_t port = vt::FreePort();
    // Responses open 10 s, four at most per session.
    server_ = std::make_unique<vt::Process>(std::vector<std::string>{
        kServer, std::to_string(port), origins_->Cert(), origins_->Key(), kUUID, "0", "plain", "zorev", "10000", "1024",
        "4"});
    if (!vt::WaitForPort(port, 10s)) throw std::runtime_error("vmess server did not start: " + server_->Errors());
    StartFront(port, http2);
    StartEngine(", zorev-opts: {url: \"https://" + kSNI + ":" + std::to_string(front_) +
                "/mekya\", polling-interval-initial: 100, max-write-delay: 5}");
    if (CurlUntil(probe_) != kBody) throw std::runtime_error("nothing passes the engine: " + Diagnostics());
  }

  // nginx as the TLS front of the server on backend.
  void StartFront(uint16_t backend, bool http2) {
    dir_ = std::make_unique<vt::TempDir>();
    const std::string d = dir_->Path();
    ::mkdir(dir_->File("tmp").c_str(), 0755);
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    front_ = vt::FreePort();
    dir_->Write("nginx.conf",
                "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                    "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  log_format p '$server_protocol " +
                    "$request_method $msec $request_time $http_x_session_id';\n  access_log " + d + "/access.log p;\n" +
                    temps + "  server {\n    listen 127.0.0.1:" + std::to_string(front_) + " ssl" +
                    (http2 ? " http2" : "") + ";\n    ssl_certificate " + origins_->Cert() +
                    ";\n    ssl_certificate_key " + origins_->Key() +
                    ";\n    client_max_body_size 0;\n    location / {\n      proxy_pass http://127.0.0.1:" +
                    std::to_string(backend) +
                    ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n      proxy_buffering "
                    "off;\n      proxy_request_buffering off;\n      proxy_read_timeout 60s;\n    }\n  }\n}\n");
    const std::string prog = vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    nginx_ = std::make_unique<vt::Process>(std::vector<std::string>{prog, "-p", d, "-c", dir_->File("nginx.conf")});
    if (!vt::WaitForPort(front_, 20s))
      throw std::runtime_error("nginx did not start: " + nginx_->Errors() + ReadAll(dir_->File("error.log")));
  }

  // The client engine towards the front, zorev the record's text after
  // "network: zorev".
  void StartEngine(const std::string& zorev) {
    const uint16_t mixed = vt::FreePort();
    tcp_ = vt::FreePort();
    probe_ = vt::FreePort();
    cfg_ = "log-level: warning\nmixed-port: " + std::to_string(mixed) +
           "\nproxies:\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(front_) +
           ", tls: true, servername: " + kSNI + ", skip-cert-verify: true, uuid: " + kUUID +
           ", alterId: 0, cipher: auto, network: zorev" + zorev + "}\ntunnels:\n" +
           "  - tcp,127.0.0.1:" + std::to_string(tcp_) + ",127.0.0.1:" + std::to_string(target_) +
           ",vm\n  - tcp,127.0.0.1:" + std::to_string(probe_) + ",127.0.0.1:" + std::to_string(origins_->http) +
           ",vm\nrules:\n  - MATCH,vm\n";
    home_ = std::make_unique<vt::TempDir>();
    home_->Write("config.yaml", cfg_);
    engine_ = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home_->Path(), "-f", home_->File("config.yaml")});
    // Readiness on the origin's tunnel, never on the target's.
    if (!vt::WaitForPort(probe_, 20s)) throw std::runtime_error("engine did not start: " + engine_->Errors());
  }

  std::string Bulk() {
    const std::string out = home_->File("got.bin");
    auto r = vt::Run({"curl", "-sS", "--max-time", "60", "-o", out,
                      "http://127.0.0.1:" + std::to_string(tcp_) + "/bulk.bin"},
                     90s);
    curl_ = r.out + r.err;
    return ReadAll(out);
  }

  // nginx's log, a request a line: when it began (its end less its
  // duration) and its session.
  struct Logged {
    double start = 0;
    std::string session;
  };
  std::vector<Logged> Requests() const {
    std::vector<Logged> r;
    std::istringstream in(ReadAll(dir_->File("access.log")));
    std::string line, proto, method;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      double end = 0, took = 0;
      Logged l;
      f >> proto >> method >> end >> took >> l.session;
      l.start = end - took;
      r.push_back(std::move(l));
    }
    return r;
  }

  // The protocols of the requests nginx saw.
  std::set<std::string> Protocols() const {
    std::set<std::string> p;
    std::istringstream in(ReadAll(dir_->File("access.log")));
    std::string line;
    while (std::getline(in, line)) p.insert(line.substr(0, line.find(' ')));
    return p;
  }

  std::string Diagnostics() const {
    return "config: " + cfg_ + "\ncurl: " + curl_ + "\nengine: " + engine_->Output() + engine_->Errors() +
           "\nserver: " + server_->Output() + server_->Errors() + "\nnginx: " + ReadAll(dir_->File("error.log"));
  }

  static Origins* origins_;
  uint16_t target_ = 0, front_ = 0, tcp_ = 0, probe_ = 0;
  std::unique_ptr<vt::Process> server_, nginx_, engine_;
  std::unique_ptr<vt::TempDir> dir_, home_, serverHome_;
  std::string curl_, cfg_;
};
Origins* VmessZorevPeer::origins_ = nullptr;

// curl and a checksummed bulk body, with http2 at the front and without:
// without it every request goes over HTTP/1.1 (the first after its HTTP/2
// dial parked the connection), with it over HTTP/2.
TEST_F(VmessZorevPeer, CurlThroughNginxWithAndWithoutHTTP2) {
  target_ = origins_->http;
  const std::string bulk = BulkBody();
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "http2" : "http/1.1");
    Start(http2);
    EXPECT_EQ(Curl(tcp_), kBody) << Diagnostics();
    EXPECT_TRUE(Bulk() == bulk) << Diagnostics();
    // nginx logs a request when it ends: over HTTP/2 the session's requests
    // may all be open still (a response stays open 10 s).
    for (int i = 0; i < 150 && Protocols().empty(); i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Protocols(), std::set<std::string>{http2 ? "HTTP/2.0" : "HTTP/1.1"}) << ReadAll(dir_->File("access.log"));
    EXPECT_NE(server_->Errors().find("zorev conversation"), std::string::npos) << Diagnostics();
  }
}

// The engine's resident memory in KiB.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A connection to 127.0.0.1:port, closed with it; fd -1 if refused.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};
int Connect(uint16_t port) { return vt::ConnectLoopback(port, std::chrono::seconds(20)); }

// Both ends at their defaults: a record with network zorev and no
// zorev-opts, and an engine's VMess listener whose zorev-config only
// enables it. Left at their zeros the client polled without pause and
// its memory ran away, and nothing passed. A conversation left idle polls
// about every 200 ms and the client engine's memory holds still
// meanwhile; then bodies pass.
TEST_F(VmessZorevPeer, RecordsAtTheirDefaults) {
  target_ = origins_->http;
  const uint16_t port = vt::FreePort(), mixed = vt::FreePort();
  serverHome_ = std::make_unique<vt::TempDir>();
  serverHome_->Write("config.yaml", "log-level: info\nmixed-port: " + std::to_string(mixed) +
                                        "\nlisteners:\n  - {name: in, type: vmess, listen: 127.0.0.1, port: " +
                                        std::to_string(port) + ", users: [{username: vm, uuid: " + kUUID +
                                        ", alterId: 0}], zorev-config: {enable: true}}\nrules:\n  - MATCH,DIRECT\n");
  server_ = std::make_unique<vt::Process>(
      std::vector<std::string>{kEngine, "-d", serverHome_->Path(), "-f", serverHome_->File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed, 20s) && vt::WaitForPort(port, 20s)) << server_->Output() << server_->Errors();
  StartFront(port, true);
  StartEngine("");

  // A conversation held open, its request half sent: the origin waits for
  // the rest. Its session is the one begun after the readiness probe's
  // (that conversation, closed at once, sends its close every mKCP tick
  // for a while).
  std::this_thread::sleep_for(500ms);
  const double opened = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Socket conn{Connect(probe_)};
  const int fd = conn.fd;
  ASSERT_GE(fd, 0);
  const std::string head = "GET /hello.txt HTTP/1.1\r\nHost: origin\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  std::this_thread::sleep_for(1s);
  const size_t from = Requests().size();
  const long rssBefore = RssKiB(engine_->Pid());
  std::this_thread::sleep_for(3s);
  const long rssAfter = RssKiB(engine_->Pid());
  const auto log = Requests();
  std::map<std::string, double> began;
  for (const auto& r : log) {
    auto [it, fresh] = began.emplace(r.session, r.start);
    if (!fresh) it->second = std::min(it->second, r.start);
  }
  // Its requests logged in those 3 s: 15 polls at 200 ms, with the
  // conversation's own pings and acknowledgements on top.
  int requests = 0;
  for (size_t i = from; i < log.size(); i++)
    if (began[log[i].session] > opened - 0.1) requests++;
  EXPECT_GE(requests, 5) << ReadAll(dir_->File("access.log"));
  EXPECT_LE(requests, 30) << ReadAll(dir_->File("access.log"));
  ASSERT_LT(rssAfter - rssBefore, 32 << 10) << rssBefore << " KiB, then " << rssAfter << " KiB";
  // A spinning engine stops here, before the bodies wait on it.
  ASSERT_FALSE(HasFailure());

  // The idle conversation carries the rest.
  ASSERT_EQ(::write(fd, "\r\n", 2), 2);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  EXPECT_NE(got.find(kBody), std::string::npos) << got << Diagnostics();
  EXPECT_TRUE(Bulk() == BulkBody()) << Diagnostics();
}

TEST_F(VmessZorevPeer, Iperf3) {
  Need("iperf3", "iperf3");
  target_ = vt::FreePort();
  vt::Process iperf({"iperf3", "-s", "-p", std::to_string(target_), "-B", "127.0.0.1"});
  ASSERT_TRUE(vt::WaitForPort(target_, 10s));
  Start(true);
  auto r = vt::Run({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(tcp_), "-t", "2", "-l", "16K", "-b", "2M"}, 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err << Diagnostics() << "\niperf3 server: " << iperf.Output() << iperf.Errors();
  EXPECT_NE(r.out.find("receiver"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorevpeer
