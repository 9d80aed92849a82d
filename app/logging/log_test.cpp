#include "app/logging/log.h"

#include <gtest/gtest.h>

namespace tamrix::log {
namespace {

TEST(Log, EscapeControlCharacters) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text é", "plain text é"},
      {"a\nINFO forged: line", "a\\nINFO forged: line"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xC2\x9B", "csi\\u{9b}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.out);
    EXPECT_EQ(EscapeControl(EscapeControl(c.in)), EscapeControl(c.in));  // idempotent
  }
}

TEST(Log, FilterDirectives) {
  SetFilter("warn,veltrane_lib=debug,tamrix::runtime=error");
  EXPECT_TRUE(Enabled(Level::Debug, "veltrane_lib"));
  EXPECT_TRUE(Enabled(Level::Debug, "veltrane_lib::exit"));
  EXPECT_FALSE(Enabled(Level::Debug, "veltrane_library"));
  EXPECT_FALSE(Enabled(Level::Info, "kernel"));
  EXPECT_TRUE(Enabled(Level::Warn, "kernel"));
  EXPECT_FALSE(Enabled(Level::Warn, "tamrix::runtime"));
  SetFilter("info");
  EXPECT_FALSE(Enabled(Level::Debug, "veltrane_lib"));
}

TEST(Log, FilterFromTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::pair<const char*, Level>> pass, block;
  } cases[] = {
      {nullptr, {{"a", Level::Info}, {"a", Level::Error}}, {{"a", Level::Debug}}},
      {"debug", {{"a", Level::Debug}}, {{"a", Level::Trace}}},
      {"DEBUG", {{"a", Level::Debug}}, {{"a", Level::Trace}}},
      {"warn,x=trace", {{"x::y", Level::Trace}, {"a", Level::Warn}}, {{"a", Level::Info}}},
      // Target directives alone: every other target is off.
      {"x=debug", {{"x", Level::Debug}}, {{"a", Level::Error}}},
      {"x=off,info", {{"a", Level::Info}}, {{"x", Level::Error}}},
      // One invalid directive among valid ones: the whole filter is "info".
      {"debug,x=loud", {{"x", Level::Info}, {"a", Level::Info}}, {{"a", Level::Debug}, {"x", Level::Debug}}},
      {"verbose", {{"a", Level::Info}}, {{"a", Level::Debug}}},
      {"=debug", {{"a", Level::Info}}, {{"a", Level::Debug}}},
      // Empty: no directive, nothing passes.
      {"", {}, {{"a", Level::Error}}},
      // Not UTF-8: "info".
      {"debug\xff", {{"a", Level::Info}}, {{"a", Level::Debug}}},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("TAMRIX_LOG", c.value, 1);
    } else {
      unsetenv("TAMRIX_LOG");
    }
    SetFilterFromEnv();
    for (auto [t, l] : c.pass) EXPECT_TRUE(Enabled(l, t)) << (c.value ? c.value : "(unset)") << " " << t;
    for (auto [t, l] : c.block) EXPECT_FALSE(Enabled(l, t)) << (c.value ? c.value : "(unset)") << " " << t;
  }
  unsetenv("TAMRIX_LOG");
  SetFilter("info");
}

TEST(Log, SinkReceivesRecordsAndLineIsOneLine) {
  auto sink = std::make_shared<MemorySink>();
  SetSink(sink);
  SetFilter("info");
  Write(Level::Debug, "t", "filtered out");
  Error("veltrane_lib", "ui: a\nb", {{"scope", "boot\r"}});
  SetSink(nullptr);
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(*recs[0].FieldValue("scope"), "boot\r");
  EXPECT_EQ(FormatLine(recs[0]), "ERROR veltrane_lib: ui: a\\nb scope=boot\\r");
}

}  // namespace
}  // namespace tamrix::log
