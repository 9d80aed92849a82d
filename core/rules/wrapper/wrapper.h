// The run-time face of a top-level rule: a switch that turns it off and
// counters of how often it matched and missed, with the time of the last
// hit and miss. Everything is atomic, so the wrapper is matched from many
// tasks at once without a lock.
#pragma once

#include "core/common/errors/error.h"
#include "core/constant/rule.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::rules::wrapper {

// A point in time held as nanoseconds since the Unix epoch in one atomic;
// the zero value reads as the epoch.
class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  AtomicTime() = default;
  AtomicTime(const AtomicTime&) = delete;
  AtomicTime& operator=(const AtomicTime&) = delete;

  TimePoint Load() const;
  void Store(TimePoint t);
  // Stores t and returns the previous time.
  TimePoint Swap(TimePoint t);
  // RFC 3339 in the local zone with the fraction to nanoseconds, trailing
  // zeros dropped: "2026-10-18T17:59:47.5+08:00".
  Result<std::string> MarshalText() const;
  // Strict RFC 3339; on error the value stays as it was.
  Error UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> ns_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  // The wrapped rule's answers, unchanged.
  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  // Disabled: no match, nothing counted. Else the wrapped rule's answer,
  // counted as a hit or a miss.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;

  bool IsDisabled() const override { return disabled_.load(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled); }
  uint64_t HitCount() const override { return hitCount_.load(); }
  uint64_t MissCount() const override { return missCount_.load(); }
  std::chrono::system_clock::time_point HitAt() const override { return hitAt_.Load(); }
  std::chrono::system_clock::time_point MissAt() const override { return missAt_.Load(); }
  constant::RulePtr Unwrap() const override { return rule_; }

  // Add one to the counter, then store the current time.
  void Hit();
  void Miss();

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hitCount_{0};
  AtomicTime hitAt_;
  std::atomic<uint64_t> missCount_{0};
  AtomicTime missAt_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace veltrane::rules::wrapper
