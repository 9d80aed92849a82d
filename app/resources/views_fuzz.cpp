// Fuzzes every view over arbitrary YAML and the rule-set file reading: any
// text decodes or fails with a message, never a crash, and a listed
// provider or line keeps what the view promises.
#include "app/resources/views.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tamrix::resources;
  if (auto r = ParseConfigYamlRoot(text); !r.ok() && r.error().empty()) std::abort();
  if (auto r = ParseCombinedRoot(text); r.ok() && r->proxy_groups) {
    for (const auto& g : *r->proxy_groups) (void)g.name;
  } else if (!r.ok() && r.error().empty()) {
    std::abort();
  }
  if (auto r = ParseRulesRoot(text); !r.ok() && r.error().empty()) std::abort();
  auto env = ParsePayloadEnvelope(text);
  auto lines = RuleSetLines(text);
  auto count = RuleSetCount(text);
  // A counted payload never lists more lines than it has elements.
  if (count && lines.size() > *count) std::abort();
  if (!env.ok()) {
    // Plain text: no listed line is empty or a comment.
    for (const auto& l : lines) {
      if (l.empty() || l.front() == '#') std::abort();
    }
  }
  return 0;
}
