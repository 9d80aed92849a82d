// The command dispatcher: exact, case-sensitive matching of the invoked name
// against a fixed table, without allocation. Sync and inline handlers answer
// before Invoke returns; async handlers run as detached tasks on the runtime
// and their answer is posted back to the main executor.
#pragma once

#include "app/commands/call.h"
#include "app/runtime/asio.h"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace tamrix::commands {

enum class Mode { Sync, Async, Inline };

using SyncHandler = void (*)(CallCtx&);
// Takes the context by value: the task owns it.
using AsyncHandler = asio::awaitable<void> (*)(CallCtx);

struct Command {
  std::string_view name;
  Mode mode;
  // Argument keys and shared-object keys, for the record and the table test.
  std::array<std::string_view, 3> args{};
  std::array<std::string_view, 2> state{};
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

inline constexpr size_t kMinNameLen = 8, kMaxNameLen = 32;

class Dispatcher {
 public:
  explicit Dispatcher(std::span<const Command> table);

  const Command* Find(std::string_view name) const;
  // False for a name outside the table: the invocation is left unanswered
  // for the caller (the bridge) to answer.
  bool Invoke(const AppHandle& app, Invocation& inv) const;

 private:
  std::span<const Command> table_;
  std::array<std::vector<const Command*>, kMaxNameLen + 1> by_len_;
};

// The entry the window shell calls for every invocation: refuses calls from
// any origin but the application's own ("Command X not allowed by ACL"),
// dispatches, and answers names outside the table ("Command X not found").
void HandleInvocation(const AppHandle& app, const Dispatcher& d, Invocation inv);

}  // namespace tamrix::commands
