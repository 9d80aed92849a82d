// Where the engine's resource files lie and what the file system says about
// them: a provider's local file, containment in the work directory, the
// modification time in milliseconds, reading a file whole as UTF-8.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::resources {

// One leading "./" or ".\" dropped; an absolute POSIX path unchanged; any
// other joined onto work_dir. A backslash is an ordinary byte on Linux.
std::string ProviderFilePath(std::string_view work_dir, std::string_view path);

// Whether target lies inside work_dir once "." and ".." are resolved
// lexically (work_dir itself does not count).
bool InsideWorkDir(std::string_view work_dir, std::string_view target);

// Whether the real path of target's directory (or of its nearest existing
// ancestor) lies inside the real path of work_dir: a symlink out is caught.
bool RealParentInsideWorkDir(std::string_view work_dir, std::string_view target);

// The provider's local file when it lies inside the work directory by both
// rules above; the configuration names these paths, so a path outside (by
// "..", an absolute path or a symlinked directory) is not touched.
std::optional<std::string> ContainedProviderFile(std::string_view work_dir, std::string_view path);

// Seconds times 1000 plus the sub-second part truncated; none before 1970.
std::optional<int64_t> ModifiedMs(const struct stat& st);

struct FileMeta {
  uint64_t size = 0;
  std::optional<int64_t> modified_ms;
};
// stat(), following links; none when it fails.
std::optional<FileMeta> StatFile(const std::string& path);

// The whole file when it is a readable regular file holding valid UTF-8.
std::optional<std::string> ReadUtf8File(const std::string& path);

}  // namespace tamrix::resources
