#include "app/config/settings.h"

#include "app/logging/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrix::config {
namespace {

constexpr const char* kVars[] = {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "VELTRANE_CONFIG_GENERAL_AUTOSTART",
                                 "VELTRANE_CONFIG_GENERAL_SILENT", "VELTRANE_CONFIG_GENERAL_ADMINAUTOSTART"};

class GeneralDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    log::SetFilter("trace");
    log::SetSink(logs);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    log::SetSink(nullptr);
    log::SetFilter("info");
  }
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
};

TEST_F(GeneralDefaults, BuiltInValues) {
  EXPECT_EQ(GeneralConfigDefault(), (GeneralConfig{"30", true, false, false}));
  EXPECT_TRUE(logs->Records().empty());
}

TEST_F(GeneralDefaults, EnvironmentOverrides) {
  struct Case {
    const char* var;
    const char* value;
    GeneralConfig want;
    bool warns;
  } cases[] = {
      {"VELTRANE_CONFIG_GENERAL_AUTOSTART", " TRUE\t", {"30", true, false, false}, false},
      {"VELTRANE_CONFIG_GENERAL_AUTOSTART", "False", {"30", false, false, false}, false},
      {"VELTRANE_CONFIG_GENERAL_AUTOSTART", "no", {"30", true, false, false}, true},
      {"VELTRANE_CONFIG_GENERAL_AUTOSTART", "", {"30", true, false, false}, true},
      {"VELTRANE_CONFIG_GENERAL_SILENT", "yes", {"30", true, false, false}, true},
      {"VELTRANE_CONFIG_GENERAL_SILENT", "\xE3\x80\x80true\xC2\xA0", {"30", true, true, false}, false},
      // Not UTF-8: the built-in value, silently.
      {"VELTRANE_CONFIG_GENERAL_SILENT", "tru\xff", {"30", true, false, false}, false},
      {"VELTRANE_CONFIG_GENERAL_ADMINAUTOSTART", "true", {"30", true, false, true}, false},
      {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "  ", {"", true, false, false}, false},
      {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", " never ", {"never", true, false, false}, false},
      {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "7 days", {"7 days", true, false, false}, false},
      {"VELTRANE_CONFIG_GENERAL_APP_LOG_DAYS", "9\xff", {"30", true, false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    logs->Clear();
    setenv(c.var, c.value, 1);
    EXPECT_EQ(GeneralConfigDefault(), c.want);
    unsetenv(c.var);
    auto recs = logs->WithMessage("expected \"true\"/\"false\"; keeping hardcoded default");
    ASSERT_EQ(recs.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(recs[0].level, log::Level::Warn);
      EXPECT_EQ(recs[0].target, "veltrane_lib::config");
      EXPECT_EQ(*recs[0].FieldValue("var"), c.var);
      EXPECT_EQ(*recs[0].FieldValue("value"), c.value) << "the value as read, untrimmed";
    }
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x80\xE2\x80\xAF\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is no white space
      {"é ", "é"},
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamrix::config
