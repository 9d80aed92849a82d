// The rule-line window that both rule-reading commands answer with: lines
// matching a search text (full Unicode lower-case mapping, White_Space
// trimmed), at most a limit of them, and the matched count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::resources {

inline constexpr uint64_t kDefaultRuleLimit = 200;
inline constexpr uint64_t kMaxRuleLimit = 2000;

// 200 when absent, else at most 2000; 0 stays 0.
size_t EffectiveLimit(std::optional<uint64_t> limit);

struct RuleLineEntry {
  std::string line;
  size_t index = 0;
  std::string normalized_line;
};

struct FilterResult {
  size_t matched = 0;
  std::vector<RuleLineEntry> entries;
};

FilterResult FilterRuleLines(const std::vector<std::string>& lines, const std::optional<std::string>& query,
                             size_t limit);

// The full Unicode lower-case mapping of a UTF-8 text (ICU, root locale).
std::string LowerFull(std::string_view s);

// A rule-set file's text as plain lines: split at line feeds, each trimmed
// of Unicode white space, empty lines and "#" comments dropped.
std::vector<std::string> PlainRuleLines(std::string_view text);

// The JSON of the entries: [{"line","index","normalizedLine"}, ...].
std::string RuleEntriesJson(const std::vector<RuleLineEntry>& entries);

}  // namespace tamrix::resources
