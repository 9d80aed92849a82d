#include "app/custom_rules/lines.h"

namespace tamrix::custom_rules {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool IsMatchType(std::string_view s) { return Upper(s) == "MATCH"; }

std::string CustomRuleLine(const config::CustomRule& r) {
  std::string line =
      IsMatchType(r.rule_type) ? "MATCH," + r.target : r.rule_type + "," + r.value + "," + r.target;
  for (const auto& f : r.flags) {
    line += ',';
    line += f;
  }
  return line;
}

std::string NormalizeRuleLine(std::string_view line) {
  std::string_view t = config::TrimSpace(line);
  size_t comma = t.find(',');
  if (comma == std::string_view::npos) return Upper(t);
  return Upper(config::TrimSpace(t.substr(0, comma))) + std::string(t.substr(comma));
}

}  // namespace tamrix::custom_rules
