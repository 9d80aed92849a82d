#include "core/hub/hub.h"

#include "core/constant/path.h"

#include <cerrno>
#include <cstring>
#include <fstream>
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

Error Parse(const std::string& bytes, const std::vector<Option>& options, Steps& steps) {
  auto cfg = bytes.empty() ? ParseWithPath(constant::Path().Config()) : config::Parse(bytes);
  if (!cfg) return cfg.error();
  for (const Option& o : options) o(*cfg);
  ApplyConfig(*cfg, true, steps);
  return {};
}

}  // namespace veltrane::hub
