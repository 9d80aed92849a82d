// The endpoints list parser and the probe plan over any text: every
// candidate is non-empty, trimmed and no comment, and a forced plan is a
// permutation that probes the previous selection last.
#include "app/panel/panel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = tamrix::panel::ParseEndpointsList(text);
  for (const auto& c : list) {
    if (c.empty() || c.front() == '#') std::abort();
    if (c.front() == ' ' || c.back() == ' ' || c.front() == '\t' || c.back() == '\t') std::abort();
  }
  if (list.empty()) return 0;
  tamrix::panel::PanelSelection prev{tamrix::panel::TrimSlashes(list[size % list.size()]), 1, 1};
  auto plan = tamrix::panel::PlanProbes(list, true, prev);
  if (plan.order.size() != list.size() || !plan.rotated) std::abort();
  auto sorted = plan.order;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != i) std::abort();
  // The first candidate equal to the previous selection comes last.
  if (plan.order.back() != *tamrix::panel::FindPanelCandidate(list, prev.url)) std::abort();
  (void)tamrix::panel::CandidateAllowed(list.front(), true);
  return 0;
}
