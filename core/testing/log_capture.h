// What the log writes or publishes while a test watches.
#pragma once

#include "core/log/log.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::testing {

// The output lines written while it lives, in plain form. Given a level, the
// log runs at it until the capture ends.
class LogLines {
 public:
  LogLines() { Start(); }
  explicit LogLines(log::LogLevel level) : restore_(log::Level()) {
    log::SetLevel(level);
    Start();
  }
  ~LogLines() {
    log::SetOutput({});
    if (restore_) log::SetLevel(*restore_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }
  // How many times text stands in what was written.
  size_t Count(std::string_view text) const {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }

 private:
  void Start() {
    log::SetColored(false);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<log::LogLevel> restore_;
};

// The records published to subscribers while it lives, whatever the level.
class LogRecords {
 public:
  LogRecords() : sub_(*log::Subscribe()) {}
  ~LogRecords() { log::UnSubscribe(sub_); }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  // Whether a record holding text has come, waiting up to limit for one.
  bool Saw(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (auto e = sub_->TryPop()) seen_.push_back(e->Payload);
    if (Seen(text)) return true;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = sub_->Pop(std::chrono::milliseconds(50));
      if (!e) continue;
      seen_.push_back(e->Payload);
      if (e->Payload.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The same without waiting.
  bool Has(std::string_view text) { return Saw(text, std::chrono::milliseconds(0)); }

 private:
  bool Seen(std::string_view text) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  log::Subscription sub_;
  std::vector<std::string> seen_;
};

}  // namespace veltrane::testing
