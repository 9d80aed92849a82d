#include "app/logging/log.h"

#include "app/json/utf8.h"
#include "app/logging/files.h"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

namespace tamrix::log {
namespace {

// Off is above every level: nothing passes.
constexpr int kOff = static_cast<int>(Level::Error) + 1;

struct Directive {
  std::string target;  // empty: the default
  int level;
};

bool ParseLevel(std::string_view s, int* out) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff}};
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto [name, l] : kNames) {
    if (lower == name) {
      *out = l;
      return true;
    }
  }
  return false;
}

bool ValidTarget(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '=' || c == ',') return false;
  }
  return true;
}

// nullopt when any directive is invalid.
std::optional<std::vector<Directive>> Parse(std::string_view spec) {
  std::vector<Directive> out;
  int def = kOff;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    int l;
    if (eq == std::string_view::npos) {
      if (!ParseLevel(part, &l)) return std::nullopt;
      def = l;
    } else {
      if (!ValidTarget(part.substr(0, eq)) || !ParseLevel(part.substr(eq + 1), &l)) return std::nullopt;
      out.push_back(Directive{std::string(part.substr(0, eq)), l});
    }
  }
  // Longest targets first, so the most specific directive decides.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  out.push_back(Directive{"", def});
  return out;
}

std::vector<Directive> ParseOrInfo(std::string_view spec) {
  if (auto d = Parse(spec)) return std::move(*d);
  return {Directive{"", static_cast<int>(Level::Info)}};
}

std::vector<Directive> FromEnv() {
  const char* env = std::getenv("TAMRIX_LOG");
  if (!env || !json::IsValidUtf8(env)) return ParseOrInfo("info");
  return ParseOrInfo(env);
}

struct State {
  std::shared_mutex mu;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<LogFile> full, errors;
  std::vector<Directive> directives = FromEnv();
  bool colour = ConsoleColour();
};

State& S() {
  static State* s = new State();  // never destroyed: tasks may log while the process exits
  return *s;
}

bool TargetMatches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

const char* LevelColour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

namespace detail {

void SetFileOutputs(std::shared_ptr<LogFile> full, std::shared_ptr<LogFile> errors) {
  std::unique_lock lk(S().mu);
  S().full = std::move(full);
  S().errors = std::move(errors);
}

std::pair<std::shared_ptr<LogFile>, std::shared_ptr<LogFile>> FileOutputs() {
  std::shared_lock lk(S().mu);
  return {S().full, S().errors};
}

}  // namespace detail

bool ConsoleColour() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

const std::string* Record::FieldValue(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

void SetSink(std::shared_ptr<Sink> sink) {
  std::unique_lock lk(S().mu);
  S().sink = std::move(sink);
}

void SetFilter(std::string_view spec) {
  auto d = ParseOrInfo(spec);
  std::unique_lock lk(S().mu);
  S().directives = std::move(d);
}

void SetFilterFromEnv() {
  auto d = FromEnv();
  bool colour = ConsoleColour();
  std::unique_lock lk(S().mu);
  S().directives = std::move(d);
  S().colour = colour;
}

bool Enabled(Level level, std::string_view target) {
  std::shared_lock lk(S().mu);
  for (const auto& d : S().directives) {
    if (TargetMatches(d.target, target)) return static_cast<int>(level) >= d.level;
  }
  return false;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F), among them the single-byte CSI.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string FormatLine(const Record& r) {
  std::string line = fmt::format("{} {}: {}", LevelName(r.level), r.target, EscapeControl(r.message));
  for (const auto& [k, v] : r.fields) {
    line += fmt::format(" {}={}", k, EscapeControl(v));
  }
  return line;
}

std::string FormatLogLine(const Record& r, std::chrono::system_clock::time_point t, bool colour) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line(stamp, n);
  if (colour) {
    line += fmt::format(" {}{:>5}\x1b[0m ", LevelColour(r.level), LevelName(r.level));
  } else {
    line += fmt::format(" {:>5} ", LevelName(r.level));
  }
  line += r.target;
  line += ": ";
  line += EscapeControl(r.message);
  for (const auto& [k, v] : r.fields) {
    line += ' ';
    line += k;
    line += '=';
    line += EscapeControl(v);
  }
  return line;
}

void Write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!Enabled(level, target)) return;
  Record r{level, std::string(target), std::string(message), {}};
  r.fields.reserve(fields.size());
  for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
  std::shared_ptr<Sink> sink;
  std::shared_ptr<LogFile> full, errors;
  bool colour;
  {
    std::shared_lock lk(S().mu);
    sink = S().sink;
    full = S().full;
    errors = S().errors;
    colour = S().colour;
  }
  if (sink) {
    sink->Write(r);
    return;
  }
  auto now = std::chrono::system_clock::now();
  std::string line = FormatLogLine(r, now) + "\n";
  if (full) full->Push(line);
  if (errors && level == Level::Error) errors->Push(line);
  // The files never carry colour codes; the console may.
  std::string console = colour ? FormatLogLine(r, now, true) + "\n" : std::move(line);
  std::fwrite(console.data(), 1, console.size(), stderr);
}

void MemorySink::Write(const Record& r) {
  std::lock_guard lk(mu_);
  records_.push_back(r);
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<Record> MemorySink::WithMessage(std::string_view text) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == text) out.push_back(r);
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

}  // namespace tamrix::log
