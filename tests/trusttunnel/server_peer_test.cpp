// Our TrustTunnel server against independent clients: curl through it as
// an HTTPS proxy (HTTP/1.1 CONNECT) to nginx, a python3-h2 client (ALPN
// and prior knowledge) for the answers and the "_udp2" framing; and the
// engine's trusttunnel outbound against it, curl through its mixed port
// and iperf3 through its tunnels, TCP and UDP over HTTP/2 and HTTP/3.
#include "core/testing/process.h"
#include "core/transport/trusttunnel/test_service.h"
#include "tests/support/iperf.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace tt = veltrane::transport::trusttunnel;
namespace asio = boost::asio;
using veltrane::Context;
using veltrane::Error;

const std::string kBody = "hello from the origin\n";

// Relays like RelayHandler and keeps the TCP destinations it was handed.
class RecordingRelay : public tt::testutil::RelayHandler {
 public:
  asio::awaitable<Error> NewConnection(Context::Ptr ctx, veltrane::net::ConnPtr c, tt::InboundInfo m) override {
    {
      std::lock_guard lk(mu);
      destinations.push_back(m.Destination.String() + " as " + m.User);
    }
    co_return co_await RelayHandler::NewConnection(std::move(ctx), std::move(c), std::move(m));
  }
  std::vector<std::string> Destinations() {
    std::lock_guard lk(mu);
    return destinations;
  }

 private:
  std::mutex mu;
  std::vector<std::string> destinations;
};

// The service (TCP and, for HTTP/3, UDP on the same port number; TLS offering "h2" and "http/1.1", as a listener
// configures it), on a worker thread of its own for the whole test
// binary, and nginx as the origin.
class TrustTunnelServerPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handler_ = std::make_shared<RecordingRelay>();
    service_ = std::make_unique<tt::testutil::TestService>(io_.get_executor(), handler_,
                                                           std::map<std::string, std::string>{{"user", "p:ss"}}, true, 0,
                                                           std::vector<std::string>{"h2", "http/1.1"});
    worker_ = std::thread([] { io_.run(); });
    if (vt::HaveProgram("nginx")) {
      dir_ = std::make_unique<vt::TempDir>();
      origin_ = vt::FreePort();
      std::ofstream(dir_->File("nginx.conf"))
          << "daemon off; pid " << dir_->File("nginx.pid") << "; error_log " << dir_->File("nginx.err")
          << "; events {} http { access_log off; server { listen 127.0.0.1:" << origin_
          << "; location / { default_type text/plain; return 200 \"hello from the origin\\n\"; } } }\n";
      nginx_ = std::make_unique<vt::Process>(std::vector<std::string>{"nginx", "-c", dir_->File("nginx.conf"), "-p",
                                                                      dir_->Path()});
      if (!vt::WaitForPort(origin_)) nginx_.reset();
    }
  }
  static void TearDownTestSuite() {
    auto closed = asio::co_spawn(io_, service_->service->Close(), asio::use_future);
    closed.get();
    work_.reset();
    io_.stop();
    worker_.join();
    service_.reset();
    nginx_.reset();
    dir_.reset();
  }
  void SetUp() override { ASSERT_FALSE(service_->startErr) << service_->startErr.Message(); }

  static inline asio::io_context io_;
  static inline std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  static inline std::thread worker_;
  static inline std::shared_ptr<RecordingRelay> handler_;
  static inline std::unique_ptr<tt::testutil::TestService> service_;
  static inline std::unique_ptr<vt::TempDir> dir_;
  static inline std::unique_ptr<vt::Process> nginx_;
  static inline uint16_t origin_ = 0;
};

TEST_F(TrustTunnelServerPeer, CurlThroughOurServerAsHttpsProxy) {
  if (!vt::HaveProgram("curl") || !nginx_) GTEST_SKIP() << "curl or nginx not available";
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_) + "/";
  auto proxy = [&](const std::string& cred) {
    return vt::Run({"curl", "-sS", "--max-time", "10", "-p", "--proxy-insecure", "--proxy",
                    "https://" + cred + "@127.0.0.1:" + std::to_string(service_->Port()), url},
                   20s);
  };
  // A password with a colon: the credentials split at the first one.
  auto ok = proxy("user:p%3Ass");
  EXPECT_EQ(ok.out, kBody) << ok.err;
  auto refused = proxy("user:wrong");
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("407"), std::string::npos) << refused.err;
  auto seen = handler_->Destinations();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1:" + std::to_string(origin_) + " as user"), seen.end());
}

TEST_F(TrustTunnelServerPeer, H2ClientAnswersAndDatagrams) {
  if (!vt::HaveProgram("python3")) GTEST_SKIP() << "python3 not installed";
  for (const std::string mode : {"alpn", "prior"}) {
    SCOPED_TRACE(mode);
    auto r = vt::Run({"/usr/bin/python3", H2_CLIENT_PY, std::to_string(service_->Port()), mode, "user", "p:ss"}, 30s);
    // No challenge on a refusal: the server does not admit it is a proxy.
    EXPECT_EQ(r.out,
              "noauth 407\n"
              "badauth 407\n"
              "get 405\n"
              "check 200\n"
              "icmp 501\n"
              "upper 200\n"
              "udp2 200\n"
              "udp 2 ok\n")
        << r.err;
  }
  auto seen = handler_->Destinations();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "_UDP2:443 as user"), 2) << ::testing::PrintToString(seen);
}

// iperf3 for a second. Returns the JSON report.
vt::RunResult Iperf(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1", "-J"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return vt::Iperf3(argv);
}

// The report's error, empty when the run went through.
std::string IperfError(const std::string& json) {
  std::smatch m;
  static const std::regex re("\"error\":\\s*\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

double LostPercent(const std::string& json) {
  std::smatch m;
  static const std::regex re("\"sum\":\\s*\\{[^}]*\"lost_percent\":\\s*([0-9.eE+-]+)");
  if (!std::regex_search(json, m, re)) return 100;
  return std::stod(m[1]);
}

TEST_F(TrustTunnelServerPeer, EngineCurlAndIperfOverBothHttpVersions) {
  if (!vt::HaveProgram("iperf3") || !vt::HaveProgram("curl") || !nginx_) GTEST_SKIP() << "iperf3, curl or nginx missing";
  const uint16_t iperf = vt::FreePort();
  vt::Process server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf)});
  ASSERT_TRUE(vt::WaitForPort(iperf));
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "HTTP/3" : "HTTP/2");
    const int associations = handler_->associations.load();
    const uint16_t mixed = vt::FreePort(), tunnel = vt::FreePort();
    const std::string to = ",127.0.0.1:" + std::to_string(iperf) + ",tt\n";
    vt::TempDir home;
    std::ofstream(home.File("config.yaml"))
        << "log-level: warning\nmixed-port: " << mixed
        << "\nproxies:\n  - {name: tt, type: trusttunnel, server: 127.0.0.1, port: " << service_->Port()
        << ", username: user, password: \"p:ss\", sni: tt.example, skip-cert-verify: true, udp: true, quic: "
        << (quic ? "true" : "false") << "}\ntunnels:\n  - tcp,127.0.0.1:" << tunnel << to
        << "  - udp,127.0.0.1:" << tunnel << to << "rules:\n  - MATCH,tt\n";
    vt::Process engine({VELTRANE_ENGINE_BINARY, "-d", home.Path(), "-f", home.File("config.yaml")});
    // Not the tunnel port: a probe through it would reach iperf3 as a test.
    ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output() << engine.Errors();
    // curl through the mixed port, tried again while the engine's route is
    // not ready; then iperf3 meets a ready engine.
    std::string got;
    for (int i = 0; i < 30 && got != kBody; i++) {
      auto r = vt::Run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed),
                        "http://127.0.0.1:" + std::to_string(origin_) + "/"},
                       20s);
      got = r.out + r.err;
      if (got != kBody) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, kBody) << engine.Errors();
    auto tcp = Iperf(tunnel, {});
    EXPECT_EQ(tcp.status, 0) << tcp.out << tcp.err << engine.Errors();
    EXPECT_EQ(IperfError(tcp.out), "") << engine.Errors();
    EXPECT_NE(tcp.out.find("sum_received"), std::string::npos) << tcp.out << engine.Errors() << engine.Output();
    // iperf3's run needs its first datagram answered through the tunnel;
    // how many of the rest arrive depends on the machine's load (the
    // engine's socket buffer), so only some must.
    auto udp = Iperf(tunnel, {"-u", "-b", "2M", "-l", "1200"});
    EXPECT_EQ(udp.status, 0) << udp.out << udp.err << engine.Errors();
    EXPECT_EQ(IperfError(udp.out), "") << engine.Errors();
    EXPECT_LT(LostPercent(udp.out), 100) << udp.out << engine.Errors();
    EXPECT_GT(handler_->associations.load(), associations);
  }
}

}  // namespace
