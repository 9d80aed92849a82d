// Shared by the codec's files: names between presentation and wire form.
#pragma once

#include "core/common/dnsmsg/dnsmsg.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::dnsmsg::detail {

// A name in wire form, uncompressed, with the offset of every label.
struct WireName {
  std::array<uint8_t, MaxNameWireLen> bytes;
  std::array<uint8_t, 128> labels;  // offsets into bytes; the root is not counted
  size_t len = 0;                   // including the root byte
  size_t count = 0;
  bool fqdn = false;
};

// Reads a presentation name; a relative name is read as if fully qualified
// (w.fqdn tells which). Fails with ErrBadName or ErrNameTooLong, wrapped
// with the reason.
Error ParseName(std::string_view s, WireName& w);

// Appends the presentation form of one label's bytes.
void AppendLabel(std::string& out, const uint8_t* p, size_t n);

// Appends s as a quoted character string, escaping '"', '\' and bytes
// outside the printable ASCII range.
void AppendCharString(std::string& out, std::string_view s);

inline uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace veltrane::dnsmsg::detail
