#include "core/hub/hub.h"

#include "core/constant/path.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace veltrane::hub {

Result<config::Config> ParseWithPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error::Format("open {}: {}", path, std::strerror(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Format("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.empty()) return Error::Format("configuration file {} is empty", path);
  return config::Parse(text);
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
