#include "core/adapter/outbound/snell/snell.h"

#include "core/adapter/outbound/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::snell {
namespace {

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "s"}, {"server", "127.0.0.1"}, {"port", 8388}, {"psk", "k"}};
  return testutil::BuildOutbound("snell", std::move(base), m);
}

TEST(SnellOutboundTest, Construction) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;  // empty: builds
    int version = 0;
    bool reuse = false;
  };
  const std::vector<Case> cases = {
      {"version 0 is 1", {}, "", 1, false},
      {"version 5 is 4", {{"version", 5}, {"udp", true}}, "", 4, false},
      {"version 5 with reuse", {{"version", 5}, {"reuse", true}}, "", 4, true},
      {"version 2 always reuses", {{"version", 2}}, "", 2, true},
      {"version 3 never reuses", {{"version", 3}, {"reuse", true}, {"udp", true}}, "", 3, false},
      {"version 2 with udp", {{"version", 2}, {"udp", true}}, "snell version 2 not support UDP"},
      {"version 0 with udp", {{"udp", true}}, "snell version 1 not support UDP"},
      {"version 6", {{"version", 6}}, "snell version error: 6"},
      {"mode before version", {{"version", 6}, {"obfs-opts", yaml::Mapping{{"mode", "websocket"}}}},
       "snell 127.0.0.1:8388 obfs mode error: websocket"},
      {"obfs http", {{"obfs-opts", yaml::Mapping{{"mode", "http"}}}}, "", 1, false},
      {"obfs tls", {{"obfs-opts", yaml::Mapping{{"mode", "tls"}, {"host", "h"}}}}, "", 1, false},
      {"shadow-tls", {{"obfs-opts", yaml::Mapping{{"mode", "shadow-tls"}, {"host", "h"}, {"password", "p"}}}}, "", 1, false},
      {"shadow-tls without host", {{"obfs-opts", yaml::Mapping{{"mode", "shadow-tls"}, {"password", "p"}}}},
       "snell 127.0.0.1:8388 initialize shadow-tls-plugin error: "},
      {"restls", {{"obfs-opts", yaml::Mapping{{"mode", "restls"}, {"host", "h"}, {"password", "p"}, {"version-hint", "tls13"}}}},
       "", 1, false},
      {"restls with a bad hint",
       {{"obfs-opts", yaml::Mapping{{"mode", "restls"}, {"host", "h"}, {"password", "p"}, {"version-hint", "x"}}}},
       "snell 127.0.0.1:8388 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"jls", {{"obfs-opts", yaml::Mapping{{"mode", "jls"}, {"host", "h"}, {"username", "u"}, {"password", "p"}}}}, "", 1, false},
      {"jls without a password",
       {{"obfs-opts", yaml::Mapping{{"mode", "jls"}, {"host", "h"}, {"username", "u"}, {"password", ""}}}},
       "snell 127.0.0.1:8388 initialize jls-plugin error: jls: password is required"},
      {"a TLS-family mode before the version", {{"version", 6}, {"obfs-opts", yaml::Mapping{{"mode", "jls"}}}},
       "snell 127.0.0.1:8388 initialize jls-plugin error: "},
      {"obfs-opts not a record", {{"obfs-opts", "x"}}, "snell 127.0.0.1:8388 initialize obfs error: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.record);
    if (!tc.err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message().substr(0, tc.err.size()), tc.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    auto s = std::dynamic_pointer_cast<Snell>(*a);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Version(), tc.version);
    EXPECT_EQ(s->Reuse(), tc.reuse);
    EXPECT_EQ(bool(s->PoolForTest()), tc.reuse);
    EXPECT_EQ(s->Type(), constant::AdapterType::kSnell);
    EXPECT_TRUE(s->SupportUOT());
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::snell
