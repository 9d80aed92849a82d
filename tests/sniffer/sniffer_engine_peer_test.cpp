// Sniffing inside the real engine: curl reaches the mixed port with an IP
// destination where nothing listens, and the HTTP Host or the TLS server
// name it sends, mapped by the configuration's hosts, is where the engine
// dials instead; a destination whose first bytes never sniff is skipped
// after repeated failures.
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace vt = veltrane::testing;
using namespace std::chrono_literals;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(SnifferEngine, OverrideDestinationReachesTheSniffedHost) {
  for (const char* p : {"curl", "python3", "openssl", "socat"}) {
    ASSERT_TRUE(vt::HaveProgram(p)) << p << " is missing: install the Debian package " << p;
  }
  vt::TempDir dir;
  ::mkdir(dir.File("www").c_str(), 0755);
  dir.Write("www/hello.txt", "sniffed origin\n");
  const uint16_t http = vt::FreePort(), tls = vt::FreePort(), mixed = vt::FreePort();
  vt::Process origin({"python3", "-m", "http.server", std::to_string(http), "--bind", "127.0.0.20", "--directory",
                      dir.File("www")});
  auto gen = vt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-days", "2", "-subj", "/CN=tls.test", "-keyout", dir.File("key.pem"), "-out",
                      dir.File("cert.pem")});
  ASSERT_EQ(gen.status, 0) << gen.err;
  vt::Process server({"openssl", "s_server", "-accept", "127.0.0.20:" + std::to_string(tls), "-cert",
                      dir.File("cert.pem"), "-key", dir.File("key.pem"), "-www", "-quiet"});

  dir.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                               "\nlog-level: debug\nsniffer:\n  enable: true\n  parse-pure-ip: true\n"
                               "  override-destination: true\n  sniff:\n    HTTP: {ports: [" +
                               std::to_string(http) + "]}\n    TLS: {ports: [" + std::to_string(tls) +
                               "]}\nhosts:\n  origin.test: 127.0.0.20\n  tls.test: 127.0.0.20\n"
                               "rules:\n  - MATCH,DIRECT\n");
  vt::Process engine({kEngine, "-d", dir.Path(), "-f", dir.File("config.yaml")});
  ASSERT_TRUE(vt::WaitForPort(mixed, 20s)) << engine.Output();
  ASSERT_TRUE(WaitFor([&] {
    return vt::Run({"curl", "-fsS", "-m", "5", "http://127.0.0.20:" + std::to_string(http) + "/hello.txt"}).status ==
           0;
  }));
  const std::string socks = "127.0.0.1:" + std::to_string(mixed);

  // HTTP: the connection asks for 127.0.0.21, the Host header names origin.test.
  // The port listens a moment before the tunnel runs; until then a
  // connection is closed unanswered (curl: empty reply, 52).
  vt::RunResult got;
  WaitFor([&] {
    got = vt::Run({"curl", "-fsS", "-m", "10", "--socks5", socks, "-H", "Host: origin.test:" + std::to_string(http),
                   "http://127.0.0.21:" + std::to_string(http) + "/hello.txt"});
    return got.status != 52 && got.status != 97;
  });
  EXPECT_EQ(got.status, 0) << got.err << engine.Output();
  EXPECT_EQ(got.out, "sniffed origin\n");
  // A Host the hosts table does not know cannot be reached.
  auto unknown = vt::Run({"curl", "-fsS", "-m", "10", "--socks5", socks, "-H", "Host: nowhere.test",
                          "http://127.0.0.21:" + std::to_string(http) + "/hello.txt"});
  EXPECT_NE(unknown.status, 0) << unknown.out;

  // TLS: the server name of the ClientHello.
  const std::string t = std::to_string(tls);
  EXPECT_TRUE(WaitFor([&] {
    auto r = vt::Run({"curl", "-sS", "-k", "-m", "10", "--socks5", socks, "--connect-to", "tls.test:" + t + ":127.0.0.21:" + t,
                      "https://tls.test:" + t + "/"});
    return r.status == 0 && r.out.find("s_server") != std::string::npos;
  })) << engine.Output();
  EXPECT_NE(engine.Output().find("-->[127.0.0.21:" + t + "] success, replace domain []-->[tls.test]"),
            std::string::npos)
      << engine.Output();

  // Six failed sniffs of one destination, then it is no longer sniffed.
  const std::string dead = "127.0.0.22:" + std::to_string(http);
  for (int i = 0; i < 7; ++i) {
    vt::Run({"socat", "-t", "1", "-", "SOCKS4A:127.0.0.1:" + dead + ",socksport=" + std::to_string(mixed)}, 20s,
            "not a request at all\r\n\r\n");
  }
  EXPECT_TRUE(WaitFor([&] {
    return engine.Output().find("[Sniffer] Skip sniffing[" + dead + "] due to multiple failures") != std::string::npos;
  })) << engine.Output();
}

}  // namespace
