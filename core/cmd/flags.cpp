#include "core/cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace veltrane::cmd {

namespace {

int64_t ParseInt(std::string_view s, bool* ok) {
  int64_t v = 0;
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  *ok = !t.empty() && ec == std::errc() && p == t.data() + t.size();
  return *ok ? v : 0;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

std::string* TextField(Flags* f, std::string_view name) {
  if (name == "d") return &f->HomeDir;
  if (name == "f") return &f->ConfigFile;
  if (name == "config") return &f->ConfigString;
  if (name == "age-secret-key") return &f->AgeSecretKey;
  if (name == "ext-ui") return &f->ExternalUI;
  if (name == "ext-ctl") return &f->ExternalController;
  if (name == "ext-ctl-tls") return &f->ExternalControllerTLS;
  if (name == "ext-ctl-unix") return &f->ExternalControllerUnix;
  if (name == "ext-ctl-pipe") return &f->ExternalControllerPipe;
  if (name == "secret") return &f->Secret;
  if (name == "post-up") return &f->PostUp;
  if (name == "post-down") return &f->PostDown;
  return nullptr;
}

bool* SwitchField(Flags* f, std::string_view name) {
  if (name == "m") return &f->GeodataMode;
  if (name == "v") return &f->Version;
  if (name == "t") return &f->TestConfig;
  return nullptr;
}

}  // namespace

int64_t GetIntEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  bool ok = false;
  return ParseInt(v, &ok);
}

const std::vector<FlagInfo>& FlagTable() {
  static const std::vector<FlagInfo> table = {
      {"d", "VEXEL_HOME_DIR", "set configuration directory"},
      {"f", "VEXEL_CONFIG_FILE", "specify configuration file"},
      {"config", "VEXEL_CONFIG_STRING", "specify base64-encoded configuration string"},
      {"age-secret-key", "VEXEL_AGE_SECRET_KEY", "specify age secret key to decrypt configuration"},
      {"ext-ui", "VEXEL_OVERRIDE_EXTERNAL_UI_DIR", "override external ui directory"},
      {"ext-ctl", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER", "override external controller address"},
      {"ext-ctl-tls", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_TLS", "override external controller tls address"},
      {"ext-ctl-unix", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", "override external controller unix address"},
      {"ext-ctl-pipe", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_PIPE", "override external controller pipe address"},
      {"ext-ctl-routing-mark", "VEXEL_OVERRIDE_EXTERNAL_CONTROLLER_ROUTING_MARK",
       "override external controller routing mark", false, true},
      {"secret", "VEXEL_OVERRIDE_SECRET", "override secret for RESTful API"},
      {"post-up", "VEXEL_POST_UP", "set post-up script"},
      {"post-down", "VEXEL_POST_DOWN", "set post-down script"},
      {"m", "", "set geodata mode", true},
      {"v", "", "show current version of kelvan", true},
      {"t", "", "test configuration and exit", true},
  };
  return table;
}

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

ParseResult ParseFlags(const std::vector<std::string>& args, const EnvLookup& env, Flags* out) {
  for (const FlagInfo& fi : FlagTable()) {
    if (fi.env.empty()) continue;
    std::optional<std::string> v = env(fi.env.c_str());
    if (fi.is_number) {
      bool ok = false;
      out->ExternalControllerRoutingMark = v ? ParseInt(*v, &ok) : 0;
    } else {
      *TextField(out, fi.name) = v.value_or("");
    }
  }

  ParseResult res;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, fmt::format("bad flag syntax: {}", a), {}};
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (bool* sw = SwitchField(out, name)) {
      if (value) {
        std::optional<bool> b = ParseBool(*value);
        if (!b) {
          return {ParseOutcome::kError,
                  fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name), {}};
        }
        *sw = *b;
      } else {
        *sw = true;
      }
      continue;
    }
    std::string* text = TextField(out, name);
    bool number = name == "ext-ctl-routing-mark";
    if (text == nullptr && !number) {
      if (name == "h" || name == "help") return {ParseOutcome::kHelp, {}, {}};
      return {ParseOutcome::kError, fmt::format("flag provided but not defined: -{}", name), {}};
    }
    if (!value) {
      if (i + 1 >= args.size()) return {ParseOutcome::kError, fmt::format("flag needs an argument: -{}", name), {}};
      value = args[++i];
    }
    if (number) {
      bool ok = false;
      int64_t v = ParseInt(*value, &ok);
      if (!ok) {
        return {ParseOutcome::kError, fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name), {}};
      }
      out->ExternalControllerRoutingMark = v;
    } else {
      *text = std::string(*value);
    }
  }
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

std::string Usage(std::string_view program) {
  std::vector<const FlagInfo*> sorted;
  for (const FlagInfo& fi : FlagTable()) sorted.push_back(&fi);
  std::sort(sorted.begin(), sorted.end(), [](const FlagInfo* a, const FlagInfo* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagInfo* fi : sorted) {
    const char* kind = fi->is_switch ? "" : (fi->is_number ? " int" : " string");
    out += fmt::format("  -{}{}\n    \t{}", fi->name, kind, fi->usage);
    if (!fi->env.empty()) out += fmt::format(" (default from {})", fi->env);
    out += "\n";
  }
  return out;
}

}  // namespace veltrane::cmd
