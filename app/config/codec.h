// The settings document in JSON, both ways, and the operations on one named
// section. Reading is strict about shape and lenient about absence: a record
// is an object (unknown keys skipped, missing keys defaulted) or an array of
// its fields in order; a repeated key, a wrong type, nesting of 128 levels or
// anything after the value rejects the whole text. Writing puts every key in
// declaration order; objects inside the web UI's sections come out with
// their keys sorted.
#pragma once

#include "app/config/settings.h"
#include "app/errors/app_error.h"
#include "app/json/reader.h"
#include "app/json/writer.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tamrix::config {

// The whole text of "settings.json"; the error is the reader's (with its
// position) or the decoder's ("invalid type: ..., expected struct Settings").
Expected<Settings, json::Error> DeserializeSettings(std::string_view text);
// A SyncSettings document: the "sync" member's form, and the legacy file
// "sync-settings.json".
Expected<SyncSettings, json::Error> DeserializeSyncSettings(std::string_view text);

// The interval argument of config_set_interval: its word, or an object with
// the word as its one key holding null.
Expected<SyncInterval, json::Error> DecodeSyncInterval(const boost::json::value& v);

// The rules records under their own names: the decoders of the rules_apply
// arguments, and the writers of custom_rules_load's answer and of the
// "subscriptionRules" member (written into an object being written).
Expected<std::vector<CustomRule>, json::Error> DeserializeCustomRuleList(const boost::json::value& v);
Expected<CustomRulesConfig, json::Error> DecodeCustomRulesConfig(const boost::json::value& v);
Expected<SubscriptionRulesConfig, json::Error> DecodeSubscriptionRulesConfig(const boost::json::value& v);
void WriteCustomRulesConfig(json::Writer& w, const CustomRulesConfig& c);
std::string SerializeCustomRulesConfig(const CustomRulesConfig& c);
void SerializeSubscriptionRulesConfig(json::Writer& w, const SubscriptionRulesConfig& c);

// The compact form the settings commands answer with.
std::string SettingsToJson(const Settings& s);
// The file's form: indented by two spaces, ": " after keys, "[]" and "{}"
// for empty containers, no line feed at the end.
std::string SettingsToFileText(const Settings& s);

// One of the ten section names, exactly; UnknownSection with the text.
AppResult<SettingsSection> ParseSectionName(std::string_view name);
// Decodes value as the named section and replaces that member of s; on any
// error (UnknownSection, Json) s is left exactly as it was. A "general"
// value takes the general defaults of this moment for what it lacks.
AppResult<void> ApplySection(Settings& s, std::string_view name, const boost::json::value& value);
// A seeded default: like ApplySection, but a web UI section stored as an
// object keeps every field it has and takes from value only the fields it
// lacks (a field present with null counts as present); a value that is not
// an object then adds nothing.
AppResult<void> SeedSectionValue(Settings& s, std::string_view name, const boost::json::value& value);
// What a reset of one section leaves: the general defaults of this moment,
// six-hourly, no web UI section, enabled and empty rules.
void ResetSection(Settings& s, SettingsSection section);

// One entry of config_seed_sections' `sections`: {"name", "value"} or
// [name, value].
struct SeedSection {
  std::string name;
  boost::json::value value;
};
Expected<std::vector<SeedSection>, json::Error> DecodeSeedSections(const boost::json::value& v);

}  // namespace tamrix::config
