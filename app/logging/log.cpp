#include "app/logging/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

namespace tamrix::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

struct State {
  std::shared_mutex mu;
  std::shared_ptr<Sink> sink;
  std::vector<Directive> directives;
  State() {
    const char* env = std::getenv("TAMRIX_LOG");
    directives = Parse(env && *env ? env : "info");
  }
  static bool ParseLevel(std::string_view s, Level* out) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}};
    for (auto [name, l] : kNames) {
      if (s == name) {
        *out = l;
        return true;
      }
    }
    return false;
  }
  static std::vector<Directive> Parse(std::string_view spec) {
    std::vector<Directive> out;
    Directive def{"", Level::Info};
    while (!spec.empty()) {
      size_t comma = spec.find(',');
      std::string_view part = spec.substr(0, comma);
      spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
      size_t eq = part.find('=');
      Level l;
      if (eq == std::string_view::npos) {
        if (ParseLevel(part, &l)) def.level = l;
      } else if (ParseLevel(part.substr(eq + 1), &l)) {
        out.push_back(Directive{std::string(part.substr(0, eq)), l});
      }
    }
    // Longest targets first, so the most specific directive decides.
    std::sort(out.begin(), out.end(), [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    out.push_back(def);
    return out;
  }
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

}  // namespace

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
  auto d = State::Parse(spec);
  std::unique_lock lk(S().mu);
  S().directives = std::move(d);
}

bool Enabled(Level level, std::string_view target) {
  std::shared_lock lk(S().mu);
  for (const auto& d : S().directives) {
    if (TargetMatches(d.target, target)) return level >= d.level;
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

void Write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!Enabled(level, target)) return;
  Record r{level, std::string(target), std::string(message), {}};
  r.fields.reserve(fields.size());
  for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lk(S().mu);
    sink = S().sink;
  }
  if (sink) {
    sink->Write(r);
    return;
  }
  std::string line = FormatLine(r) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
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
