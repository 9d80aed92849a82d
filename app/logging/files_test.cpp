#include "app/logging/files.h"

#include "app/logging/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tamrix::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tamrix-logs-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Touch(const std::string& path, system_clock::time_point mtime) {
  std::ofstream(path) << "x";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Collects the retention records; the harness of other units does the same.
class Records {
 public:
  Records() {
    SetFilter("trace");
    SetSink(sink_);
  }
  ~Records() {
    SetSink(nullptr);
    SetFilter("info");
  }
  std::vector<Record> All() const { return sink_->Records(); }

 private:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogFileNames, StampAndPidMakeThePair) {
  struct tm tm {};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  auto t = system_clock::from_time_t(mktime(&tm));
  EXPECT_EQ(StartStamp(t), "20250102T030405");
  struct Case {
    pid_t pid;
    const char* full;
    const char* errors;
  } cases[] = {
      {4242, "veltrane-20250102T030405-4242.log", "veltrane-20250102T030405-4242.error.log"},
      // A second start in the same second differs by its process id.
      {4243, "veltrane-20250102T030405-4243.log", "veltrane-20250102T030405-4243.error.log"},
      {1, "veltrane-20250102T030405-1.log", "veltrane-20250102T030405-1.error.log"},
  };
  for (const auto& c : cases) {
    auto n = MakeLogFileNames(StartStamp(t), c.pid);
    EXPECT_EQ(n.full, c.full);
    EXPECT_EQ(n.errors, c.errors);
  }
}

TEST(LogFiles, LevelsPerFileAndConsole) {
  struct Case {
    const char* filter;  // TAMRIX_LOG, nullptr for unset
    std::set<std::string> full, errors;
  } cases[] = {
      {nullptr, {"info", "warn", "error"}, {"error"}},
      {"debug", {"debug", "info", "warn", "error"}, {"error"}},
      {"error", {"error"}, {"error"}},
      {"warn,veltrane_lib::t=trace", {"trace", "debug", "info", "warn", "error"}, {"error"}},
      {"veltrane_lib::other=trace", {}, {}},  // only that target passes
      {"", {}, {}},                           // no directives: nothing passes
      {"info,veltrane_lib::t=loud", {"info", "warn", "error"}, {"error"}},  // one invalid: "info"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "(unset)");
    TempDir dir;
    EnvVar filter("TAMRIX_LOG", c.filter);
    EnvVar colour("NO_COLOR", "1");
    auto start = system_clock::now();
    testing::internal::CaptureStderr();
    auto guards = InstallLogFiles(dir.path(), start, 77);
    Trace("veltrane_lib::t", "trace");
    Debug("veltrane_lib::t", "debug");
    Info("veltrane_lib::t", "info");
    Warn("veltrane_lib::t", "warn", {{"k", "v"}});
    Error("veltrane_lib::t", "error");
    guards.reset();  // writes out the queues and takes the files out
    std::string console = testing::internal::GetCapturedStderr();
    auto names = MakeLogFileNames(StartStamp(start), 77);
    auto words = [](const std::string& text) {
      std::set<std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        auto colon = line.find("veltrane_lib::t: ");
        if (colon == std::string::npos) continue;
        std::string rest = line.substr(colon + 17);
        out.insert(rest.substr(0, rest.find(' ')));
      }
      return out;
    };
    EXPECT_EQ(words(ReadFile(dir / names.full)), c.full);
    EXPECT_EQ(words(ReadFile(dir / names.errors)), c.errors);
    EXPECT_EQ(words(console), c.full);
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
  }
  SetFilter("info");
}

TEST(LogFiles, LineLayoutAndAppending) {
  TempDir dir;
  EnvVar filter("TAMRIX_LOG", "info");
  auto start = system_clock::now();
  auto names = MakeLogFileNames(StartStamp(start), 9);
  std::ofstream(dir / names.full) << "earlier line\n";
  testing::internal::CaptureStderr();
  auto guards = InstallLogFiles(dir.path(), start, 9);
  Info("veltrane_lib::telemetry", "a\nforged", {{"error", "x y"}});
  guards.reset();
  testing::internal::GetCapturedStderr();
  std::string text = ReadFile(dir / names.full);
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u) << "an existing file is appended to, never truncated";
  std::string line = text.substr(13);
  // "YYYY-mm-dd HH:MM:SS  INFO target: message k=v\n"
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(19), "  INFO veltrane_lib::telemetry: a\\nforged error=x y\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / names.errors).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(LogFiles, ConsoleColourFollowsNoColor) {
  Record r{Level::Warn, "t", "m", {}};
  auto now = system_clock::now();
  EXPECT_NE(FormatLogLine(r, now, true).find("\x1b[33m WARN\x1b[0m t: m"), std::string::npos);
  EXPECT_EQ(FormatLogLine(r, now, false).substr(19), "  WARN t: m");
  struct Case {
    const char* value;
    bool colour;
  } cases[] = {{nullptr, true}, {"1", false}, {"", true}};
  for (const auto& c : cases) {
    EnvVar v("NO_COLOR", c.value);
    EXPECT_EQ(ConsoleColour(), c.colour) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogFiles, UnopenableFileIsLeftOutWithOneLine) {
  TempDir dir;
  auto start = system_clock::now();
  auto names = MakeLogFileNames(StartStamp(start), 5);
  fs::create_directory(dir / names.full);  // a directory in the way of the full log
  EnvVar filter("TAMRIX_LOG", "info");
  testing::internal::CaptureStderr();
  auto guards = InstallLogFiles(dir.path(), start, 5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "veltrane: failed to initialize log file " + (dir / names.full) +
                     ": failed to create log file: Is a directory (os error 21); continuing without this file\n");
  EXPECT_EQ(guards->full, nullptr);
  ASSERT_NE(guards->errors, nullptr);
  testing::internal::CaptureStderr();
  Error("veltrane_lib", "still logged");
  guards.reset();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("still logged"), std::string::npos);
  EXPECT_NE(ReadFile(dir / names.errors).find("still logged"), std::string::npos);
}

TEST(LogFiles, FullQueueDropsInsteadOfBlocking) {
  TempDir dir;
  auto f = InitLogFile(dir.path(), "veltrane-q.log", 2);
  ASSERT_TRUE(f);
  // Whatever the writer thread has taken already, at most two more fit.
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += f->writer->Push("line\n") ? 1 : 0;
  EXPECT_LT(accepted, 1000);
  EXPECT_EQ(f->writer->Dropped(), static_cast<uint64_t>(1000 - accepted));
  f->guard.reset();
  EXPECT_FALSE(f->writer->Push("after stop\n"));
  EXPECT_EQ(ReadFile(dir / "veltrane-q.log").size(), static_cast<size_t>(accepted) * 5);
}

TEST(LogRetention, ParseDays) {
  struct Case {
    const char* text;
    std::optional<uint32_t> days;
  } cases[] = {
      {"30", 30},          {"+30", 30},         {"0", 0},
      {"4294967295", 4294967295u},              {"4294967296", std::nullopt},
      {"30d", std::nullopt}, {"-7", std::nullopt}, {" 30", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {"++3", std::nullopt},
      {"7 days", std::nullopt}, {"never", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogDays(c.text), c.days) << c.text;
}

TEST(LogRetention, WhatIsDeletedAndWhatIsLogged) {
  auto now = system_clock::now();
  const auto old = now - hours(24 * 31);
  const auto recent = now - hours(24 * 29);
  struct Case {
    const char* setting;
    std::set<std::string> kept;  // of the files below
    const char* message;         // the one record expected, "" for none
  } cases[] = {
      {"never", {"veltrane-a.log", "veltrane-a.error.log", "veltrane-new.log", "notes.txt", "veltrane-x.txt",
                 "veltrane.log", "other-1.log", "veltrane-1.log.bak"}, ""},
      {"30", {"veltrane-new.log", "notes.txt", "veltrane-x.txt", "veltrane.log", "other-1.log", "veltrane-1.log.bak"},
       "log retention: pruned old log files"},
      {"+30", {"veltrane-new.log", "notes.txt", "veltrane-x.txt", "veltrane.log", "other-1.log", "veltrane-1.log.bak"},
       "log retention: pruned old log files"},
      {"30d", {"veltrane-a.log", "veltrane-a.error.log", "veltrane-new.log", "notes.txt", "veltrane-x.txt",
               "veltrane.log", "other-1.log", "veltrane-1.log.bak"},
       "log retention: app_log_days is not a number or \"never\"; skipping prune"},
      {"", {"veltrane-a.log", "veltrane-a.error.log", "veltrane-new.log", "notes.txt", "veltrane-x.txt", "veltrane.log",
            "other-1.log", "veltrane-1.log.bak"},
       "log retention: app_log_days is not a number or \"never\"; skipping prune"},
      {"4294967295", {"veltrane-a.log", "veltrane-a.error.log", "veltrane-new.log", "notes.txt", "veltrane-x.txt",
                      "veltrane.log", "other-1.log", "veltrane-1.log.bak"},
       "log retention: cutoff arithmetic underflowed; skipping"},
      {"200000", {"veltrane-a.log", "veltrane-a.error.log", "veltrane-new.log", "notes.txt", "veltrane-x.txt",
                  "veltrane.log", "other-1.log", "veltrane-1.log.bak"},
       "log retention: cutoff arithmetic underflowed; skipping"},
      {"100000", {"veltrane-a.log", "veltrane-a.error.log", "veltrane-new.log", "notes.txt", "veltrane-x.txt",
                  "veltrane.log", "other-1.log", "veltrane-1.log.bak"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    TempDir dir;
    for (const char* n : {"veltrane-a.log", "veltrane-a.error.log", "notes.txt", "veltrane-x.txt", "veltrane.log",
                          "other-1.log", "veltrane-1.log.bak"}) {
      Touch(dir / n, old);
    }
    Touch(dir / "veltrane-new.log", recent);
    Records recs;
    PruneOldLogs(dir.path(), c.setting, now);
    std::set<std::string> kept;
    for (const auto& e : fs::directory_iterator(dir.path())) kept.insert(e.path().filename().string());
    EXPECT_EQ(kept, c.kept);
    auto all = recs.All();
    if (*c.message == '\0') {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message, c.message);
    EXPECT_EQ(all[0].target, "veltrane_lib::logging");
    if (all[0].message == std::string("log retention: pruned old log files")) {
      EXPECT_EQ(*all[0].FieldValue("removed"), "2");
      EXPECT_EQ(*all[0].FieldValue("days"), "30");
      EXPECT_EQ(all[0].level, Level::Info);
    } else if (all[0].message.find("not a number") != std::string::npos) {
      EXPECT_EQ(*all[0].FieldValue("value"), c.setting);
      EXPECT_EQ(all[0].level, Level::Warn);
    } else {
      EXPECT_EQ(*all[0].FieldValue("days"), c.setting);
      EXPECT_EQ(all[0].level, Level::Warn);
    }
  }
}

TEST(LogRetention, MissingAndUnreadableDirectories) {
  Records recs;
  PruneOldLogs("/nonexistent/tamrix/logs", "30");
  EXPECT_TRUE(recs.All().empty()) << "a missing directory is silent";
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  PruneOldLogs(dir / "file", "30");
  auto all = recs.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].message, "log retention: cannot list log dir");
  EXPECT_EQ(*all[0].FieldValue("error"), "Not a directory (os error 20)");
  EXPECT_EQ(*all[0].FieldValue("path"), dir / "file");
}

TEST(LogRetention, ThisRunsFilesAreNeverDeleted) {
  TempDir dir;
  EnvVar filter("TAMRIX_LOG", "info");
  auto start = system_clock::now();
  testing::internal::CaptureStderr();
  auto guards = InstallLogFiles(dir.path(), start, 31);
  testing::internal::GetCapturedStderr();
  auto names = MakeLogFileNames(StartStamp(start), 31);
  // Even with the run's files dated far back and a retention of 0 days.
  auto past = system_clock::now() - hours(24 * 400);
  for (const auto& n : {names.full, names.errors}) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(past.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, 0}, {ns / 1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / n).c_str(), ts, 0), 0);
  }
  Touch(dir / "veltrane-older.log", past);
  {
    Records recs;
    PruneOldLogs(dir.path(), "0");
    auto all = recs.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(*all[0].FieldValue("removed"), "1");
  }
  EXPECT_TRUE(fs::exists(dir / names.full));
  EXPECT_TRUE(fs::exists(dir / names.errors));
  EXPECT_FALSE(fs::exists(dir / "veltrane-older.log"));
  testing::internal::CaptureStderr();
  Error("veltrane_lib", "after pruning");
  guards.reset();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(ReadFile(dir / names.errors).find("after pruning"), std::string::npos);
}

}  // namespace
}  // namespace tamrix::log
