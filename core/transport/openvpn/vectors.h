// The fixture's records (tests/vectors/openvpn), found by their case name.
#pragma once

#include "core/common/crypto/vectors_test.h"

#include <string>

namespace veltrane::transport::openvpn::testing {

using crypto::testvec::Bytes;
using crypto::testvec::Record;

inline const Record& Vector(const std::string& name) {
  static const auto records = crypto::testvec::LoadFile("tests/vectors/openvpn/ovpn_vectors.txt");
  for (const auto& r : records) {
    const Bytes& c = r.Get("case");
    if (std::string(c.begin(), c.end()) == name) return r;
  }
  throw std::out_of_range("no vector " + name);
}

inline uint32_t U32(const Bytes& b) { return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]; }

}  // namespace veltrane::transport::openvpn::testing
