#include "app/takeover/state.h"

#include "app/json/reader.h"

#include <gtest/gtest.h>

namespace tamrix::takeover {
namespace {

TEST(DryRun, ValuesTrimmedAndFoldedInAsciiOnly) {
  struct Case {
    const char* value;
    bool dry;
  } cases[] = {
      {" DRY ", true},  {"DryRun", true},   {"dry-run", true},  {"\u3000dryrun\u2003", true},
      {"dry run", false}, {"dry_run", false}, {"yes", false},     {"", false},
      // The Kelvin sign folds to k only in full Unicode case folding; no letter here folds that way.
      {"DRY\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDryRunValue(c.value), c.dry) << c.value;
  unsetenv("VELTRANE_TAKEOVER");
  EXPECT_FALSE(TakeoverIsDryRun());
  setenv("VELTRANE_TAKEOVER", "Dry", 1);
  EXPECT_TRUE(TakeoverIsDryRun());
  unsetenv("VELTRANE_TAKEOVER");
}

TEST(Kind, DecodesTheThreeTextsAndTheUnitObjectOnly) {
  auto decode = [](const char* json) { return DecodeKind(*json::Read(json)); };
  EXPECT_EQ(*decode(R"("sysProxy")"), TakeoverKind::SysProxy);
  EXPECT_EQ(*decode(R"({"tun":null})"), TakeoverKind::Tun);
  EXPECT_EQ(*decode(R"("none")"), TakeoverKind::None);
  for (const char* bad : {R"("Tun")", R"("sysproxy")", R"({"tun":1})", R"({"tun":null,"none":null})", "1", "null"}) {
    EXPECT_FALSE(decode(bad).ok()) << bad;
  }
  EXPECT_EQ(decode(R"("TUN")").error(), "unknown variant `TUN`, expected one of `sysProxy`, `tun`, `none`");
}

TEST(Record, ApplyKeepsARunningStartAndNoneDropsIt) {
  const ActiveTakeover none{};
  auto tun = AfterApply(none, TakeoverKind::Tun, 1000);
  EXPECT_EQ(tun, (ActiveTakeover{1000, TakeoverKind::Tun}));
  // Re-applying, or the other kind over it, keeps the first start.
  EXPECT_EQ(AfterApply(tun, TakeoverKind::Tun, 6000).connected_since_ms, 1000u);
  EXPECT_EQ(AfterApply(tun, TakeoverKind::SysProxy, 6000), (ActiveTakeover{1000, TakeoverKind::SysProxy}));
  EXPECT_EQ(AfterApply(tun, TakeoverKind::None, 6000), none);
  // A "none" left with a time by a clear is no running takeover.
  EXPECT_EQ(AfterApply(ActiveTakeover{1000, TakeoverKind::None}, TakeoverKind::Tun, 7000).connected_since_ms, 7000u);
}

TEST(Record, SessionJsonIsCompactWithNullForNoTime) {
  EXPECT_EQ(SessionJson({}), R"({"takeover":"none","connectedSinceMs":null})");
  EXPECT_EQ(SessionJson({1700000000123, TakeoverKind::SysProxy}), R"({"takeover":"sysProxy","connectedSinceMs":1700000000123})");
}

}  // namespace
}  // namespace tamrix::takeover
