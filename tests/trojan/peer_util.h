// Helpers of the Trojan peer tests: a test certificate, the origins (an
// HTTP file server and dnsmasq) and the clients (curl, kdig).
#pragma once

#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace trojanpeer {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

inline const std::string kBody = "hello through trojan\n";
inline const std::string kSNI = "trojan.test.example";

inline void Need(const char* program, const char* package) {
  if (!vt::HaveProgram(program))
    throw std::runtime_error(std::string(program) + " is missing (package " + package + ", scripts/install-deps.sh)");
}

// The origins every case shares.
struct Origins {
  vt::TempDir dir;
  uint16_t http = 0, dns = 0;
  std::vector<std::unique_ptr<vt::Process>> procs;

  Origins() {
    Need("curl", "curl");
    Need("kdig", "knot-dnsutils");
    Need("dnsmasq", "dnsmasq-base");
    Need("openssl", "openssl");
    dir.Write("hello.txt", kBody);
    http = vt::FreePort();
    procs.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", "-m", "http.server", std::to_string(http), "--bind", "127.0.0.1", "--directory", dir.Path()}));
    dns = vt::FreePort();
    procs.push_back(std::make_unique<vt::Process>(std::vector<std::string>{
        "dnsmasq", "--no-daemon", "--port=" + std::to_string(dns), "--listen-address=127.0.0.1", "--bind-interfaces",
        "--no-resolv", "--no-hosts", "--pid-file=", "--log-facility=-", "--address=/trojan.test/192.0.2.55"}));
    auto gen = vt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", dir.File("key.pem"), "-out", dir.File("cert.pem"), "-days", "2", "-subj",
                        "/CN=" + kSNI, "-addext", "subjectAltName=DNS:" + kSNI});
    if (gen.status != 0) throw std::runtime_error("openssl: " + gen.err);
    if (!vt::WaitForPort(http, 10s)) throw std::runtime_error("the http origin did not start");
  }
  std::string Cert() const { return dir.File("cert.pem"); }
  std::string Key() const { return dir.File("key.pem"); }
};

// A GET of /hello.txt, directly to port or through a SOCKS5 proxy.
inline std::string Curl(uint16_t port, uint16_t origin = 0) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
  if (origin) {
    argv.insert(argv.end(), {"-x", "socks5h://127.0.0.1:" + std::to_string(port)});
    port = origin;
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/hello.txt");
  auto r = vt::Run(argv, 20s);
  return r.out + r.err;
}

// Tries for up to 20 s: the first requests may come before the engine has
// finished starting (its ports open earlier), which takes longer on a
// loaded machine.
inline std::string CurlUntil(uint16_t port, uint16_t origin = 0) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string got;
  while ((got = Curl(port, origin)) != kBody && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  return got;
}

// The A record of trojan.test over UDP through port.
inline std::string Kdig(uint16_t port) {
  auto r = vt::Run({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+notcp", "+short", "+time=3", "+retry=3",
                    "trojan.test", "A"},
                   30s);
  return r.out;
}

// Debian's trojan as a client: a SOCKS port on 127.0.0.1 towards the
// server on 127.0.0.1, its configuration written to config_path.
inline std::unique_ptr<vt::Process> StartTrojanClient(const std::string& config_path, uint16_t socks, uint16_t server,
                                                      const std::string& password, const std::string& sni) {
  std::ofstream(config_path) << R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )" << socks
                             << R"(, "remote_addr": "127.0.0.1", "remote_port": )" << server << R"(, "password": [")"
                             << password << R"("], "log_level": 1, "ssl": {"verify": false, "verify_hostname": false, )"
                             << R"("sni": ")" << sni << R"(", "alpn": ["http/1.1"]}})";
  auto p = std::make_unique<vt::Process>(std::vector<std::string>{"trojan", "-c", config_path});
  if (!vt::WaitForPort(socks, 10s)) throw std::runtime_error("trojan did not start: " + p->Errors());
  return p;
}

}  // namespace trojanpeer
