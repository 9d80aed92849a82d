// The protocol servers' engine fixture: a server engine with one listeners
// entry (everything direct) and client engines whose tunnel ports go
// through one outbound, to a python3 http.server (curl) and dnsmasq (kdig).
#pragma once

#include "core/component/tls/testcerts.h"
#include "core/testing/process.h"
#include "tests/support/engine_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace protocolservers {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
namespace ep = veltrane::testing::enginepeer;

inline const char* kEngine = VELTRANE_ENGINE_BINARY;
inline const std::string kBody = "hello through a protocol server\n";
inline const std::string kSNI = "servers.test.example";

class ProtocolServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origins_ = new ep::Origins(kBody, {"--address=/servers.test/192.0.2.77"});
    auto leaf = veltrane::tls::testcerts::MakeLeaf(kSNI, {kSNI}, nullptr);
    certPEM_ = new std::string(leaf.CertPEM);
    keyPEM_ = new std::string(leaf.KeyPEM);
  }
  static void TearDownTestSuite() {
    delete origins_;
    delete certPEM_;
    delete keyPEM_;
  }

  // The test pair inside the server's home, where the engine reads files.
  std::string Cert() {
    serverHome_.Write("cert.pem", *certPEM_);
    return serverHome_.File("cert.pem");
  }
  std::string Key() {
    serverHome_.Write("key.pem", *keyPEM_);
    return serverHome_.File("key.pem");
  }

  // An engine with cfg in a home of its own, once its mixed port answers.
  std::unique_ptr<vt::Process> Start(vt::TempDir& home, const std::string& cfg, uint16_t mixed) {
    home.Write("config.yaml", cfg);
    auto p = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", home.Path(), "-f", home.File("config.yaml")});
    if (!vt::WaitForPort(mixed, 20s)) throw std::runtime_error("engine did not start: " + p->Output() + p->Errors());
    return p;
  }

  // The server engine: entry is the listeners entry's inner text; rules
  // the lines of its rules section.
  std::unique_ptr<vt::Process> StartServer(const std::string& entry, const std::string& rules = "  - MATCH,DIRECT\n") {
    const uint16_t mixed = vt::FreePort();
    const std::string cfg = "log-level: info\nmixed-port: " + std::to_string(mixed) + "\nlisteners:\n  - {name: in, " +
                            entry + "}\nrules:\n" + rules;
    return Start(serverHome_, cfg, mixed);
  }

  struct Client {
    std::unique_ptr<vt::Process> proc;
    uint16_t tcp = 0, udp = 0;
  };
  // The client engine: proxy is the proxies entry's inner text.
  Client StartClient(const std::string& proxy) {
    Client c;
    c.tcp = vt::FreePort();
    c.udp = vt::FreePort();
    const uint16_t mixed = vt::FreePort();
    const std::string cfg = "log-level: warning\nmixed-port: " + std::to_string(mixed) + "\nproxies:\n  - {name: out, " +
                            proxy + "}\ntunnels:\n  - tcp,127.0.0.1:" + std::to_string(c.tcp) + ",127.0.0.1:" +
                            std::to_string(origins_->Http()) + ",out\n  - udp,127.0.0.1:" + std::to_string(c.udp) +
                            ",127.0.0.1:" + std::to_string(origins_->Dns()) + ",out\nrules:\n  - MATCH,out\n";
    clientHomes_.push_back(std::make_unique<vt::TempDir>());
    c.proc = Start(*clientHomes_.back(), cfg, mixed);
    return c;
  }

  // The body through a tunnel port, retried while the server comes up.
  static std::string Get(uint16_t tcp) {
    std::string last;
    for (int i = 0; i < 12; i++) {
      auto r = vt::Run({"curl", "-sS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(tcp) + "/hello.txt"},
                       15s);
      last = r.out + r.err;
      if (r.out == kBody) return r.out;
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }
  static std::string Dig(uint16_t udp) { return ep::Dig(udp, "servers.test", "A"); }

  static inline ep::Origins* origins_ = nullptr;
  static inline std::string *certPEM_ = nullptr, *keyPEM_ = nullptr;
  vt::TempDir serverHome_;
  std::vector<std::unique_ptr<vt::TempDir>> clientHomes_;
};

}  // namespace protocolservers
