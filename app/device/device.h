// The device description the web UI sends with every token refresh:
// host name, operating system and the application's version.
#pragma once

#include "app/shell/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamrix::device {

// "Desktop" when the name is missing, empty or not valid UTF-8.
std::string HostnameOr(std::optional<std::string> name);
// PRETTY_NAME of an os-release text (shell-style quoting), if any.
std::optional<std::string> PrettyName(std::string_view os_release);
// "Linux <release> (<PRETTY_NAME>)"; "Unknown" without a kernel release,
// "Unknown" in the parentheses without an os-release name.
std::string OsText(std::optional<std::string> kernel_release, std::optional<std::string> pretty_name);

// The device_meta answer {hostname, os, app_version}, read fresh each call.
std::string DeviceMetaJson(const App& app);

}  // namespace tamrix::device
