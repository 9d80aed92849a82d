// The logger that the proxy-protocol libraries take, and the engine's two
// adapters of it. Each call joins its values the way a plain print does
// (one after another, a space between two neighbours when neither is a text)
// and logs the result as one record.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltrane::log {

namespace detail {
template <typename V>
inline constexpr bool kIsText = std::is_convertible_v<const V&, std::string_view> || std::is_same_v<V, char>;

template <typename... V>
std::string JoinValues(const V&... values) {
  std::string out;
  bool first = true;
  bool prev_text = false;
  [[maybe_unused]] auto one = [&](const auto& v, bool text) {
    if (!first && !text && !prev_text) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", v);
    first = false;
    prev_text = text;
  };
  (one(values, kIsText<V>), ...);
  return out;
}
}  // namespace detail

class LibraryAdapter {
 public:
  // info is the level that Info and InfoContext log at.
  constexpr explicit LibraryAdapter(LogLevel info) : info_(info) {}

  template <typename... V> void Trace(const V&... v) const { Out(LogLevel::kDebug, v...); }
  template <typename... V> void TraceContext(const Context::Ptr&, const V&... v) const { Out(LogLevel::kDebug, v...); }
  template <typename... V> void Debug(const V&... v) const { Out(LogLevel::kDebug, v...); }
  template <typename... V> void DebugContext(const Context::Ptr&, const V&... v) const { Out(LogLevel::kDebug, v...); }
  template <typename... V> void Info(const V&... v) const { Out(info_, v...); }
  template <typename... V> void InfoContext(const Context::Ptr&, const V&... v) const { Out(info_, v...); }
  template <typename... V> void Warn(const V&... v) const { Out(LogLevel::kWarning, v...); }
  template <typename... V> void WarnContext(const Context::Ptr&, const V&... v) const { Out(LogLevel::kWarning, v...); }
  template <typename... V> void Error(const V&... v) const { Out(LogLevel::kError, v...); }
  template <typename... V> void ErrorContext(const Context::Ptr&, const V&... v) const { Out(LogLevel::kError, v...); }
  // A library must not end the engine: fatal and panic records are errors.
  template <typename... V> void Fatal(const V&... v) const { Out(LogLevel::kError, v...); }
  template <typename... V> void FatalContext(const Context::Ptr&, const V&... v) const { Out(LogLevel::kError, v...); }
  template <typename... V> void Panic(const V&... v) const { Out(LogLevel::kError, v...); }
  template <typename... V> void PanicContext(const Context::Ptr&, const V&... v) const { Out(LogLevel::kError, v...); }

 private:
  template <typename... V>
  void Out(LogLevel l, const V&... v) const {
    if (detail::Wanted(l)) detail::Log(l, detail::JoinValues(v...));
  }
  LogLevel info_;
};

// For the protocol outbounds and inbounds that log at their own levels.
inline constexpr LibraryAdapter LibraryLogger{LogLevel::kInfo};
// For the shared connection handler of the inbound servers: its info records become debug records.
inline constexpr LibraryAdapter LibraryInfoToDebugLogger{LogLevel::kDebug};

}  // namespace veltrane::log
