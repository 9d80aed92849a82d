// veltrane-core: the engine's entry point.
#include "core/constant/features/features.h"
#include "core/constant/version.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

std::string ToolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

void PrintVersion() {
  using namespace veltrane::constant;
  fmt::print("Kelvan Orbis {} {} {} with {} {}\n", EngineVersion, "linux", "amd64", ToolchainVersion(),
             EngineBuildTime);
  fmt::print("Use tags: {}\n", fmt::join(features::Tags(), ", "));
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must fail a write, not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
  veltrane::log::InstallTaskFailureHook();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      PrintVersion();
      return 0;
    }
  }
  // Reading and applying a configuration is not built yet.
  fmt::print(stderr, "usage: {} -v\n", argv[0]);
  return 2;
}
