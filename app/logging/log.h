// The application's log facade: records carry their module path as target,
// a level, a message and named fields. Until the log files exist, records go
// to standard error; a sink can take them instead (tests use MemorySink).
// The filter comes from TAMRIX_LOG ("info" when unset): a level, or
// comma-separated "target=level" directives with a bare level as default.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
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

// Replaces where records go; nullptr restores standard error.
void SetSink(std::shared_ptr<Sink> sink);
// Replaces the filter (same syntax as TAMRIX_LOG).
void SetFilter(std::string_view spec);
bool Enabled(Level level, std::string_view target);

void Write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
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
// One line: "LEVEL target: message key=value ...", escaped.
std::string FormatLine(const Record& r);
const char* LevelName(Level l);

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

}  // namespace tamrix::log
