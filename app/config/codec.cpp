#include "app/config/codec.h"

#include "app/json/decode.h"
#include "app/json/writer.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <span>

namespace tamrix::config {
namespace {

namespace bj = boost::json;
using json::Error;

template <typename T>
using Decoded = Expected<T, Error>;

Error E(std::string message) { return Error{std::move(message), 0, 0}; }

constexpr size_t kMaxDepth = 128;

std::string_view Key(const bj::key_value_pair& kv) { return {kv.key().data(), kv.key().size()}; }

template <typename T>
Expected<void, Error> Put(T& dst, Decoded<T> r) {
  if (!r) return Fail(std::move(r).error());
  dst = std::move(r).value();
  return {};
}

using FieldFn = std::function<Expected<void, Error>(size_t, const bj::value&)>;

// Walks a record given as an object (members matched by exact key, unknown
// ones skipped) or as an array of its fields in order; which fields were
// given comes back. Anything else is the invalid-type error naming record.
Decoded<std::vector<bool>> Fields(const bj::value& v, std::string_view record, std::span<const std::string_view> names,
                                  const FieldFn& fn) {
  std::vector<bool> seen(names.size(), false);
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != Key(kv)) continue;
        if (auto r = fn(i, kv.value()); !r) return Fail(std::move(r).error());
        seen[i] = true;
        break;
      }
    }
    return seen;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    for (size_t i = 0; i < a.size() && i < names.size(); ++i) {
      if (auto r = fn(i, a[i]); !r) return Fail(std::move(r).error());
      seen[i] = true;
    }
    // After the last field the closing bracket is due.
    if (a.size() > names.size()) return Fail(E("trailing characters"));
    return seen;
  }
  return Fail(E(json::InvalidType(v, record)));
}

Decoded<std::vector<std::string>> StringList(const bj::value& v) {
  if (!v.is_array()) return Fail(E(json::InvalidType(v, "a sequence")));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    auto s = json::DecodeString(e);
    if (!s) return Fail(std::move(s).error());
    out.push_back(std::move(s).value());
  }
  return out;
}

Decoded<std::optional<bj::value>> OptValue(const bj::value& v) {
  if (v.is_null()) return std::optional<bj::value>();
  return std::optional<bj::value>(v);
}

Decoded<std::optional<std::string>> OptString(const bj::value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = json::DecodeString(v);
  if (!s) return Fail(std::move(s).error());
  return std::optional<std::string>(std::move(s).value());
}

// The interval: one of the four words, or an object with one member named
// by a word and holding null. in_file: how the file's reader words a value
// of another kind; decoding an already-read value words it as a type error.
Decoded<SyncInterval> Interval(const bj::value& v, bool in_file) {
  auto word = [](std::string_view w) -> Decoded<SyncInterval> {
    for (size_t i = 0; i < kSyncIntervalNames.size(); ++i) {
      if (kSyncIntervalNames[i] == w) return static_cast<SyncInterval>(i);
    }
    return Fail(E(json::UnknownVariant(w, kSyncIntervalNames)));
  };
  if (v.is_string()) return word(std::string_view(v.get_string().data(), v.get_string().size()));
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.size() != 1) return Fail(E(json::InvalidValue(v, "map with a single key")));
    auto w = word(Key(*o.begin()));
    if (!w) return w;
    if (!o.begin()->value().is_null()) return Fail(E(json::InvalidType(o.begin()->value(), "unit variant")));
    return w;
  }
  if (in_file) return Fail(E("expected value"));
  return Fail(E(json::InvalidType(v, "string or map")));
}

Decoded<GeneralConfig> General(const bj::value& v) {
  static constexpr std::string_view kNames[] = {"appLogDays", "autostart", "silent", "adminAutostart"};
  GeneralConfig g;
  auto seen = Fields(v, "struct GeneralConfig", kNames, [&](size_t i, const bj::value& f) -> Expected<void, Error> {
    switch (i) {
      case 0:
        return Put(g.app_log_days, json::DecodeString(f));
      case 1:
        return Put(g.autostart, json::DecodeBool(f));
      case 2:
        return Put(g.silent, json::DecodeBool(f));
      default:
        return Put(g.admin_autostart, json::DecodeBool(f));
    }
  });
  if (!seen) return Fail(std::move(seen).error());
  // Only what is missing reads the environment.
  if (!(*seen)[0]) g.app_log_days = DefaultAppLogDays();
  if (!(*seen)[1]) g.autostart = DefaultAutostart();
  if (!(*seen)[2]) g.silent = DefaultSilent();
  if (!(*seen)[3]) g.admin_autostart = DefaultAdminAutostart();
  return g;
}

Decoded<SyncSettings> Sync(const bj::value& v, bool in_file) {
  static constexpr std::string_view kNames[] = {"interval"};
  SyncSettings s;
  auto seen = Fields(v, "struct SyncSettings", kNames,
                     [&](size_t, const bj::value& f) { return Put(s.interval, Interval(f, in_file)); });
  if (!seen) return Fail(std::move(seen).error());
  return s;
}

Decoded<CustomRule> Rule(const bj::value& v) {
  static constexpr std::string_view kNames[] = {"id", "ruleType", "value", "target", "enabled", "flags"};
  CustomRule r;
  auto seen = Fields(v, "struct CustomRule", kNames, [&](size_t i, const bj::value& f) -> Expected<void, Error> {
    switch (i) {
      case 0:
        return Put(r.id, json::DecodeString(f));
      case 1:
        return Put(r.rule_type, json::DecodeString(f));
      case 2:
        return Put(r.value, json::DecodeString(f));
      case 3:
        return Put(r.target, json::DecodeString(f));
      case 4:
        return Put(r.enabled, json::DecodeBool(f));
      default:
        return Put(r.flags, StringList(f));
    }
  });
  if (!seen) return Fail(std::move(seen).error());
  for (size_t i = 0; i < 5; ++i) {
    if ((*seen)[i]) continue;
    if (v.is_array()) return Fail(E(json::InvalidLength(v.get_array().size(), "struct CustomRule with 6 elements")));
    return Fail(E(json::MissingField(kNames[i])));
  }
  return r;
}

Decoded<std::vector<CustomRule>> RuleList(const bj::value& v) {
  if (!v.is_array()) return Fail(E(json::InvalidType(v, "a sequence")));
  std::vector<CustomRule> out;
  for (const auto& e : v.get_array()) {
    auto r = Rule(e);
    if (!r) return Fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Decoded<CustomRulesConfig> CustomRules(const bj::value& v) {
  static constexpr std::string_view kNames[] = {"masterEnabled", "rules"};
  CustomRulesConfig c;
  auto seen = Fields(v, "struct CustomRulesConfig", kNames, [&](size_t i, const bj::value& f) -> Expected<void, Error> {
    if (i == 0) return Put(c.master_enabled, json::DecodeBool(f));
    return Put(c.rules, RuleList(f));
  });
  if (!seen) return Fail(std::move(seen).error());
  return c;
}

Decoded<SubscriptionRulesConfig> SubscriptionRules(const bj::value& v) {
  static constexpr std::string_view kNames[] = {"masterEnabled", "disabledLines"};
  SubscriptionRulesConfig c;
  auto seen = Fields(v, "struct SubscriptionRulesConfig", kNames,
                     [&](size_t i, const bj::value& f) -> Expected<void, Error> {
                       if (i == 0) return Put(c.master_enabled, json::DecodeBool(f));
                       return Put(c.disabled_lines, StringList(f));
                     });
  if (!seen) return Fail(std::move(seen).error());
  return c;
}

std::optional<bj::value>& WebSection(Settings& s, SettingsSection sec) {
  switch (sec) {
    case SettingsSection::Sysproxy:
      return s.sysproxy;
    case SettingsSection::Tun:
      return s.tun;
    case SettingsSection::Dns:
      return s.dns;
    case SettingsSection::Sniffer:
      return s.sniffer;
    case SettingsSection::Kelvan:
      return s.kelvan;
    default:
      return s.resources;
  }
}

Decoded<Settings> DecodeSettings(const bj::value& v) {
  static constexpr std::string_view kNames[] = {"version",     "general",           "sync",
                                                "sysproxy",    "tun",               "dns",
                                                "sniffer",     "kelvan",            "resources",
                                                "customRules", "subscriptionRules", "lastKnownProxyGroups",
                                                "dnsOrigin"};
  Settings s;
  auto seen = Fields(v, "struct Settings", kNames, [&](size_t i, const bj::value& f) -> Expected<void, Error> {
    switch (i) {
      case 0:
        return Put(s.version, json::DecodeU32(f));
      case 1:
        return Put(s.general, General(f));
      case 2:
        return Put(s.sync, Sync(f, true));
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
        return Put(WebSection(s, static_cast<SettingsSection>(i - 1)), OptValue(f));
      case 9:
        return Put(s.custom_rules, CustomRules(f));
      case 10:
        return Put(s.subscription_rules, SubscriptionRules(f));
      case 11:
        return Put(s.last_known_proxy_groups, StringList(f));
      default:
        return Put(s.dns_origin, OptString(f));
    }
  });
  if (!seen) return Fail(std::move(seen).error());
  if (!(*seen)[1]) s.general = GeneralConfigDefault();
  return s;
}

Decoded<bj::value> ReadDocument(std::string_view text) {
  json::ReadOptions o;
  o.max_depth = kMaxDepth;
  o.allow_trailing = false;
  return json::Read(text, o);
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteOptValue(json::Writer& w, const std::optional<bj::value>& v) {
  if (v) {
    w.Value(*v);
  } else {
    w.Null();
  }
}

// Re-indents compact JSON: the writer puts no white space outside strings.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Decoded<SeedSection> Seed(const bj::value& v) {
  SeedSection s;
  if (v.is_object()) {
    const auto& o = v.get_object();
    auto name = o.find("name");
    auto value = o.find("value");
    if (name != o.end()) {
      auto n = json::DecodeString(name->value());
      if (!n) return Fail(std::move(n).error());
      s.name = std::move(n).value();
    }
    if (name == o.end()) return Fail(E(json::MissingField("name")));
    if (value == o.end()) return Fail(E(json::MissingField("value")));
    s.value = value->value();
    return s;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() < 2) return Fail(E(json::InvalidLength(a.size(), "struct SeedSection with 2 elements")));
    if (a.size() > 2) return Fail(E(json::InvalidLength(a.size(), "fewer elements in array")));
    auto n = json::DecodeString(a[0]);
    if (!n) return Fail(std::move(n).error());
    s.name = std::move(n).value();
    s.value = a[1];
    return s;
  }
  return Fail(E(json::InvalidType(v, "struct SeedSection")));
}

}  // namespace

Expected<Settings, json::Error> DeserializeSettings(std::string_view text) {
  auto v = ReadDocument(text);
  if (!v) return Fail(std::move(v).error());
  return DecodeSettings(*v);
}

Expected<SyncSettings, json::Error> DeserializeSyncSettings(std::string_view text) {
  auto v = ReadDocument(text);
  if (!v) return Fail(std::move(v).error());
  return Sync(*v, true);
}

Expected<SyncInterval, json::Error> DecodeSyncInterval(const bj::value& v) { return Interval(v, false); }

Expected<std::vector<CustomRule>, json::Error> DeserializeCustomRuleList(const bj::value& v) { return RuleList(v); }
Expected<CustomRulesConfig, json::Error> DecodeCustomRulesConfig(const bj::value& v) { return CustomRules(v); }
Expected<SubscriptionRulesConfig, json::Error> DecodeSubscriptionRulesConfig(const bj::value& v) {
  return SubscriptionRules(v);
}

void WriteCustomRulesConfig(json::Writer& w, const CustomRulesConfig& c) {
  w.BeginObject();
  w.Key("masterEnabled").Bool(c.master_enabled);
  w.Key("rules").BeginArray();
  for (const auto& r : c.rules) {
    w.BeginObject();
    w.Key("id").String(r.id);
    w.Key("ruleType").String(r.rule_type);
    w.Key("value").String(r.value);
    w.Key("target").String(r.target);
    w.Key("enabled").Bool(r.enabled);
    w.Key("flags");
    WriteStrings(w, r.flags);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string SerializeCustomRulesConfig(const CustomRulesConfig& c) {
  json::Writer w;
  WriteCustomRulesConfig(w, c);
  return w.Take();
}

void SerializeSubscriptionRulesConfig(json::Writer& w, const SubscriptionRulesConfig& c) {
  w.Key("subscriptionRules").BeginObject();
  w.Key("masterEnabled").Bool(c.master_enabled);
  w.Key("disabledLines");
  WriteStrings(w, c.disabled_lines);
  w.EndObject();
}

std::string SettingsToJson(const Settings& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").Uint(s.version);
  w.Key("general").BeginObject();
  w.Key("appLogDays").String(s.general.app_log_days);
  w.Key("autostart").Bool(s.general.autostart);
  w.Key("silent").Bool(s.general.silent);
  w.Key("adminAutostart").Bool(s.general.admin_autostart);
  w.EndObject();
  w.Key("sync").BeginObject().Key("interval").String(SyncIntervalName(s.sync.interval)).EndObject();
  w.Key("sysproxy");
  WriteOptValue(w, s.sysproxy);
  w.Key("tun");
  WriteOptValue(w, s.tun);
  w.Key("dns");
  WriteOptValue(w, s.dns);
  w.Key("sniffer");
  WriteOptValue(w, s.sniffer);
  w.Key("kelvan");
  WriteOptValue(w, s.kelvan);
  w.Key("resources");
  WriteOptValue(w, s.resources);
  w.Key("customRules");
  WriteCustomRulesConfig(w, s.custom_rules);
  SerializeSubscriptionRulesConfig(w, s.subscription_rules);
  w.Key("lastKnownProxyGroups");
  WriteStrings(w, s.last_known_proxy_groups);
  w.Key("dnsOrigin");
  if (s.dns_origin) {
    w.String(*s.dns_origin);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::string SettingsToFileText(const Settings& s) { return Indent(SettingsToJson(s)); }

AppResult<SettingsSection> ParseSectionName(std::string_view name) {
  for (size_t i = 0; i < kSectionNames.size(); ++i) {
    if (kSectionNames[i] == name) return static_cast<SettingsSection>(i);
  }
  return Fail(AppError::UnknownSection(std::string(name)));
}

AppResult<void> ApplySection(Settings& s, std::string_view name, const boost::json::value& value) {
  auto section = ParseSectionName(name);
  if (!section) return Fail(std::move(section).error());
  auto json_error = [](Error e) { return AppError::Json(e.Display()); };
  switch (*section) {
    case SettingsSection::General: {
      auto g = General(value);
      if (!g) return Fail(json_error(std::move(g).error()));
      s.general = std::move(g).value();
      return {};
    }
    case SettingsSection::Sync: {
      auto y = Sync(value, false);
      if (!y) return Fail(json_error(std::move(y).error()));
      s.sync = *y;
      return {};
    }
    case SettingsSection::CustomRules: {
      auto c = CustomRules(value);
      if (!c) return Fail(json_error(std::move(c).error()));
      s.custom_rules = std::move(c).value();
      return {};
    }
    case SettingsSection::SubscriptionRules: {
      auto c = SubscriptionRules(value);
      if (!c) return Fail(json_error(std::move(c).error()));
      s.subscription_rules = std::move(c).value();
      return {};
    }
    default:
      WebSection(s, *section) = value.is_null() ? std::nullopt : std::optional<bj::value>(value);
      return {};
  }
}

AppResult<void> SeedSectionValue(Settings& s, std::string_view name, const boost::json::value& value) {
  auto section = ParseSectionName(name);
  if (!section) return Fail(std::move(section).error());
  if (*section < SettingsSection::Sysproxy || *section > SettingsSection::Resources) return ApplySection(s, name, value);
  auto& stored = WebSection(s, *section);
  if (!stored || !stored->is_object()) return ApplySection(s, name, value);
  // Another window may have saved the section since the caller read it:
  // only what it still lacks is filled in.
  if (!value.is_object()) return {};
  auto& have = stored->as_object();
  for (const auto& [k, v] : value.as_object()) {
    if (!have.contains(k)) have.emplace(k, v);
  }
  return {};
}

void ResetSection(Settings& s, SettingsSection section) {
  switch (section) {
    case SettingsSection::General:
      s.general = GeneralConfigDefault();
      break;
    case SettingsSection::Sync:
      s.sync = SyncSettings{};
      break;
    case SettingsSection::CustomRules:
      s.custom_rules = CustomRulesConfig{};
      break;
    case SettingsSection::SubscriptionRules:
      s.subscription_rules = SubscriptionRulesConfig{};
      break;
    default:
      WebSection(s, section).reset();
  }
}

Expected<std::vector<SeedSection>, json::Error> DecodeSeedSections(const boost::json::value& v) {
  if (!v.is_array()) return Fail(E(json::InvalidType(v, "a sequence")));
  std::vector<SeedSection> out;
  for (const auto& e : v.get_array()) {
    auto s = Seed(e);
    if (!s) return Fail(std::move(s).error());
    out.push_back(std::move(s).value());
  }
  return out;
}

}  // namespace tamrix::config
