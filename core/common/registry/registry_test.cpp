#include "core/common/registry/registry.h"

#include <gtest/gtest.h>

#include <functional>

namespace veltrane::registry {
namespace {

struct NumberKind {
  using Factory = std::function<int()>;
};

VELTRANE_REGISTER(NumberKind, "one", [] { return 1; });
VELTRANE_REGISTER(NumberKind, "two", [] { return 2; });

TEST(RegistryTest, RegistrationLinesFillTheTableBeforeMain) {
  auto one = Table<NumberKind>::Find("one");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)(), 1);
  EXPECT_EQ(Table<NumberKind>::Names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(Table<NumberKind>::Find("One").has_value()) << "names compare exactly";
  EXPECT_FALSE(Table<NumberKind>::Has("three"));
}

TEST(RegistryTest, ALaterRegistrationReplacesTheEarlier) {
  struct OtherKind {
    using Factory = std::function<int()>;
  };
  Table<OtherKind>::Add("x", [] { return 1; });
  Table<OtherKind>::Add("x", [] { return 2; });
  EXPECT_EQ((*Table<OtherKind>::Find("x"))(), 2);
  EXPECT_EQ(Table<OtherKind>::Names().size(), 1u);
}

}  // namespace
}  // namespace veltrane::registry
