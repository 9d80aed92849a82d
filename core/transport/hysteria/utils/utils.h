// Address texts of Hysteria v1: host:port splitting and the port-hopping
// list.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::transport::hysteria {

// host:port (a bracketed IPv6 host allowed), the port a decimal 16-bit
// number.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view text);

// A comma-separated list of ports and ranges ("1,5-7", "7-5"), items not
// trimmed. Ports keep their written order and repeats, so a port written
// twice is chosen twice as often. "invalid port" for a bad single port or
// an empty result, "invalid port range" for a bad range.
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

}  // namespace veltrane::transport::hysteria
