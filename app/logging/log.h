// The application's log facade: records carry their module path as target,
// a level, a message and named fields. Records go to the installed outputs
// (files.h: the run's full log and error log, and the console on standard
// error); before the files are installed, to the console alone. A sink can
// take every record instead (tests use MemorySink).
//
// The filter comes from TAMRIX_LOG ("info" when unset): comma-separated
// directives, each a level ("trace", "debug", "info", "warn", "error",
// "off") or "target=level". A target covers itself and its "::" children;
// the longest matching target decides, a bare level is the default for the
// rest, and without a bare level other targets are off. One invalid
// directive makes the whole filter "info"; an empty value lets nothing
// through.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrix::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* FieldValue(std::string_view key) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& r) = 0;
};

// Replaces where records go; nullptr restores the installed outputs.
void SetSink(std::shared_ptr<Sink> sink);
// Replaces the filter (same syntax as TAMRIX_LOG; an invalid spec is "info").
void SetFilter(std::string_view spec);
// The filter from TAMRIX_LOG as it is now: unset or invalid UTF-8 is "info".
void SetFilterFromEnv();
bool Enabled(Level level, std::string_view target);

void Write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
inline void Trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  Write(Level::Trace, target, message, fields);
}
inline void Debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  Write(Level::Debug, target, message, fields);
}
inline void Info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  Write(Level::Info, target, message, fields);
}
inline void Warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  Write(Level::Warn, target, message, fields);
}
inline void Error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  Write(Level::Error, target, message, fields);
}

// Control characters (C0, DEL, C1) written as escapes (\n, \r, \t, \u{1b}),
// so that outside text cannot start a forged line. Idempotent.
std::string EscapeControl(std::string_view s);
// The record without time: "LEVEL target: message key=value ...", escaped.
std::string FormatLine(const Record& r);
// One line of the log files and the console, without the line feed:
// "2026-03-04 05:06:07  INFO target: message key=value" in local time, the
// level five wide; colour wraps the level word in escape sequences.
std::string FormatLogLine(const Record& r, std::chrono::system_clock::time_point t, bool colour = false);
const char* LevelName(Level l);
// Whether the console colours its lines: unless NO_COLOR is set and not empty.
bool ConsoleColour();

// Keeps every record it is given, for tests.
class MemorySink : public Sink {
 public:
  void Write(const Record& r) override;
  std::vector<Record> Records() const;
  // Records whose message is exactly text.
  std::vector<Record> WithMessage(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

class LogFile;

namespace detail {
// The files the records go to besides the console; set by files.cpp.
void SetFileOutputs(std::shared_ptr<LogFile> full, std::shared_ptr<LogFile> errors);
std::pair<std::shared_ptr<LogFile>, std::shared_ptr<LogFile>> FileOutputs();
}  // namespace detail

}  // namespace tamrix::log
