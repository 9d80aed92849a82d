#include "app/errors/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamrix {
namespace {

std::error_code NotFound() { return std::error_code(ENOENT, std::system_category()); }

TEST(AppError, DisplayTexts) {
  struct Case {
    AppError e;
    const char* display;
  } cases[] = {
      {AppError::Io("write settings tmp", "/d/settings.json.tmp", NotFound()),
       "write settings tmp failed at /d/settings.json.tmp: No such file or directory (os error 2)"},
      {AppError::Path("no home directory"), "path resolution failed: no home directory"},
      {AppError::Opener("/d/logs", "xdg-open exited with status 4"), "failed to open /d/logs: xdg-open exited with status 4"},
      {AppError::Json("duplicate field `a` at line 1 column 10"),
       "invalid settings json: duplicate field `a` at line 1 column 10"},
      {AppError::UnknownSection("tunx"), "unknown settings section: tunx"},
      {AppError::OAuth("x"), "oauth failed: x"},
      {AppError::SessionStore("x"), "session store: x"},
      {AppError::SysproxyUnsupported(), "system proxy not supported on this environment"},
      {AppError::SysproxyNeedsAdmin(), "system proxy requires admin privileges"},
      {AppError::Sysproxy("x"), "system proxy: x"},
      {AppError::HelperUnavailable("x"), "helper unavailable: x"},
      {AppError::Kernel("x"), "kernel: x"},
      {AppError::Internal(""), "internal: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Display(), c.display);
}

TEST(AppError, InvalidUtf8PathsAreShownLossily) {
  auto e = AppError::Opener("/d/\xff", "gone");
  EXPECT_EQ(e.Display(), "failed to open /d/\xEF\xBF\xBD: gone");
}

TEST(AppError, CauseOnlyForWrappingVariants) {
  EXPECT_EQ(AppError::Io("create_dir_all", "/x", NotFound()).Cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(AppError::Path("p").Cause(), "p");
  EXPECT_EQ(AppError::Opener("/x", "o").Cause(), "o");
  EXPECT_EQ(AppError::Json("j").Cause(), "j");
  EXPECT_FALSE(AppError::Kernel("k").Cause().has_value());
  EXPECT_FALSE(AppError::SysproxyNeedsAdmin().Cause().has_value());
}

TEST(AppError, DebugAndJsonForms) {
  EXPECT_EQ(AppError::Kernel("a \"b\"").Debug(), R"(Kernel("a \"b\""))");
  EXPECT_EQ(AppError::SysproxyUnsupported().Debug(), "SysproxyUnsupported");
  EXPECT_EQ(AppError::Opener("/p", "s").Debug(), R"(Opener { path: "/p", source: "s" })");
  EXPECT_EQ(AppError::Io("op", "/p", NotFound()).Debug(),
            R"x(Io { op: "op", path: "/p", source: "No such file or directory (os error 2)" })x");
  // One JSON string, nothing else.
  EXPECT_EQ(AppError::UnknownSection("x\"y").ToJSON(), R"("unknown settings section: x\"y")");
}

}  // namespace
}  // namespace tamrix
