#include "core/log/log.h"
#include "core/log/library.h"

#include "core/common/runtime/runtime.h"
#include "core/testing/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace veltrane::log {
namespace {

using namespace std::chrono_literals;

// Captures output lines and the event stream; puts the process-wide state back.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(LogLevel::kInfo);
    SetColored(false);
    SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    if (sub_) UnSubscribe(sub_);
    SetOutput({});
    SetLevel(LogLevel::kInfo);
    SetColored(false);
  }
  // Lines are only appended under the logger's writer lock; read them once logging is done.
  const std::vector<std::string>& Lines() const { return lines_; }
  Subscription& Sub() {
    if (!sub_) {
      auto s = Subscribe();
      EXPECT_TRUE(s.ok());
      sub_ = *s;
    }
    return sub_;
  }
  std::vector<Event> Events() {
    std::vector<Event> out;
    while (auto e = Sub()->TryPop()) out.push_back(std::move(*e));
    return out;
  }

 private:
  std::vector<std::string> lines_;
  Subscription sub_;
};

// A fixed local zone of +08:00 (a POSIX zone text, no zone database needed).
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The fields of a plain output line; nullopt when the line is not of that
// form (a quoted stamp with nine fractional digits and a zone, then level and msg).
struct Fields {
  std::string level, msg;
};
std::optional<Fields> ParseLine(std::string_view line) {
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!line.starts_with("time=\"") || !line.ends_with("\n")) return std::nullopt;
  line.remove_prefix(6);
  line.remove_suffix(1);
  auto end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view ts = line.substr(0, end);
  std::string_view rest = line.substr(end + 1);
  if (ts.size() < 30 || !digits(ts.substr(0, 4)) || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' ||
      ts[16] != ':' || ts[19] != '.' || !digits(ts.substr(20, 9))) {
    return std::nullopt;
  }
  std::string_view zone = ts.substr(29);
  bool zone_ok = zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone.substr(1, 2)) &&
                                 zone[3] == ':' && digits(zone.substr(4, 2)));
  if (!zone_ok || !rest.starts_with(" level=")) return std::nullopt;
  rest.remove_prefix(7);
  auto sp = rest.find(" msg=");
  if (sp == std::string_view::npos) return std::nullopt;
  return Fields{std::string(rest.substr(0, sp)), std::string(rest.substr(sp + 5))};
}

std::chrono::system_clock::time_point At(int64_t unix_secs, int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix_secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

// 2026-10-18T09:59:47Z
constexpr int64_t kSecs = 1792317587;

TEST(LogLine, PlainGoldenLines) {
  FixedZone zone("CST-8");
  auto t = At(kSecs, 123456789);
  const std::string head = R"(time="2026-10-18T17:59:47.123456789+08:00" level=)";
  struct Case {
    std::string_view level, msg, want;
  } cases[] = {
      {"info", "ready", "info msg=ready\n"},
      {"info", "", "info msg=\n"},
      {"debug", "a-b.c/d@e^f_g+h0Z", "debug msg=a-b.c/d@e^f_g+h0Z\n"},
      {"warning", "two words", "warning msg=\"two words\"\n"},
      {"error", "a=b", "error msg=\"a=b\"\n"},
      {"info", "port:80", "info msg=\"port:80\"\n"},
      {"info", R"(say "hi" \)", R"(info msg="say \"hi\" \\")" "\n"},
      {"info", "l1\nl2\t\r\a\b\f\v", R"(info msg="l1\nl2\t\r\a\b\f\v")" "\n"},
      {"info", std::string_view("\x01\x1b\x7f", 3), R"(info msg="\x01\x1b\x7f")" "\n"},
      {"info", "bad\xff\xc3", R"(info msg="bad\xff\xc3")" "\n"},
      {"info", "h\xc3\xa9llo", "info msg=\"h\xc3\xa9llo\"\n"},
      {"info", "zero\xe2\x80\x8bwidth", R"(info msg="zero\u200bwidth")" "\n"},
      {"fatal", "stop", "fatal msg=stop\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.msg, t, false), head + std::string(c.want)) << c.msg;
  }
}

TEST(LogLine, NineDigitsAndUtcZone) {
  FixedZone zone("UTC0");
  EXPECT_EQ(FormatLine("info", "x", At(kSecs, 0), false),
            "time=\"2026-10-18T09:59:47.000000000Z\" level=info msg=x\n");
  FixedZone west("XST5");  // five hours west of UTC
  EXPECT_EQ(FormatLine("info", "x", At(kSecs, 1000), false),
            "time=\"2026-10-18T04:59:47.000001000-05:00\" level=info msg=x\n");
}

TEST(LogLine, ColouredGoldenLines) {
  FixedZone zone("CST-8");
  auto t = At(kSecs, 5);
  const std::string ts = "[2026-10-18T17:59:47.000000005+08:00] ";
  auto pad = [](size_t n) { return std::string(n, ' '); };
  const std::string long_msg(50, 'x');
  struct Case {
    std::string_view level;
    std::string msg, want;
  } cases[] = {
      {"debug", "ready", "\x1b[37mDEBU\x1b[0m" + ts + "ready" + pad(39) + " \n"},
      {"info", "ready", "\x1b[36mINFO\x1b[0m" + ts + "ready" + pad(39) + " \n"},
      {"warning", "two words", "\x1b[33mWARN\x1b[0m" + ts + "two words" + pad(35) + " \n"},
      {"error", "e", "\x1b[31mERRO\x1b[0m" + ts + "e" + pad(43) + " \n"},
      {"fatal", "f", "\x1b[31mFATA\x1b[0m" + ts + "f" + pad(43) + " \n"},
      // One trailing line feed is dropped, and the text is written unquoted.
      {"info", "a\n\n", "\x1b[36mINFO\x1b[0m" + ts + "a\n" + pad(42) + " \n"},
      {"info", "say \"hi\"", "\x1b[36mINFO\x1b[0m" + ts + "say \"hi\"" + pad(36) + " \n"},
      // Padding counts characters, not bytes.
      {"info", "h\xc3\xa9llo", "\x1b[36mINFO\x1b[0m" + ts + "h\xc3\xa9llo" + pad(39) + " \n"},
      {"info", long_msg, "\x1b[36mINFO\x1b[0m" + ts + long_msg + " \n"},
      {"info", "", "\x1b[36mINFO\x1b[0m" + ts + pad(44) + " \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.msg, t, true), c.want) << c.msg;
  }
}

TEST(LogLine, ColourOnlyWhenForced) {
  struct Case {
    const char* force;
    bool want;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", true}, {"false", true}};
  for (const auto& c : cases) EXPECT_EQ(ColoredFromEnv(c.force), c.want) << (c.force ? c.force : "unset");
}

TEST(LogLevelText, StringAndParse) {
  EXPECT_EQ(String(LogLevel::kDebug), "debug");
  EXPECT_EQ(String(LogLevel::kInfo), "info");
  EXPECT_EQ(String(LogLevel::kWarning), "warning");
  EXPECT_EQ(String(LogLevel::kError), "error");
  EXPECT_EQ(String(LogLevel::kSilent), "silent");
  EXPECT_EQ(String(static_cast<LogLevel>(5)), "unknown");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "unknown");
  EXPECT_EQ(MarshalText(LogLevel::kWarning), "warning");
  EXPECT_EQ(fmt::format("{}", LogLevel::kError), "error");
  EXPECT_EQ((Event{LogLevel::kWarning, "x"}.Type()), "warning");

  struct Case {
    std::string_view text;
    std::optional<LogLevel> want;
  } cases[] = {
      {"debug", LogLevel::kDebug},   {"INFO", LogLevel::kInfo},     {"Warning", LogLevel::kWarning},
      {"WARNING", LogLevel::kWarning}, {"error", LogLevel::kError}, {"SILENT", LogLevel::kSilent},
      {"warn", std::nullopt},        {"fatal", std::nullopt},       {"", std::nullopt},
      {" info", std::nullopt},       {"unknown", std::nullopt},     {"infoo", std::nullopt},
  };
  for (const auto& c : cases) {
    LogLevel l = LogLevel::kError;
    Error err = UnmarshalText(l, c.text);
    if (c.want) {
      EXPECT_TRUE(err.ok()) << c.text;
      EXPECT_EQ(l, *c.want) << c.text;
    } else {
      EXPECT_EQ(err.Message(), "invalid log-level") << c.text;
      EXPECT_EQ(l, LogLevel::kError) << "value changed by a failed parse of " << c.text;
    }
  }
}

TEST_F(LogTest, WritesFormattedLinesAtOrAboveTheLevel) {
  EXPECT_EQ(Level(), LogLevel::kInfo);
  Debugln("hidden {}", 1);
  Infoln("[DNS] {} failed: {}", "example.com", Error::New("no answer"));
  Warnln("w{}", 2);
  Errorln("code {}", std::make_error_code(std::errc::connection_refused));
  ASSERT_EQ(Lines().size(), 3u);
  struct Want {
    std::string level, msg;
  } want[] = {{"info", R"("[DNS] example.com failed: no answer")"}, {"warning", "w2"},
              {"error", R"("code Connection refused")"}};
  for (size_t i = 0; i < 3; ++i) {
    auto f = ParseLine(Lines()[i]);
    ASSERT_TRUE(f.has_value()) << Lines()[i];
    EXPECT_EQ(f->level, want[i].level);
    EXPECT_EQ(f->msg, want[i].msg);
  }
}

TEST_F(LogTest, ColouredOutputWhenSet) {
  SetColored(true);
  Infoln("ready");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], ::testing::StartsWith("\x1b[36mINFO\x1b[0m["));
  EXPECT_THAT(Lines()[0], ::testing::EndsWith("] ready" + std::string(39, ' ') + " \n"));
}

TEST_F(LogTest, RecordsBelowTheLevelStillReachSubscribers) {
  auto& sub = Sub();
  SetLevel(LogLevel::kWarning);
  Infoln("quiet {}", "one");
  Debugln("quiet two");
  Warnln("loud");
  SetLevel(LogLevel::kSilent);
  Errorln("silenced");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], ::testing::HasSubstr("level=warning msg=loud\n"));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].LogLevel, LogLevel::kInfo);
  EXPECT_EQ(ev[0].Payload, "quiet one");
  EXPECT_EQ(ev[1].LogLevel, LogLevel::kDebug);
  EXPECT_EQ(ev[1].Type(), "debug");
  EXPECT_EQ(ev[2].LogLevel, LogLevel::kWarning);
  EXPECT_EQ(ev[3].LogLevel, LogLevel::kError);
  EXPECT_EQ(ev[3].Payload, "silenced");
  EXPECT_EQ(sub->Skipped(), 0u);
}

// Counts how often it is formatted.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace veltrane::log

template <>
struct fmt::formatter<veltrane::log::Costly> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veltrane::log::Costly& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace veltrane::log {
namespace {

TEST_F(LogTest, SuppressedRecordIsNotFormattedWithoutSubscribers) {
  int formatted = 0;
  Debugln("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(Lines().empty());
  Sub();  // a listener makes the same record worth building
  Debugln("{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Payload, "costly");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, StalledSubscriberNeverBlocksLogging) {
  auto stalled = Subscribe();
  ASSERT_TRUE(stalled.ok());
  auto& keeper = Sub();
  SetLevel(LogLevel::kSilent);
  constexpr int kTotal = 600;
  std::vector<Event> kept;
  for (int i = 0; i < kTotal; ++i) {
    Infoln("record {}", i);
    // The keeper reads as it goes, so it never falls behind.
    while (auto e = keeper->TryPop()) kept.push_back(std::move(*e));
  }
  ASSERT_EQ(kept.size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(kept[i].Payload, fmt::format("record {}", i));
  EXPECT_EQ((*stalled)->Skipped(), static_cast<uint64_t>(kTotal - observable::kSubscriberCapacity));
  UnSubscribe(*stalled);
  UnSubscribe(*stalled);  // again: ignored
  EXPECT_TRUE((*stalled)->Closed());
  Infoln("after");
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Payload, "after");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  std::string all;  // appended by the sink without a lock of its own
  SetOutput([&all](std::string_view line) { all += line; });
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Infoln("thread {} line {} with some text", t, i);
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(all);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    auto f = ParseLine(line + "\n");
    ASSERT_TRUE(f.has_value()) << line;
    EXPECT_EQ(f->level, "info");
    seen.insert(f->msg);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(seen.count(fmt::format("\"thread {} line {} with some text\"", t, i)));
  }
}

TEST_F(LogTest, DefaultOutputIsStandardOutputUnbuffered) {
  testing::TempDir dir;
  std::string path = dir.File("out.txt");
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  SetOutput({});
  Infoln("to stdout");
  // Read back before stdout is restored: nothing may wait in a buffer.
  std::ifstream f(path);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  auto fields = ParseLine(got);
  ASSERT_TRUE(fields.has_value()) << got;
  EXPECT_EQ(fields->msg, R"("to stdout")");
}

TEST_F(LogTest, TaskFailuresAreLoggedAsErrors) {
  InstallTaskFailureHook();
  asio::io_context io;
  auto boom = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  runtime::Spawn(io.get_executor(), boom(), "worker");
  io.run();
  runtime::SetFailureHook({});
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], ::testing::EndsWith(R"( level=error msg="worker failed: boom")" "\n"));
}

TEST(LogFatal, WritesFatalWhateverTheLevelAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal = [] {
    SetLevel(LogLevel::kSilent);
    auto sub = Subscribe();
    SetOutput([sub = *sub](std::string_view line) {
      std::string out(line);
      out += sub->TryPop() ? "queue=published\n" : "queue=empty\n";
      (void)!::write(STDERR_FILENO, out.data(), out.size());
    });
    Fatalln("cannot {}", "continue");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              R"re(time="[^"]+" level=fatal msg="cannot continue"
queue=empty)re");
}

// Which record level each adapter operation gives.
TEST_F(LogTest, LibraryAdaptersMapLevels) {
  Sub();
  SetLevel(LogLevel::kDebug);
  auto ctx = Context::Background();
  using L = LogLevel;
  struct Case {
    const char* op;
    std::function<void(const LibraryAdapter&)> call;
    L normal, info_to_debug;
  } cases[] = {
      {"Trace", [](auto& a) { a.Trace("m"); }, L::kDebug, L::kDebug},
      {"TraceContext", [&](auto& a) { a.TraceContext(ctx, "m"); }, L::kDebug, L::kDebug},
      {"Debug", [](auto& a) { a.Debug("m"); }, L::kDebug, L::kDebug},
      {"DebugContext", [&](auto& a) { a.DebugContext(ctx, "m"); }, L::kDebug, L::kDebug},
      {"Info", [](auto& a) { a.Info("m"); }, L::kInfo, L::kDebug},
      {"InfoContext", [&](auto& a) { a.InfoContext(ctx, "m"); }, L::kInfo, L::kDebug},
      {"Warn", [](auto& a) { a.Warn("m"); }, L::kWarning, L::kWarning},
      {"WarnContext", [&](auto& a) { a.WarnContext(ctx, "m"); }, L::kWarning, L::kWarning},
      {"Error", [](auto& a) { a.Error("m"); }, L::kError, L::kError},
      {"ErrorContext", [&](auto& a) { a.ErrorContext(ctx, "m"); }, L::kError, L::kError},
      {"Fatal", [](auto& a) { a.Fatal("m"); }, L::kError, L::kError},
      {"FatalContext", [&](auto& a) { a.FatalContext(ctx, "m"); }, L::kError, L::kError},
      {"Panic", [](auto& a) { a.Panic("m"); }, L::kError, L::kError},
      {"PanicContext", [&](auto& a) { a.PanicContext(ctx, "m"); }, L::kError, L::kError},
  };
  for (const auto& c : cases) {
    c.call(LibraryLogger);
    c.call(LibraryInfoToDebugLogger);
    auto ev = Events();
    ASSERT_EQ(ev.size(), 2u) << c.op;
    EXPECT_EQ(ev[0].LogLevel, c.normal) << c.op;
    EXPECT_EQ(ev[1].LogLevel, c.info_to_debug) << c.op;
    EXPECT_EQ(ev[0].Payload, "m");
  }
  // The Info of the second adapter is a debug line, hidden at the info level.
  SetLevel(LogLevel::kInfo);
  size_t before = Lines().size();
  LibraryInfoToDebugLogger.Info("handled");
  LibraryLogger.Info("handled");
  ASSERT_EQ(Lines().size(), before + 1);
  EXPECT_THAT(Lines().back(), ::testing::HasSubstr("level=info msg=handled\n"));
}

TEST_F(LogTest, LibraryValuesJoinLikePrint) {
  auto& sub = Sub();
  struct Case {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {[] { LibraryLogger.Info("a", 1, 2, "b", 3); }, "a1 2b3"},
      {[] { LibraryLogger.Info(1, 2, 3); }, "1 2 3"},
      {[] { LibraryLogger.Info("x", std::string("y"), std::string_view("z")); }, "xyz"},
      {[] { LibraryLogger.Info(true, false, "!"); }, "true false!"},
      {[] { LibraryLogger.Info("dial: ", Error::New("refused"), 7); }, "dial: refused 7"},
      {[] { LibraryLogger.Info('c', 5); }, "c5"},
      {[] { LibraryLogger.Info(); }, ""},
  };
  for (const auto& c : cases) {
    c.call();
    auto e = sub->TryPop();
    ASSERT_TRUE(e.has_value()) << c.want;
    EXPECT_EQ(e->Payload, c.want);
  }
}

}  // namespace
}  // namespace veltrane::log
