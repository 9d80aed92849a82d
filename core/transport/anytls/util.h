// Small pieces of AnyTLS: the key=value line codec that the padding scheme
// and the settings frames share, the deadline watcher that gives up on an
// unacknowledged stream, and the periodic routine of the idle cleanup.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/runtime/asio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace veltrane::transport::anytls {

// Readers must not depend on the order of the lines; the map keeps them
// sorted only so that the byte form is reproducible.
class StringMap {
 public:
  std::map<std::string, std::string> entries;

  // Lines of key=value joined by "\n", no line feed after the last.
  std::vector<uint8_t> ToBytes() const;
  // The value of key, or empty text when it is missing.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return entries.count(key) != 0; }
  void Set(std::string key, std::string value) { entries[std::move(key)] = std::move(value); }
  size_t size() const { return entries.size(); }
};

// Lines split at every "\n" and at their first "="; lines without "=" are
// skipped, a later key replaces an earlier one, nothing is trimmed.
StringMap StringMapFromBytes(std::span<const uint8_t> b);

// A Go-style decimal integer: an optional sign and digits only, within
// 64 bits; false for anything else.
bool ParseInt64(std::string_view s, int64_t& out);

// Runs action on ex after d unless the returned function is called first;
// calling it again, or after the action started, does nothing.
std::function<void()> NewDeadlineWatcher(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
                                         std::function<void()> action);

// Sleeps interval, runs action, and ends once ctx is done (checked after
// each run). An exception from the action is logged as "[BUG] ..." and ends
// the routine. Returns at once.
void StartRoutine(Context::Ptr ctx, std::chrono::steady_clock::duration interval, std::function<void()> action,
                  asio::any_io_executor ex = {});

}  // namespace veltrane::transport::anytls
