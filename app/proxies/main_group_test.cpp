#include "app/proxies/main_group.h"

#include <gtest/gtest.h>

namespace tamrix::proxies {
namespace {

TEST(MainGroupNames, FromTheMergedConfiguration) {
  struct Case {
    std::optional<std::string> yaml;
    std::string main, automatic;
  } cases[] = {
      {std::nullopt, "PROXY", "AUTO"},
      {"not: [valid", "PROXY", "AUTO"},
      {"- a\n- b\n", "PROXY", "AUTO"},
      {"rules: 5\n", "PROXY", "AUTO"},
      // DIRECT first, then a lower-case catch-all with blanks and an option.
      {"rules:\n  - DOMAIN,a.test,DIRECT\n  - MATCH,DIRECT\n  - ' match ,  Proxies , no-resolve'\n", "Proxies", "AUTO"},
      {"rules:\n  - MATCH\n  - 'MATCH,  '\n  - 5\n  - FINAL,Out\n", "Out", "AUTO"},
      {"rules: [MATCH,reject-drop, 'MATCH,pass', 'MATCH,G']\n", "G", "AUTO"},
      {"rules: ['MATCH,PROXY']\nproxy-groups:\n"
       "  - {name: PROXY, type: select, proxies: [Manual, U, F]}\n"
       "  - {name: Manual, type: select, proxies: [a]}\n"
       "  - {name: U, type: url-test, proxies: [a]}\n"
       "  - {name: F, type: fallback, proxies: [a]}\n",
       "PROXY", "U"},
      // Only the first group of the main name counts; other types never do.
      {"proxy-groups:\n  - {name: PROXY, type: select, proxies: [S, 7, L]}\n"
       "  - {name: PROXY, type: select, proxies: [F]}\n"
       "  - {name: S, type: select}\n  - {name: L, type: load-balance}\n  - {name: F, type: fallback}\n",
       "PROXY", "L"},
      {"proxy-groups:\n  - {name: PROXY, type: select, proxies: [S]}\n  - {name: S, type: relay}\n", "PROXY", "AUTO"},
      {"proxy-groups: !custom\n  - !g {name: PROXY, proxies: !l [U]}\n  - {name: U, type: !t url-test}\n", "PROXY", "U"},
      {"proxy-groups: {name: PROXY}\n", "PROXY", "AUTO"},
  };
  for (const auto& c : cases) {
    auto n = MainGroupNamesOf(c.yaml ? std::optional<std::string_view>(*c.yaml) : std::nullopt);
    EXPECT_EQ(n.main, c.main) << c.yaml.value_or("<none>");
    EXPECT_EQ(n.automatic, c.automatic) << c.yaml.value_or("<none>");
  }
}

}  // namespace
}  // namespace tamrix::proxies
