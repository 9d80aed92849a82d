// Reader of the checked-in vector files: records of key=hex lines, one
// record per blank-line block, '#' lines ignored.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::crypto::testvec {

using Bytes = std::vector<uint8_t>;

struct Record {
  std::vector<std::pair<std::string, Bytes>> fields;
  const Bytes& Get(const std::string& key, size_t nth = 0) const {
    for (const auto& [k, v] : fields)
      if (k == key && nth-- == 0) return v;
    throw std::out_of_range("vector field " + key);
  }
  size_t Count(const std::string& key) const {
    size_t n = 0;
    for (const auto& f : fields) n += f.first == key;
    return n;
  }
};

inline Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A vector file by its path below the source tree.
inline std::vector<Record> LoadFile(const std::string& path) {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/" + path);
  if (!in) throw std::runtime_error("missing vector file " + path);
  std::vector<Record> out;
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      open = false;
      continue;
    }
    if (!open) out.emplace_back();
    open = true;
    auto eq = line.find('=');
    std::string key = line.substr(0, eq);
    // Non-hex values (such as the AEAD number) are kept as their text.
    std::string val = line.substr(eq + 1);
    if (key == "aead") {
      out.back().fields.emplace_back(key, Bytes(val.begin(), val.end()));
    } else {
      out.back().fields.emplace_back(key, Hex(val));
    }
  }
  return out;
}

inline std::vector<Record> Load(const std::string& name) { return LoadFile("tests/vectors/crypto/" + name); }

// The records of a file whose "kind" field is kind.
inline std::vector<Record> OfKind(const std::vector<Record>& all, const std::string& kind) {
  std::vector<Record> out;
  for (const auto& r : all) {
    const auto& k = r.Get("kind");
    if (std::string(k.begin(), k.end()) == kind) out.push_back(r);
  }
  return out;
}

}  // namespace veltrane::crypto::testvec
