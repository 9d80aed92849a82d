// The application's settings document "settings.json": four typed sections
// (general, sync, customRules, subscriptionRules), six JSON sections that the
// web UI owns and that are stored without looking inside, and three members
// of bookkeeping. One value for the whole application, shared behind one
// blocking lock; every change copies it, writes the whole file and installs
// the copy only after the write succeeded.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::config {

struct GeneralConfig {
  std::string app_log_days = "30";
  bool autostart = true;
  bool silent = false;
  bool admin_autostart = false;

  bool operator==(const GeneralConfig&) const = default;
};

// The subscription sync period, in the order of its words.
enum class SyncInterval { Manual, Hourly, SixHourly, Daily };
inline constexpr std::array<std::string_view, 4> kSyncIntervalNames{"manual", "hourly", "six-hourly", "daily"};
inline std::string_view SyncIntervalName(SyncInterval i) { return kSyncIntervalNames[static_cast<size_t>(i)]; }

struct SyncSettings {
  SyncInterval interval = SyncInterval::SixHourly;
  bool operator==(const SyncSettings&) const = default;
};

struct CustomRule {
  std::string id;
  std::string rule_type;
  std::string value;
  std::string target;
  bool enabled = false;
  std::vector<std::string> flags;
  bool operator==(const CustomRule&) const = default;
};

struct CustomRulesConfig {
  bool master_enabled = true;
  std::vector<CustomRule> rules;
  bool operator==(const CustomRulesConfig&) const = default;
};

struct SubscriptionRulesConfig {
  bool master_enabled = true;
  std::vector<std::string> disabled_lines;
  bool operator==(const SubscriptionRulesConfig&) const = default;
};

// Members in declaration order, which is also the order of the file's keys.
// A default-constructed value has the built-in general defaults; the
// document's own defaults (environment included) are DefaultSettings().
struct Settings {
  uint32_t version = 1;
  GeneralConfig general;
  SyncSettings sync;
  // The web UI's sections: absent and JSON null are the same.
  std::optional<boost::json::value> sysproxy, tun, dns, sniffer, kelvan, resources;
  CustomRulesConfig custom_rules;
  SubscriptionRulesConfig subscription_rules;
  std::vector<std::string> last_known_proxy_groups;
  std::optional<std::string> dns_origin;

  bool operator==(const Settings&) const = default;
};

// The sections that can be applied one at a time, in this order.
enum class SettingsSection {
  General,
  Sync,
  Sysproxy,
  Tun,
  Dns,
  Sniffer,
  Kelvan,
  Resources,
  CustomRules,
  SubscriptionRules,
};
inline constexpr std::array<std::string_view, 10> kSectionNames{
    "general", "sync", "sysproxy", "tun", "dns", "sniffer", "kelvan", "resources", "customRules", "subscriptionRules"};

// The shared document and its lock (registered once at start-up).
struct SettingsState {
  std::mutex mu;
  Settings doc;
};

// The general defaults, built afresh on every call: "30", true, false, false,
// each replaced by VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS, _AUTOSTART, _SILENT
// and _ADMINAUTOSTART when set.
GeneralConfig GeneralConfigDefault();
// The variable VELTRANE_CONFIG_GENERAL_<suffix> as a boolean: "true" or
// "false" after trimming, in any ASCII letter case; unset or not UTF-8 gives
// the built-in value silently, anything else with a warning.
bool GeneralEnvBool(std::string_view suffix, bool builtin);
// One member each, as a missing member of a read "general" takes it.
std::string DefaultAppLogDays();
bool DefaultAutostart();
bool DefaultSilent();
bool DefaultAdminAutostart();

// A fresh document: version 1, the general defaults, six-hourly, no web UI
// sections, rules enabled and empty, no groups, no DNS origin.
Settings DefaultSettings();

// Text trimmed of Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace tamrix::config
