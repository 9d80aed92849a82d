#include "core/hub/hub.h"

#include "core/constant/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace veltrane::hub {

namespace {

// The whole file; only a missing file is reported by the look-up, any other
// look-up failure is left to the read.
Result<std::string> readConfig(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::Format("open {}: {}", path, std::strerror(errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::Format("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return Error::Format("configuration file {} is empty", path);
  return text;
}

}  // namespace

Result<config::Config> ParseWithPath(const std::string& path) {
  auto text = readConfig(path);
  if (!text) return text.error();
  return config::Parse(*text);
}

namespace {
std::mutex g_hook_mu;
std::function<void(const config::Config&)> g_controller_hook;
}  // namespace

void SetControllerHook(std::function<void(const config::Config&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_controller_hook = std::move(hook);
}

Error Parse(const std::string& bytes, const std::vector<Option>& options, Steps& steps) {
  auto cfg = bytes.empty() ? ParseWithPath(constant::Path().Config()) : config::Parse(bytes);
  if (!cfg) return cfg.error();
  for (const Option& o : options) o(*cfg);
  std::function<void(const config::Config&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_controller_hook;
  }
  if (hook) hook(*cfg);
  ApplyConfig(*cfg, true, steps);
  return {};
}

}  // namespace veltrane::hub
