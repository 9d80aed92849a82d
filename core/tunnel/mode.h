// The tunnel's process-wide switches and their texts: the status (what the
// tunnel admits), the mode (how it picks a proxy) and the process-lookup
// mode (when it asks who owns a connection).
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/enums.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::tunnel {

// "global", "rule", "direct"; "Unknown" for other values.
enum class TunnelMode : int32_t { kGlobal, kRule, kDirect };

// "suspend" admits nothing, "inner" only the engine's own connections,
// "running" everything; "Unknown" for other values.
enum class TunnelStatus : int32_t { kSuspend, kInner, kRunning };

// "strict" looks the process up when a rule asks, "always" for every
// connection, "off" never. Every value other than always and off reads as
// strict.
enum class FindProcessMode : int32_t { kStrict, kAlways, kOff };

std::string_view String(TunnelMode m);
std::string_view String(TunnelStatus s);
std::string_view String(FindProcessMode m);
std::string MarshalText(TunnelMode m);
std::string MarshalText(TunnelStatus s);
std::string MarshalText(FindProcessMode m);

// The parsers lower-case the text first and leave out unchanged on failure:
// "invalid mode", "invalid status", "invalid find process mode".
Error UnmarshalText(std::string_view text, TunnelMode& out);
Error UnmarshalText(std::string_view text, TunnelStatus& out);
Error UnmarshalText(std::string_view text, FindProcessMode& out);

}  // namespace veltrane::tunnel

VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::tunnel::TunnelMode);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::tunnel::TunnelStatus);
VELTRANE_CONSTANT_ENUM_FORMATTER(veltrane::tunnel::FindProcessMode);
