// Helpers of the Shadowsocks peer tests: the method table shared with
// shadowsocks-libev, a UDP echo origin and a blocking UDP exchange.
#pragma once

#include "core/testing/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sspeer {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

// The methods both sides speak.
inline const std::vector<std::string> kSharedMethods = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
    "rc4-md5", "chacha20", "chacha20-ietf"};

inline const std::string kBody = "hello through shadowsocks\n";

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Echoes every datagram back to its sender until destroyed.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends msg to 127.0.0.1:port and waits for the same bytes back, trying a
// few times (the first datagram may arrive before the route is ready).
inline bool UdpRoundTrip(uint16_t port, const std::string& msg) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = Loopback(port);
  bool ok = false;
  for (int i = 0; i < 10 && !ok; i++) {
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ok = n == ssize_t(msg.size()) && std::string(buf, size_t(n)) == msg;
  }
  ::close(fd);
  return ok;
}

inline std::string Curl(uint16_t port) {
  auto r = vt::Run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"});
  return r.out + r.err;
}

// curl through a TCP tunnel port until the body is want (the first
// requests may come before the route is up), at most 20 times; the last
// answer.
inline std::string CurlUntil(uint16_t port, const std::string& want) {
  std::string got;
  for (int i = 0; i < 20 && (got = Curl(port)) != want; i++) std::this_thread::sleep_for(100ms);
  return got;
}

// ss-server with method and password on port, relaying UDP too.
inline std::unique_ptr<vt::Process> SsServer(uint16_t port, const std::string& method, const std::string& password) {
  return std::make_unique<vt::Process>(std::vector<std::string>{
      "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m", method, "-u"});
}

#ifdef VELTRANE_ENGINE_BINARY
// The engine on proxies and tunnels (each tunnel names its proxy), every
// rule direct, in a home of its own; head comes first.
class TunnelEngine {
 public:
  TunnelEngine(const std::string& proxies, const std::string& tunnels, const std::string& head = "mode: rule\n") {
    home_.Write("config.yaml", head + "log-level: warning\n" + proxies + tunnels + "rules:\n  - MATCH,DIRECT\n");
    process_ = std::make_unique<vt::Process>(
        std::vector<std::string>{VELTRANE_ENGINE_BINARY, "-d", home_.Path(), "-f", home_.File("config.yaml")});
  }
  // Whether a tunnel port accepts within 20 s.
  bool Ready(uint16_t port) { return vt::WaitForPort(port, 20s); }
  std::string Logs() { return process_->Output() + process_->Errors(); }

 private:
  vt::TempDir home_;
  std::unique_ptr<vt::Process> process_;
};
#endif

}  // namespace sspeer
