#include "app/reload/proxy_groups.h"

#include "app/logging/log.h"

#include <gtest/gtest.h>

namespace tamrix::reload {
namespace {

using Names = std::vector<std::string>;

TEST(ProxyGroupNames, ReadFromTheConfiguration) {
  auto sink = std::make_shared<log::MemorySink>();
  log::SetSink(sink);
  struct Case {
    const char* yaml;
    Names want;
    bool warns;
  } cases[] = {
      {"proxy-groups:\n  - {name: Auto, type: url-test}\n  - {type: select}\n  - name: ''\n  - name: Main\n", {"Auto", "Main"}, false},
      {"proxy-groups:\n  - name: A\n  - name: A\n", {"A", "A"}, false},
      {"mode: rule\n", {}, false},
      {"proxy-groups: ~\n", {}, false},
      {"proxy-groups:\n  - ~\n  - name: x\n", {"x"}, false},
      {"proxy-groups:\n  - name: ' spaced '\n    proxies: [a, b]\n    extra: {deep: [1, 2, {x: y}]}\n", {" spaced "}, false},
      {"base: &g {name: Anchored}\nproxy-groups:\n  - *g\n  - name: 7\n", {"Anchored", "7"}, false},
      {"groups: &list\n  - name: L\nproxy-groups: *list\n", {"L"}, false},
      {"", {}, false},
      {"proxy-groups: 5\n", {}, true},
      {"a: 1\n---\nproxy-groups:\n  - name: x\n", {}, true},
      {"proxy-groups:\n  - just-a-name\n", {}, true},
      {"proxy-groups:\n  - [nested]\n", {}, true},
      {"proxy-groups:\n  - name: [a]\n", {}, true},
      {"proxy-groups:\n  - name: a\n    name: b\n", {}, true},
      {"proxy-groups: []\nproxy-groups: []\n", {}, true},
      {"proxy-groups: [\n", {}, true},
      {"- a\n- b\n", {}, true},
  };
  for (const auto& c : cases) {
    sink->Clear();
    EXPECT_EQ(ReadProxyGroupsFromYaml(c.yaml), c.want) << c.yaml;
    auto warned = sink->WithMessage("yaml parse failed; treating as no proxy-groups");
    EXPECT_EQ(warned.size(), c.warns ? 1u : 0u) << c.yaml;
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].target, "resources");
      EXPECT_FALSE(warned[0].FieldValue("error")->empty());
    }
  }
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace tamrix::reload
