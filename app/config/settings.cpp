#include "app/config/settings.h"

#include "app/json/utf8.h"
#include "app/logging/log.h"

#include <cstdlib>

namespace tamrix::config {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::config";
constexpr std::string_view kPrefix = "VELTRANE_CONFIG_GENERAL_";

std::optional<std::string> EnvUtf8(std::string_view suffix) {
  std::string name = std::string(kPrefix) + std::string(suffix);
  const char* v = std::getenv(name.c_str());
  if (!v || !json::IsValidUtf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (size_t n = json::WhiteSpaceAt(s, begin)) begin += n;
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (json::WhiteSpaceAt(s, start) != end - start) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool GeneralEnvBool(std::string_view suffix, bool builtin) {
  auto raw = EnvUtf8(suffix);
  if (!raw) return builtin;
  std::string v(TrimSpace(*raw));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "true") return true;
  if (v == "false") return false;
  log::Warn(kTarget, "expected \"true\"/\"false\"; keeping hardcoded default",
            {{"var", std::string(kPrefix) + std::string(suffix)}, {"value", *raw}});
  return builtin;
}

std::string DefaultAppLogDays() {
  if (auto v = EnvUtf8("APP_LOG_DAYS")) return std::string(TrimSpace(*v));
  return "30";
}
bool DefaultAutostart() { return GeneralEnvBool("AUTOSTART", true); }
bool DefaultSilent() { return GeneralEnvBool("SILENT", false); }
bool DefaultAdminAutostart() { return GeneralEnvBool("ADMINAUTOSTART", false); }

GeneralConfig GeneralConfigDefault() {
  GeneralConfig g;
  g.app_log_days = DefaultAppLogDays();
  g.autostart = DefaultAutostart();
  g.silent = DefaultSilent();
  g.admin_autostart = DefaultAdminAutostart();
  return g;
}

Settings DefaultSettings() {
  Settings s;
  s.general = GeneralConfigDefault();
  return s;
}

}  // namespace tamrix::config
