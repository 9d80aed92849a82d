// Read-only views of the YAML texts the resource commands read: the
// composed engine configuration, the subscription configuration as fetched,
// and a rule-provider file. Each takes the few keys it needs and passes
// over every other; a known key given twice, a member of the wrong kind, a
// second document or nesting deeper than 128 levels fails the whole text.
#pragma once

#include "app/result/expected.h"
#include "core/common/yaml/value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::resources {

namespace yaml = ::veltrane::yaml;

struct YamlProvider {
  std::optional<std::string> type, behavior, url, path;
  std::optional<uint64_t> interval;
};

// By name in ascending byte order; a repeated name keeps the later entry.
using ProviderMap = std::map<std::string, YamlProvider>;

struct YamlRoot {
  std::optional<ProviderMap> rule_providers;
};

struct YamlProxyGroup {
  std::optional<std::string> name;
};

struct CombinedRoot {
  std::optional<ProviderMap> rule_providers;
  std::optional<std::vector<YamlProxyGroup>> proxy_groups;
};

struct YamlRulesRoot {
  std::optional<std::vector<std::string>> rules;
};

struct PayloadEnvelope {
  std::optional<yaml::Value> payload;  // with its tags
};

Expected<YamlRoot, std::string> ParseConfigYamlRoot(std::string_view text);
Expected<CombinedRoot, std::string> ParseCombinedRoot(std::string_view text);
Expected<YamlRulesRoot, std::string> ParseRulesRoot(std::string_view text);
Expected<PayloadEnvelope, std::string> ParsePayloadEnvelope(std::string_view text);

// A rule-set file's rule lines: the text elements of an untagged payload
// list (each element's tags removed, other kinds dropped), an empty list for
// any other payload, or the plain-text lines when the text is no envelope.
std::vector<std::string> RuleSetLines(std::string_view text);

// The number of elements of the payload once its tags are removed; none
// for a text that is no envelope, has no payload or a payload of another kind.
std::optional<uint64_t> RuleSetCount(std::string_view text);

}  // namespace tamrix::resources
