#include "app/panel/panel.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrix::panel {
namespace {

TEST(EndpointsList, LinesTrimmedCommentsAndBlanksDropped) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"https://a\nhttps://b\n", {"https://a", "https://b"}},
      {"  https://a  \r\n\t# note\n#x\n\nhttps://a\n", {"https://a", "https://a"}},
      {"\xe2\x80\x83https://c\xe3\x80\x80\n", {"https://c"}},  // em space, ideographic space
      {"   \n# only\n  #also\n\r\n", {}},
      {"", {}},
      {"https://no-newline", {"https://no-newline"}},
      {"a # not a comment\n", {"a # not a comment"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEndpointsList(c.text), c.want) << c.text;
}

TEST(EndpointsList, FindIgnoresTrailingSlashes) {
  std::vector<std::string> list{"https://a", "https://b///", "https://b"};
  EXPECT_EQ(FindPanelCandidate(list, "https://b"), 1u);
  EXPECT_EQ(FindPanelCandidate(list, "https://a/"), std::nullopt);
  EXPECT_EQ(FindPanelCandidate(list, "https://c"), std::nullopt);
  EXPECT_EQ(TrimSlashes("https://x//"), "https://x");
}

TEST(ProbePlan, ForcedRetryRotatesAfterThePreviousSelection) {
  std::vector<std::string> three{"https://a", "https://b/", "https://c"};
  auto sel = [](std::string url) { return PanelSelection{std::move(url), 1, 3}; };
  struct Case {
    bool force;
    std::optional<PanelSelection> previous;
    std::vector<size_t> order;
    bool rotated;
  } cases[] = {
      {false, sel("https://a"), {0, 1, 2}, false},
      {true, sel("https://a"), {1, 2, 0}, true},
      {true, sel("https://b"), {2, 0, 1}, true},
      {true, sel("https://c"), {0, 1, 2}, true},  // the last: rotation by 0
      {true, sel("https://gone"), {0, 1, 2}, false},
      {true, std::nullopt, {0, 1, 2}, false},
  };
  for (const auto& c : cases) {
    auto p = PlanProbes(three, c.force, c.previous);
    EXPECT_EQ(p.order, c.order);
    EXPECT_EQ(p.rotated, c.rotated);
  }
  auto one = PlanProbes({"https://a"}, true, sel("https://a"));
  EXPECT_EQ(one.order, std::vector<size_t>{0});
}

TEST(Candidates, HttpsOnlyAndLoopbackHttpWithTheFlag) {
  struct Case {
    const char* url;
    bool plain, loopback;
  } cases[] = {
      {"https://panel.example", true, true},
      {"https://127.0.0.1:8443/base", true, true},
      {"http://panel.example", false, false},
      {"http://127.0.0.1:8080", false, true},
      {"http://localhost:8080", false, true},
      {"http://[::1]:8080", false, true},
      {"ftp://panel.example", false, false},
      {"panel.example", false, false},
      {"https://", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CandidateAllowed(c.url, false), c.plain) << c.url;
    EXPECT_EQ(CandidateAllowed(c.url, true), c.loopback) << c.url;
  }
}

TEST(Selection, JsonKeysInOrderAndNulls) {
  EXPECT_EQ((PanelSelection{"https://a", 3, 3}).ToJSON(), R"({"url":"https://a","index":3,"total":3})");
  EXPECT_EQ((PanelSelection{"https://a", std::nullopt, std::nullopt}).ToJSON(), R"({"url":"https://a","index":null,"total":null})");
}

TEST(Selection, CacheWinsOverTheSettingWhichWinsOverTheBuiltIn) {
  ResetPanelSelectionForTesting();
  unsetenv("VELTRANE_PANEL_URL");
  EXPECT_EQ(PanelBaseUrl(), std::string(kBuiltinOrigin));
  setenv("VELTRANE_PANEL_URL", "", 1);
  EXPECT_EQ(PanelBaseUrl(), std::string(kBuiltinOrigin));
  setenv("VELTRANE_PANEL_URL", "\xff\xfe", 1);
  EXPECT_EQ(PanelBaseUrl(), std::string(kBuiltinOrigin));
  setenv("VELTRANE_PANEL_URL", "https://env.example:9443/p", 1);
  EXPECT_EQ(PanelBaseUrl(), "https://env.example:9443/p");
  int stored = 0;
  SetSelectionListener([&stored] { ++stored; });
  StorePanelSelection({"https://picked.example", 2, 4});
  EXPECT_EQ(PanelBaseUrl(), "https://picked.example");
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(CorsOrigins(), (std::vector<std::string>{std::string(kBuiltinOrigin), "https://env.example:9443", "https://picked.example"}));
  SetSelectionListener(nullptr);
  ResetPanelSelectionForTesting();
  unsetenv("VELTRANE_PANEL_URL");
}

}  // namespace
}  // namespace tamrix::panel
