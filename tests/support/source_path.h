// The path of one of this repository's source files from its __FILE__.
// A compiler run by ccache with a base directory records it relative to the
// top of the build tree, which is found above the running test program.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

inline std::string SourcePath(const char* file) {
  std::filesystem::path p(file);
  if (p.is_absolute()) return p.string();
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return (dir / p).lexically_normal().string();
  }
  return p.string();
}

}  // namespace testsupport
