// The engine's process-wide logger. Every record goes to the log event
// stream whatever its level (the control API filters per client), and a
// record at or above the current level is written as one text line to
// standard output, which the desktop application reads.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/observable/observable.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane::log {

enum class LogLevel : int32_t {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kSilent = 4,  // a threshold only: no record has it
};

// "debug", "info", "warning", "error", "silent"; "unknown" for other values.
std::string_view String(LogLevel l) noexcept;
std::string MarshalText(LogLevel l);
// Lower-cases text and accepts the five level texts; anything else fails with
// "invalid log-level" and leaves l unchanged.
Error UnmarshalText(LogLevel& l, std::string_view text);

// A record as the event stream carries it.
struct Event {
  veltrane::log::LogLevel LogLevel{};
  std::string Payload;
  // The level's text.
  std::string_view Type() const noexcept { return String(LogLevel); }
};

using Subscription = observable::Subscription<Event>;

// The current level, initially info; read by every log call.
void SetLevel(LogLevel l) noexcept;
LogLevel Level() noexcept;

// A new subscriber of the event stream (see observable::Observable).
Result<Subscription> Subscribe();
void UnSubscribe(const Subscription& sub);

// Where output lines go (each call gets one whole line, line feed included);
// an empty function restores standard output.
void SetOutput(std::function<void(std::string_view line)> sink);
// Forces the coloured (true) or plain form of the output line. Until called,
// the form follows the environment at the first written line: coloured only
// when CLICOLOR_FORCE is set to something other than "0".
void SetColored(bool colored);
bool ColoredFromEnv(const char* clicolor_force);

// Escaped task exceptions (runtime::Spawn) are logged at error level from now on.
void InstallTaskFailureHook();

namespace detail {
// Whether a record at l is published or written at all.
bool Wanted(LogLevel l) noexcept;
void Log(LogLevel l, fmt::string_view format, fmt::format_args args);
void Log(LogLevel l, std::string message);
[[noreturn]] void Fatal(fmt::string_view format, fmt::format_args args);
}  // namespace detail

// Records are formatted with fmt's {} placeholders. Nothing is formatted when
// no subscriber listens and the current level suppresses the record.
template <typename... A>
void Debugln(fmt::format_string<A...> f, A&&... args) {
  if (detail::Wanted(LogLevel::kDebug)) detail::Log(LogLevel::kDebug, f, fmt::make_format_args(args...));
}
template <typename... A>
void Infoln(fmt::format_string<A...> f, A&&... args) {
  if (detail::Wanted(LogLevel::kInfo)) detail::Log(LogLevel::kInfo, f, fmt::make_format_args(args...));
}
template <typename... A>
void Warnln(fmt::format_string<A...> f, A&&... args) {
  if (detail::Wanted(LogLevel::kWarning)) detail::Log(LogLevel::kWarning, f, fmt::make_format_args(args...));
}
template <typename... A>
void Errorln(fmt::format_string<A...> f, A&&... args) {
  if (detail::Wanted(LogLevel::kError)) detail::Log(LogLevel::kError, f, fmt::make_format_args(args...));
}
// Writes a fatal line whatever the level (not published) and exits with status 1.
template <typename... A>
[[noreturn]] void Fatalln(fmt::format_string<A...> f, A&&... args) {
  detail::Fatal(f, fmt::make_format_args(args...));
}

// The output line of a record, line feed included (exposed for tests and the
// benchmark). level is "debug", "info", "warning", "error" or "fatal".
std::string FormatLine(std::string_view level, std::string_view message,
                       std::chrono::system_clock::time_point t, bool colored);

}  // namespace veltrane::log

template <>
struct fmt::formatter<veltrane::log::LogLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(veltrane::log::LogLevel l, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(veltrane::log::String(l), ctx);
  }
};
