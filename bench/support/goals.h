// A bench's speed goals, checked at the end of its run: each goal is a
// ratio of two rows' throughput (bytes per second), or a row's own counter
// (a ratio measured paired within the row), against a floor. Each goal
// whose rows ran prints its median over the repetitions and "goal met" or
// "below goal"; goals whose rows were filtered out print nothing.
#pragma once

#include "bench/support/harness.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace veltrane::bench {

struct Goal {
  std::string what;     // printed
  std::string row;      // a row's name, without "/real_time"
  std::string base;     // the row it is divided by; empty: counter of row
  std::string counter;  // with base empty
  double floor = 0;
};

namespace detail {

// The console's output, and each row's repetitions kept by name.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  // Colour on a terminal only, as the default reporter has it.
  GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      const std::string rt = "/real_time";
      if (name.size() > rt.size() && name.compare(name.size() - rt.size(), rt.size(), rt) == 0) {
        name.resize(name.size() - rt.size());
      }
      auto& m = rows[name];
      for (const auto& [k, c] : r.counters) m[k].push_back(c.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> rows;
};

}  // namespace detail

// The body of main: runs the benchmarks given on the command line, then
// prints each goal. Returns main's status (1 on unknown flags only; a goal
// missed is printed, not failed, since a loaded machine misses it too).
inline int RunWithGoals(int argc, char** argv, const std::vector<Goal>& goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  detail::GoalReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto median = [&](const std::string& row, const std::string& counter, double* out) {
    auto r = rep.rows.find(row);
    if (r == rep.rows.end()) return false;
    auto c = r->second.find(counter);
    if (c == r->second.end() || c->second.empty()) return false;
    *out = Median(c->second);
    return true;
  };
  for (const Goal& g : goals) {
    double v = 0, b = 0;
    if (g.base.empty()) {
      if (!median(g.row, g.counter, &v)) continue;
    } else {
      if (!median(g.row, "bytes_per_second", &v) || !median(g.base, "bytes_per_second", &b) || b <= 0) continue;
      v /= b;
    }
    std::printf("%s: %.3f (goal >= %.2f): %s\n", g.what.c_str(), v, g.floor, v >= g.floor ? "goal met" : "below goal");
  }
  return 0;
}

}  // namespace veltrane::bench
