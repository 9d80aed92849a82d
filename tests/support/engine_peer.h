// What the engine's peer tests share: the first line a helper program
// prints, curl through the engine's mixed port, kdig through a UDP tunnel,
// and a dnsmasq TXT record large enough to need several datagrams.
#pragma once

#include "core/testing/process.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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

// The body (or curl's error) of url fetched through the mixed port.
inline std::string Curl(uint16_t mixed, const std::string& url) {
  auto r = Run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed), url},
               std::chrono::seconds(20));
  return r.out + r.err;
}

// kdig's short answer through a UDP tunnel on port.
inline std::string Dig(uint16_t port, const std::string& name, const std::string& type) {
  auto r = Run({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+notcp", "+bufsize=4096", "+short", "+retry=2",
                "+timeout=3", name, type},
               std::chrono::seconds(30));
  return r.out + r.err;
}

}  // namespace veltrane::testing::enginepeer
