#include "core/constant/features/features.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace veltrane::constant::features {
namespace {

TEST(Features, BuildIdentity) {
  ASSERT_EQ(Tags().size(), 1u);
  EXPECT_EQ(Tags()[0], "with_gvisor");
#if defined(__x86_64__)
  EXPECT_EQ(AMD64Level(), "v1");
#endif
}

TEST(Features, KernelRelease) {
  struct Case {
    const char* in;
    uint32_t major, minor, patch;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"4.19", 4, 19, 0},
      {"6", 6, 0, 0},
      {"6.x.1", 6, 0, 0},
      {"", 0, 0, 0},
      {"99999999999.1.2", UINT32_MAX, 1, 2},
  };
  for (const auto& c : cases) {
    auto info = ParseKernelRelease(c.in);
    EXPECT_EQ(info.Release, c.in);
    EXPECT_EQ(info.Major, c.major) << c.in;
    EXPECT_EQ(info.Minor, c.minor) << c.in;
    EXPECT_EQ(info.Patch, c.patch) << c.in;
  }
}

TEST(Features, PlatformIsTheRunningKernel) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(Platform().Release, u.release);
  EXPECT_GT(Platform().Major, 0u);
  EXPECT_EQ(&Platform(), &Platform());
}

}  // namespace
}  // namespace veltrane::constant::features
