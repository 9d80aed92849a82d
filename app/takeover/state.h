// The takeover's vocabulary and its process-wide record: which kind is
// active and since when, the one lock every takeover operation holds from
// its first step to its last, and the dry-run switch. The record is never
// persisted; lock order is always Lock() first, then the record's own lock.
#pragma once

#include "app/result/expected.h"
#include "app/runtime/sync.h"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::takeover {

enum class TakeoverKind { SysProxy, Tun, None };
inline constexpr std::array<std::string_view, 3> kKindNames{"sysProxy", "tun", "none"};

// "sysProxy", "tun", "none".
std::string_view KindJson(TakeoverKind k);
// "SysProxy", "Tun", "None": the form log fields show.
std::string_view KindDebug(TakeoverKind k);
// One of the three texts exactly, or the object form {"tun": null}; the
// error is the decoder's message.
Expected<TakeoverKind, std::string> DecodeKind(const boost::json::value& v);

struct ActiveTakeover {
  std::optional<uint64_t> connected_since_ms;
  TakeoverKind active_kind = TakeoverKind::None;
  bool operator==(const ActiveTakeover&) const = default;
};

// {"takeover":"tun","connectedSinceMs":123} (null when absent).
std::string SessionJson(const ActiveTakeover& s);

// The process-wide record, read and written whole under its own lock.
ActiveTakeover ReadActive();
void WriteActive(const ActiveTakeover& s);
TakeoverKind ActiveKind();

// The takeover lock: first come, first served; a cancelled waiter leaves the
// queue and a dropped permit releases it.
runtime::AsyncMutex& TakeoverLock();

// VELTRANE_TAKEOVER trimmed of Unicode white space is "dry-run", "dryrun" or
// "dry" in any ASCII letter case; read on every call.
bool TakeoverIsDryRun();
bool IsDryRunValue(std::string_view value);

// Milliseconds since 1970 on the wall clock; 0 before 1970.
uint64_t NowUnixMs();
// The record after a successful apply (or a switched switch) of k at now:
// a running takeover keeps its start.
ActiveTakeover AfterApply(const ActiveTakeover& old, TakeoverKind k, uint64_t now);

}  // namespace tamrix::takeover
