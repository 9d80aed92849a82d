#include "app/device/device.h"

#include "app/json/utf8.h"
#include "app/json/writer.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tamrix::device {

std::string HostnameOr(std::optional<std::string> name) {
  if (!name || name->empty() || !json::IsValidUtf8(*name)) return "Desktop";
  return *name;
}

std::optional<std::string> PrettyName(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view v = line.substr(kKey.size());
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < v.size()) {
        out.push_back(v[++i]);
      } else {
        out.push_back(c);
      }
    }
    found = out;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string OsText(std::optional<std::string> kernel_release, std::optional<std::string> pretty_name) {
  if (!kernel_release || kernel_release->empty()) return "Unknown";
  return "Linux " + *kernel_release + " (" + pretty_name.value_or("Unknown") + ")";
}

std::string DeviceMetaJson(const App& app) {
  std::optional<std::string> host, release, pretty;
  struct utsname u {};
  if (uname(&u) == 0) {
    host = u.nodename;
    release = u.release;
  }
  for (const char* f : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(f);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    pretty = PrettyName(ss.str());
    break;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("hostname").String(HostnameOr(host));
  w.Key("os").String(OsText(release, pretty));
  w.Key("app_version").String(app.context().version);
  w.EndObject();
  return w.Take();
}

}  // namespace tamrix::device
