// Fuzzes filter_rule_lines and the plain-text rule-set reading: the first
// input line is the query, the rest the rule lines; the window never
// exceeds its limit, matches come in list order and keep their lines.
#include "app/json/utf8.h"
#include "app/resources/rule_lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The rule lines of a file are valid UTF-8 (the reader refuses others).
  if (!tamrix::json::IsValidUtf8(text)) return 0;
  using namespace tamrix::resources;
  size_t nl = text.find('\n');
  std::string query(text.substr(0, nl == std::string_view::npos ? text.size() : nl));
  auto lines = PlainRuleLines(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  size_t limit = size % 7;
  auto r = FilterRuleLines(lines, query, limit);
  if (r.entries.size() > limit || r.matched > lines.size() || r.entries.size() > r.matched) std::abort();
  size_t last = 0;
  for (size_t i = 0; i < r.entries.size(); ++i) {
    const auto& e = r.entries[i];
    if (e.index >= lines.size() || e.line != lines[e.index] || (i > 0 && e.index <= last)) std::abort();
    last = e.index;
  }
  (void)LowerFull(query);
  return 0;
}
