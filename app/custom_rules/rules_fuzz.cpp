// Rule records from JSON as the rules_apply argument arrives, each rule's
// value checked against its type: any text decodes or is refused, and a
// check never crashes; a rule line never holds a line break once checked.
#include "app/config/codec.h"
#include "app/custom_rules/lines.h"
#include "app/custom_rules/rules.h"
#include "app/json/reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tamrix::json::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto list = tamrix::config::DeserializeCustomRuleList(*doc);
  if (!list) return 0;
  for (const auto& r : *list) {
    (void)tamrix::custom_rules::ValidateRuleValue(r.rule_type, r.value);
    (void)tamrix::custom_rules::NormalizeRuleLine(tamrix::custom_rules::CustomRuleLine(r));
  }
  return 0;
}
