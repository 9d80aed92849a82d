// What the engine's peer tests share: the first line a helper program
// prints, the origins, the engine on a configuration, curl through its
// mixed port, kdig through a UDP tunnel, and a dnsmasq TXT record large
// enough to need several datagrams.
#pragma once

#include "core/testing/process.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing::enginepeer {

inline std::string FirstLine(Process& p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto out = p.Output();
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no output: " + p.Errors());
}

// dnsmasq's --txt-record for name: count strings of 200 bytes ('a', 'b', ...).
inline std::string BigTXT(const std::string& name, int count) {
  std::string s = "--txt-record=" + name;
  for (int i = 0; i < count; i++) s += "," + std::string(200, char('a' + i));
  return s;
}

// python3 http.server serving body as "/hello.txt".
class HttpOrigin {
 public:
  explicit HttpOrigin(const std::string& body) : port_(FreePort()) {
    dir_.Write("hello.txt", body);
    httpd_ = std::make_unique<Process>(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_),
                                                                "--bind", "127.0.0.1", "--directory", dir_.Path()});
  }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hello.txt"; }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Process> httpd_;
};

// The origins most engine peer tests share: python3 http.server serving
// body as "/hello.txt" and dnsmasq answering extra records (its --address
// and --txt-record arguments). Throws when a program is missing or does not
// come up.
class Origins {
 public:
  Origins(const std::string& body, std::vector<std::string> dnsRecords) {
    for (const char* p : {"curl", "kdig", "dnsmasq"})
      if (!HaveProgram(p)) throw std::runtime_error(std::string(p) + " is needed");
    http_ = std::make_unique<HttpOrigin>(body);
    dns_ = FreePort();
    std::vector<std::string> argv{"dnsmasq", "--no-daemon", "--port=" + std::to_string(dns_),
                                  "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts"};
    argv.insert(argv.end(), dnsRecords.begin(), dnsRecords.end());
    dnsmasq_ = std::make_unique<Process>(argv);
    for (uint16_t p : {http_->Port(), dns_})
      if (!WaitForPort(p, std::chrono::seconds(10))) throw std::runtime_error("an origin did not start");
  }
  uint16_t Http() const { return http_->Port(); }
  uint16_t Dns() const { return dns_; }
  std::string URL() const { return http_->URL(); }

 private:
  std::unique_ptr<HttpOrigin> http_;
  uint16_t dns_ = 0;
  std::unique_ptr<Process> dnsmasq_;
};

// The body (or curl's error) of url fetched through the mixed port.
inline std::string Curl(uint16_t mixed, const std::string& url) {
  auto r = Run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed), url},
               std::chrono::seconds(20));
  return r.out + r.err;
}

// Curl until the answer is want (the first requests may come before the
// route is up), at most tries times; the last answer.
inline std::string CurlUntil(uint16_t mixed, const std::string& url, const std::string& want, int tries = 30) {
  std::string got;
  for (int i = 0; i < tries && (got = Curl(mixed, url)) != want; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return got;
}

#ifdef VELTRANE_ENGINE_BINARY
// The engine in a home of its own on "log-level: warning", a mixed port of
// its own and body (the rest of the configuration).
class Engine {
 public:
  explicit Engine(const std::string& body) : mixed_(FreePort()) {
    home_.Write("config.yaml", "log-level: warning\nmixed-port: " + std::to_string(mixed_) + "\n" + body);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_.Path(), "-f", home_.File("config.yaml")});
  }
  // Whether the mixed port accepts within limit.
  bool Ready(std::chrono::seconds limit = std::chrono::seconds(20)) { return WaitForPort(mixed_, limit); }
  uint16_t Mixed() const { return mixed_; }
  std::string Logs() { return process_->Output() + process_->Errors(); }
  Process& process() { return *process_; }

 private:
  uint16_t mixed_;
  TempDir home_;
  std::unique_ptr<Process> process_;
};
#endif

// kdig's short answer through a UDP tunnel on port.
inline std::string Dig(uint16_t port, const std::string& name, const std::string& type) {
  auto r = Run({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+notcp", "+bufsize=4096", "+short", "+retry=2",
                "+timeout=3", name, type},
               std::chrono::seconds(30));
  return r.out + r.err;
}

}  // namespace veltrane::testing::enginepeer
