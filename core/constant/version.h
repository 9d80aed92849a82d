// The engine's build identity.
#pragma once

#include <string_view>

namespace veltrane::constant {

// The engine program's own name; SourceDetail names it for connections the
// engine itself opened.
inline constexpr std::string_view EngineName = "veltrane-core";

// The version text of the build ("v1.1.4").
extern const std::string_view EngineVersion;
// The build time in UTC, in the form of date(1): "Sun Oct 18 09:59:47 UTC 2026".
extern const std::string_view EngineBuildTime;

}  // namespace veltrane::constant
