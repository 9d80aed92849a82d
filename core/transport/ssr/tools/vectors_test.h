// The records of tests/ssr/ssr_vectors.txt and the fixture's injected
// sources, for the unit tests of the ShadowsocksR layers.
#pragma once

#include "core/transport/ssr/tools/tools.h"

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrane::transport::ssr::testvec {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

struct Record {
  std::map<std::string, std::string> f;
  Bytes Get(const std::string& k) const { return Hex(f.at(k)); }
  std::string Text(const std::string& k) const {
    Bytes b = Get(k);
    return {b.begin(), b.end()};
  }
  const std::string& Raw(const std::string& k) const { return f.at(k); }
  int64_t Int(const std::string& k) const { return std::stoll(f.at(k)); }
};

inline std::vector<Record> Load(const std::string& kind) {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/tests/ssr/ssr_vectors.txt");
  if (!in) throw std::runtime_error("missing ssr_vectors.txt");
  std::vector<Record> all;
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      open = false;
      continue;
    }
    if (!open) all.emplace_back();
    open = true;
    auto eq = line.find('=');
    all.back().f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::vector<Record> out;
  for (auto& r : all)
    if (r.f["kind"] == kind) out.push_back(std::move(r));
  if (out.empty()) throw std::runtime_error("no records of kind " + kind);
  return out;
}

// The fixture's byte pattern of test data.
inline Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed * 7 + i * 13 + 1);
  return b;
}

// The fixture's sources: crypto byte i = 29c + 11i + 3, splitmix64 from f,
// the clock at kTime.
inline constexpr int64_t kTime = 1700000000;

inline tools::SourcesPtr Fixed(int cseed, uint64_t fseed) {
  auto ci = std::make_shared<uint64_t>(0);
  auto fs = std::make_shared<uint64_t>(fseed);
  return std::make_shared<tools::Sources>(tools::Sources{
      .crypto =
          [ci, cseed](std::span<uint8_t> b) {
            for (auto& x : b) x = uint8_t(29 * cseed + 11 * (*ci)++ + 3);
          },
      .fast =
          [fs] {
            uint64_t z = (*fs += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
          },
      .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kTime)); },
  });
}

}  // namespace veltrane::transport::ssr::testvec
