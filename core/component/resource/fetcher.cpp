#include "core/component/resource/fetcher.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace veltrane::resource {

Result<BundleContent> ReadFileWithTime(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return Error::New(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("read {}: not a regular file", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  BundleContent out;
  out.Content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  out.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
  return out;
}

void TouchFile(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

}  // namespace veltrane::resource
