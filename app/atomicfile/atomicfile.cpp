#include "app/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace tamrix::atomicfile {
namespace {

std::error_code Errno() { return std::error_code(errno, std::system_category()); }

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(kHex[v & 15]);
  return s;
}

// Sets the mode (the umask must not widen or narrow what the caller asked
// for), writes bytes whole, flushes them to disk and closes fd.
std::error_code FillAndClose(int fd, std::string_view bytes, mode_t mode) {
  std::error_code err;
  if (::fchmod(fd, mode) != 0) err = Errno();
  for (size_t off = 0; !err && off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errno();
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = Errno();
  if (::close(fd) != 0 && !err) err = Errno();
  return err;
}

}  // namespace

Expected<void, WriteError> WriteReplacing(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = path + "." + RandomSuffix() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(WriteError{"write", tmp, Errno()});
  if (std::error_code err = FillAndClose(fd, bytes, mode)) {
    ::unlink(tmp.c_str());
    return Fail(WriteError{"write", tmp, err});
  }
  if (std::error_code err = RenameDurably(tmp, path)) {
    ::unlink(tmp.c_str());
    return Fail(WriteError{"rename", tmp, err});
  }
  return {};
}

std::error_code WriteFlushed(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errno();
  return FillAndClose(fd, bytes, mode);
}

std::error_code RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno();
  // The rename itself is only durable once the directory is.
  std::filesystem::path dir = std::filesystem::path(to).parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Expected<std::string, std::error_code> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno());
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code e = Errno();
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tamrix::atomicfile
