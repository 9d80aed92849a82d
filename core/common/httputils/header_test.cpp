#include "core/common/httputils/header.h"

#include <gtest/gtest.h>

namespace veltrane::httputils {
namespace {

TEST(HeaderMap, LooksUpWithoutCaseAndSetReplacesAll) {
  HeaderMap h;
  h.Add("X-A", "1");
  h.Add("Cookie", "a=b");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  h.Set("Sec-CH-UA", "v");
  h.Set("x-A", "3");  // spelled as given, in the first one's place
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.Fields()[0].name, "x-A");
  EXPECT_EQ(h.Fields()[0].value, "3");
  EXPECT_EQ(h.Fields()[2].name, "Sec-CH-UA");
  h.Del("COOKIE");
  EXPECT_FALSE(h.Has("cookie"));
}

TEST(Cookies, AddAndParse) {
  HeaderMap h;
  AddCookie(h, "x_session", "abc");
  AddCookie(h, "d_0", "a\"b;c");
  EXPECT_EQ(h.Get("Cookie"), "x_session=abc; d_0=abc");
  auto c = ParseCookies({h.Get("Cookie"), "q=\"quoted\"; bad name=1; =2; ok=3"});
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2], (std::pair<std::string, std::string>{"q", "quoted"}));
  EXPECT_EQ(c[3].first, "ok");
}

}  // namespace
}  // namespace veltrane::httputils
