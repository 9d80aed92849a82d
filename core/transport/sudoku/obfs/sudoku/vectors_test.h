// The golden records of tests/vectors/sudoku/sudoku_vectors.txt, written by
// an independent python3 fixture: name=hex lines.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace veltrane::sudoku::testvec {

inline const std::map<std::string, std::vector<uint8_t>>& Vectors() {
  static const std::map<std::string, std::vector<uint8_t>> v = [] {
    std::map<std::string, std::vector<uint8_t>> out;
    std::ifstream f(std::string(VELTRANE_SOURCE_DIR) + "/tests/vectors/sudoku/sudoku_vectors.txt");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      std::vector<uint8_t> bytes;
      for (size_t i = eq + 1; i + 1 < line.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
      }
      out[line.substr(0, eq)] = std::move(bytes);
    }
    return out;
  }();
  return v;
}

inline std::vector<uint8_t> Vec(const std::string& name) {
  auto it = Vectors().find(name);
  if (it == Vectors().end()) return {};
  return it->second;
}

inline std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace veltrane::sudoku::testvec
