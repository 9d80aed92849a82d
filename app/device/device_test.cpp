#include "app/device/device.h"

#include <gtest/gtest.h>

namespace tamrix::device {
namespace {

TEST(Device, HostnameFallsBackToDesktop) {
  EXPECT_EQ(HostnameOr("box"), "box");
  EXPECT_EQ(HostnameOr(""), "Desktop");
  EXPECT_EQ(HostnameOr(std::nullopt), "Desktop");
  EXPECT_EQ(HostnameOr(std::string("bad\xff")), "Desktop");
}

TEST(Device, PrettyNameFromOsRelease) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Esc \\\"q\\\"\"", "Esc \"q\""},
      {"NAME=x\n", std::nullopt},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettyName(c.text), c.want) << c.text;
}

TEST(Device, OsText) {
  EXPECT_EQ(OsText("6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)"), "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))");
  EXPECT_EQ(OsText("6.1.0", std::nullopt), "Linux 6.1.0 (Unknown)");
  EXPECT_EQ(OsText(std::nullopt, "x"), "Unknown");
}

}  // namespace
}  // namespace tamrix::device
