#include "app/takeover/state.h"

#include "app/config/settings.h"
#include "app/json/decode.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace tamrix::takeover {
namespace {

struct Record {
  std::mutex mu;
  ActiveTakeover value;
};

Record& TheRecord() {
  static Record r;
  return r;
}

}  // namespace

std::string_view KindJson(TakeoverKind k) { return kKindNames[static_cast<size_t>(k)]; }

std::string_view KindDebug(TakeoverKind k) {
  switch (k) {
    case TakeoverKind::SysProxy:
      return "SysProxy";
    case TakeoverKind::Tun:
      return "Tun";
    case TakeoverKind::None:
      break;
  }
  return "None";
}

Expected<TakeoverKind, std::string> DecodeKind(const boost::json::value& v) {
  if (v.is_object() && v.as_object().size() == 1) {
    const auto& [key, inner] = *v.as_object().begin();
    boost::json::value name(key);
    auto idx = json::DecodeVariant(name, kKindNames);
    if (!idx) return Fail(idx.error().message);
    if (!inner.is_null()) return Fail(json::InvalidType(inner, "unit variant"));
    return static_cast<TakeoverKind>(*idx);
  }
  auto idx = json::DecodeVariant(v, kKindNames);
  if (!idx) return Fail(idx.error().message);
  return static_cast<TakeoverKind>(*idx);
}

std::string SessionJson(const ActiveTakeover& s) {
  json::Writer w;
  w.BeginObject().Key("takeover").String(KindJson(s.active_kind)).Key("connectedSinceMs");
  if (s.connected_since_ms) {
    w.Uint(*s.connected_since_ms);
  } else {
    w.Null();
  }
  return w.EndObject().Take();
}

ActiveTakeover ReadActive() {
  auto& r = TheRecord();
  std::lock_guard lk(r.mu);
  return r.value;
}

void WriteActive(const ActiveTakeover& s) {
  auto& r = TheRecord();
  std::lock_guard lk(r.mu);
  r.value = s;
}

TakeoverKind ActiveKind() { return ReadActive().active_kind; }

runtime::AsyncMutex& TakeoverLock() {
  static runtime::AsyncMutex mu;
  return mu;
}

bool IsDryRunValue(std::string_view value) {
  if (!json::IsValidUtf8(value)) return false;
  std::string v(config::TrimSpace(value));
  for (auto& ch : v) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return v == "dry-run" || v == "dryrun" || v == "dry";
}

bool TakeoverIsDryRun() {
  const char* v = std::getenv("VELTRANE_TAKEOVER");
  return v && IsDryRunValue(v);
}

uint64_t NowUnixMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

ActiveTakeover AfterApply(const ActiveTakeover& old, TakeoverKind k, uint64_t now) {
  ActiveTakeover next;
  next.active_kind = k;
  if (k != TakeoverKind::None) {
    const bool running = old.connected_since_ms && old.active_kind != TakeoverKind::None;
    next.connected_since_ms = running ? old.connected_since_ms : std::optional<uint64_t>(now);
  }
  return next;
}

}  // namespace tamrix::takeover
