// The engine's state and status as the supervisor records, publishes and
// reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::kernel {

enum class StateKind { Stopped, Starting, Running, Stopping, Failed };

struct KernelState {
  StateKind kind = StateKind::Stopped;
  // The failure text; Failed only.
  std::string error;

  static KernelState Of(StateKind k) { return KernelState{k, {}}; }
  static KernelState Failed(std::string text) { return KernelState{StateKind::Failed, std::move(text)}; }

  // "stopped", "starting", "running", "stopping", "failed".
  std::string_view JsonName() const;
  // "Running"; a failed state as Failed { error: "<escaped text>" }.
  std::string Debug() const;
  bool operator==(const KernelState&) const = default;
};

struct KernelStatus {
  KernelState state;
  std::optional<uint32_t> pid;
  std::optional<int64_t> started_at_ms;

  // {"state":..., ["error":...,] "pid":..., "started_at_ms":...}
  std::string Json() const;
  // KernelStatus { state: Running, pid: Some(12), started_at_ms: None }
  std::string Debug() const;
  bool operator==(const KernelStatus&) const = default;
};

}  // namespace tamrix::kernel
