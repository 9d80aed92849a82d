#include "app/config/settings.h"

#include "app/json/utf8.h"
#include "app/logging/log.h"

#include <cstdlib>

namespace tamrix::config {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::config";
constexpr std::string_view kPrefix = "VELTRANE_CONFIG_GENERAL_";

bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the valid UTF-8 sequence s[i..i+len); 0xFFFFFFFF when it
// is not one of the lengths that white space can have.
uint32_t Decode(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return 0xFFFFFFFFu;
  }
}

size_t SeqLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::optional<std::string> EnvUtf8(std::string_view suffix) {
  std::string name = std::string(kPrefix) + std::string(suffix);
  const char* v = std::getenv(name.c_str());
  if (!v || !json::IsValidUtf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = SeqLen(static_cast<unsigned char>(s[begin]));
    if (begin + len > s.size() || !IsWhiteSpace(Decode(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = end - start;
    if (SeqLen(static_cast<unsigned char>(s[start])) != len || !IsWhiteSpace(Decode(s, start, len))) break;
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
