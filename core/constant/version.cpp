#include "core/constant/version.h"

// Both are set by the build (core/constant/CMakeLists.txt).
#ifndef VELTRANE_ENGINE_VERSION
#define VELTRANE_ENGINE_VERSION "v1.1.4"
#endif
#ifndef VELTRANE_ENGINE_BUILD_TIME
#define VELTRANE_ENGINE_BUILD_TIME "unknown"
#endif

namespace veltrane::constant {

const std::string_view EngineVersion = VELTRANE_ENGINE_VERSION;
const std::string_view EngineBuildTime = VELTRANE_ENGINE_BUILD_TIME;

}  // namespace veltrane::constant
