// Loading the configuration: from the bytes handed over at start-up or from
// the configuration file, with the command line's control API overrides.
#pragma once

#include "core/config/config.h"
#include "core/hub/executor.h"

#include <functional>
#include <string>
#include <vector>

namespace veltrane::hub {

using Option = std::function<void(config::Config&)>;

// Reads and parses the file; an empty file is "configuration file %s is empty".
Result<config::Config> ParseWithPath(const std::string& path);

// What Parse runs on a configuration before applying it: the control API
// takes its settings first.
void SetControllerHook(std::function<void(const config::Config&)> hook);

// Parses bytes, or the configuration file when bytes is empty, applies the
// options, the controller hook and then the configuration, forced.
Error Parse(const std::string& bytes, const std::vector<Option>& options, Steps& steps);
inline Error Parse(const std::string& bytes, const std::vector<Option>& options) {
  return Parse(bytes, options, EngineSteps());
}

}  // namespace veltrane::hub
