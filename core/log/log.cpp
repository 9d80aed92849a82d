#include "core/log/log.h"

#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace veltrane::log {
namespace {

std::atomic<int32_t> g_level{static_cast<int32_t>(LogLevel::kInfo)};

observable::Observable<Event>& Stream() {
  // Never destroyed: tasks may still log while the process exits.
  static auto* s = new observable::Observable<Event>();
  return *s;
}

// Whole lines are written under this lock, so concurrent records never interleave.
std::mutex g_out_mu;
std::function<void(std::string_view)> g_sink;

// -1 until decided: then 0 (plain) or 1 (coloured).
std::atomic<int> g_colored{-1};
std::once_flag g_env_once;

bool Colored() {
  int c = g_colored.load(std::memory_order_relaxed);
  if (c >= 0) return c != 0;
  std::call_once(g_env_once, [] {
    int unset = -1;
    g_colored.compare_exchange_strong(unset, ColoredFromEnv(std::getenv("CLICOLOR_FORCE")) ? 1 : 0);
  });
  return g_colored.load(std::memory_order_relaxed) != 0;
}

void WriteStdout(std::string_view line) {
  // Straight to the descriptor: the desktop application reads the pipe line by
  // line, so nothing may wait in a stdio buffer.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void Write(std::string_view line) {
  std::lock_guard lk(g_out_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteStdout(line);
  }
}

bool IsBare(std::string_view msg) {
  for (char c : msg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Characters for padding: UTF-8 sequences count once, every invalid byte once.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (len > 1) {
      bool valid = i + len <= s.size();
      for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (!valid) len = 1;
    }
    i += len;
  }
  return n;
}

}  // namespace

std::string_view String(LogLevel l) noexcept {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
    case LogLevel::kSilent: return "silent";
  }
  return "unknown";
}

std::string MarshalText(LogLevel l) { return std::string(String(l)); }

Error UnmarshalText(LogLevel& l, std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto v : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning, LogLevel::kError, LogLevel::kSilent}) {
    if (lower == String(v)) {
      l = v;
      return {};
    }
  }
  return Error::New("invalid log-level");
}

void SetLevel(LogLevel l) noexcept { g_level.store(static_cast<int32_t>(l), std::memory_order_relaxed); }
LogLevel Level() noexcept { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

Result<Subscription> Subscribe() { return Stream().Subscribe(); }
void UnSubscribe(const Subscription& sub) { Stream().UnSubscribe(sub); }

void SetOutput(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_out_mu);
  g_sink = std::move(sink);
}

void SetColored(bool colored) { g_colored.store(colored ? 1 : 0, std::memory_order_relaxed); }

bool ColoredFromEnv(const char* clicolor_force) {
  // CLICOLOR="0" and an unset CLICOLOR_FORCE both give the plain form, as
  // does everything else but a forced colour.
  return clicolor_force != nullptr && std::string_view(clicolor_force) != "0";
}

void InstallTaskFailureHook() {
  runtime::SetFailureHook([](const std::string& name, const std::string& what) {
    Errorln("{} failed: {}", name, what);
  });
}

std::string FormatLine(std::string_view level, std::string_view message, std::chrono::system_clock::time_point t,
                       bool colored) {
  std::string ts = textfmt::FormatTime(t, textfmt::Fraction::kNine);
  std::string out;
  out.reserve(message.size() + ts.size() + 40);
  if (colored) {
    int color = 37;
    if (level == "info") color = 36;
    else if (level == "warning") color = 33;
    else if (level == "error" || level == "fatal") color = 31;
    out += fmt::format("\x1b[{}m", color);
    for (char c : level.substr(0, 4)) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    out += "\x1b[0m[";
    out += ts;
    out += "] ";
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out += message;
    for (size_t n = CountChars(message); n < 44; ++n) out += ' ';
    out += " \n";
    return out;
  }
  // The stamp holds only digits and "-:.TZ+", so its quoted form is the text in quotes.
  out += "time=\"";
  out += ts;
  out += "\" level=";
  out += level;
  out += " msg=";
  if (IsBare(message)) {
    out += message;
  } else {
    textfmt::AppendQuoted(out, message);
  }
  out += '\n';
  return out;
}

namespace detail {

bool Wanted(LogLevel l) noexcept {
  return static_cast<int32_t>(l) >= g_level.load(std::memory_order_relaxed) || Stream().HasSubscribers();
}

void Log(LogLevel l, fmt::string_view format, fmt::format_args args) { Log(l, fmt::vformat(format, args)); }

void Log(LogLevel l, std::string message) {
  auto now = std::chrono::system_clock::now();
  auto& stream = Stream();
  if (stream.HasSubscribers()) stream.Publish(Event{l, message});
  // The silent threshold lies above every record's level.
  if (static_cast<int32_t>(l) < g_level.load(std::memory_order_relaxed)) return;
  Write(FormatLine(String(l), message, now, Colored()));
}

void Fatal(fmt::string_view format, fmt::format_args args) {
  auto now = std::chrono::system_clock::now();
  Write(FormatLine("fatal", fmt::vformat(format, args), now, Colored()));
  // No exit handlers: other threads may still be running.
  std::_Exit(1);
}

}  // namespace detail
}  // namespace veltrane::log
