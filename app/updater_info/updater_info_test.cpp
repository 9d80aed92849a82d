#include "app/updater_info/updater_info.h"

#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::updater_info {
namespace {

TEST(UpdaterInfo, DownloadPage) {
  struct Case {
    const char* plugins;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"updater":{"endpoints":["https://h/o/r/releases/latest/download/latest.json"]}})", "https://h/o/r/releases/latest"},
      {R"({"updater":{"endpoints":["https://h/x/latest.json"]}})", "https://h/x"},
      {R"({"updater":{"endpoints":["https://h/latest.json?v=1"]}})", "https://h/latest.json?v=1"},
      {R"({"updater":{"endpoints":["/download/latest.json"]}})", ""},
      {R"({"updater":{"endpoints":["https://a/latest.json","https://b"]}})", "https://a"},
      {R"({"updater":{"endpoints":[]}})", std::nullopt},
      {R"({"updater":{"endpoints":[5,"https://b/latest.json"]}})", std::nullopt},
      {R"({"updater":{"endpoints":"https://a"}})", std::nullopt},
      {R"({"updater":[]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::Read(c.plugins);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(UpdateDownloadPage(v->as_object()), c.want) << c.plugins;
  }
  EXPECT_TRUE(UpdateSelfSupported());
}

}  // namespace
}  // namespace tamrix::updater_info
