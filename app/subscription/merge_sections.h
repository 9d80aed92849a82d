// Folding the user's local settings into the subscription's engine
// configuration: the web UI's engine sections, the custom and switched-off
// rules and a DIRECT rule for the service host. Pure: text and inputs in,
// configuration text out; no file, lock or network.
#pragma once

#include "app/reload/reload.h"
#include "app/result/expected.h"
#include "core/common/yaml/value.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::subscription {

namespace yaml = ::veltrane::yaml;

struct MergeInputs {
  std::vector<std::string> custom_rule_lines;  // rendered, enabled, in order
  std::vector<std::string> disabled_lines;     // normalised subscription lines to drop
  bool master_enabled = true;                  // false keeps only the subscription's MATCH lines
  reload::LocalSections local;
  std::optional<std::string> panel_host;
};

struct MergeError {
  enum class Kind { Parse, NotMapping, RulesNotSequence, Encode } kind;
  std::string detail;  // the reader's or writer's text
  // "yaml parse: …", "yaml top-level is not a mapping",
  // "yaml `rules` field is not a sequence", "yaml encode: …".
  std::string Display() const;
};

// The merged configuration, or the input text itself when nothing is to
// be merged and the built-in DNS settings are already in place.
Expected<std::string, MergeError> MergeLocalSections(const std::string& text, const MergeInputs& in);

// Whether a subscription answer is an engine configuration that can route
// anything: a mapping holding a non-empty `proxies` list, `proxy-providers`
// mapping or `proxy-groups` list. Else a one-line account of what came back
// (its kind and top-level keys, never its values), so an error page or a
// service envelope never replaces the user's configuration.
Expected<void, std::string> CheckSubscriptionConfig(std::string_view text);

// Folds the dns settings section (or the built-in one when absent) into the
// root's dns mapping and hosts; whether either changed.
bool MergeDnsSection(yaml::Mapping& root, const std::optional<boost::json::value>& section);

// "IP-CIDR,<h>/32,DIRECT,no-resolve", "IP-CIDR6,<h>/128,DIRECT,no-resolve"
// or "DOMAIN,<h>,DIRECT".
std::string DirectRuleForHost(std::string_view host);

// Whether a host can stand in a rule line: no comma, white space or
// control character, which would add fields to the line or break it.
bool HostFitsRuleLine(std::string_view host);

struct DevCoexistOverrides {
  std::string tun_device = "utun2027";
  std::string dns_listen = "127.0.0.1:35354";
  int64_t mixed_port = 33894;
};
// From VELTRANE_DEV_COEXIST: "1", or "true" in any ASCII case.
std::optional<DevCoexistOverrides> DevCoexistEnabled();

// The field copies: each reads one key of a settings object and stores
// the converted value under the engine key; a missing or bad value leaves
// the mapping as it was (bad numbers are logged at debug level).
void CopyBoolField(const boost::json::object& s, std::string_view key, yaml::Mapping& m, std::string_view engine_key);
void CopyTextField(const boost::json::object& s, std::string_view key, yaml::Mapping& m, std::string_view engine_key);
void CopyIntField(const boost::json::object& s, std::string_view key, yaml::Mapping& m, std::string_view engine_key,
                  int64_t min, int64_t max);
void CopyTextListField(const boost::json::object& s, std::string_view key, yaml::Mapping& m,
                       std::string_view engine_key);
// Like CopyTextListField, but an empty result leaves the engine key alone.
void CopyNonemptyTextListField(const boost::json::object& s, std::string_view key, yaml::Mapping& m,
                               std::string_view engine_key);
void CopyIntListField(const boost::json::object& s, std::string_view key, yaml::Mapping& m,
                      std::string_view engine_key);
// Split at commas, trimmed, empty pieces dropped.
std::vector<std::string> SplitCommaList(std::string_view s);
// Split at commas and blanks, trimmed, empty pieces dropped.
std::vector<std::string> SplitHostValues(std::string_view s);

}  // namespace tamrix::subscription
