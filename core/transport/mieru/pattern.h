// Traffic patterns: how a client shapes what an observer sees. The text
// form is the standard base64 of a protobuf message (field numbers below);
// Decode reads it, Validate checks the ranges.
//
//   TrafficPattern { int32 seed = 1; bool unlockAll = 2;
//                    TCPFragment tcpFragment = 3; NoncePattern nonce = 4; }
//   TCPFragment    { bool enable = 1; int32 maxSleepMs = 2; }
//   NoncePattern   { NonceType type = 1; bool applyToAllUDPPacket = 2;
//                    int32 minLen = 3; int32 maxLen = 4;
//                    repeated string customHexStrings = 5; }
//   NonceType      { DEFAULT = 0; PRINTABLE = 1; PRINTABLE_SUBSET = 2; FIXED = 3; }
#pragma once

#include "core/common/errors/error.h"
#include "core/transport/mieru/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::mieru {

enum class NonceType : int32_t { kDefault = 0, kPrintable = 1, kPrintableSubset = 2, kFixed = 3 };

struct TrafficPattern {
  std::optional<int32_t> seed;
  bool unlockAll = false;
  bool tcpFragment = false;
  int32_t maxSleepMs = 0;
  int32_t nonceType = 0;
  bool applyToAllUDPPacket = false;
  int32_t nonceMinLen = 0;
  int32_t nonceMaxLen = 0;
  std::vector<std::string> customHexStrings;
  bool operator==(const TrafficPattern&) const = default;
};

// The message of the bytes; unknown fields are skipped.
Result<TrafficPattern> DecodeTrafficPatternBytes(std::span<const uint8_t> b);
// The base64 text.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
std::string EncodeTrafficPattern(const TrafficPattern& p);
Error ValidateTrafficPattern(const TrafficPattern& p);
// The text of a configuration decoded and checked: "failed to decode
// traffic pattern %q: <cause>" or "invalid traffic pattern %q: <cause>".
Result<TrafficPattern> ParseTrafficPattern(std::string_view text);

// The upper bound of the random padding of a segment under p.
uint8_t MaxPadding(const TrafficPattern& p);
// Shapes the first bytes of a nonce sent in the clear (before the user
// hint is set); rnd picks the length and the custom string.
void ApplyNoncePattern(const TrafficPattern& p, Nonce& nonce, const RandomSource& rnd);

}  // namespace veltrane::transport::mieru
