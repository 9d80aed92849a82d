#include "core/adapter/outbound/trojan/trojan.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/component/tls/config.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::trojan {
namespace {

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "t"}, {"server", "127.0.0.1"}, {"port", 443}, {"password", "pw"}};
  for (auto& [k, v] : m) base.Set(k, v);
  auto ctor = registry::Table<ProxyKind>::Find("trojan");
  if (!ctor) return Error::New("trojan is not registered");
  structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  return (*ctor)(d, base, BasicOption{});
}

TEST(TrojanOutboundTest, ConstructionTexts) {
  const yaml::Mapping reality{{"public-key", "k"}};
  const yaml::Mapping shadowTLS{{"password", "p"}, {"version", 3}};
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"plain", {}, ""},
      {"reality alone, no TLS keys", {{"reality-opts", reality}}, ""},
      {"shadow-tls and reality", {{"reality-opts", reality}, {"shadow-tls-opts", shadowTLS}},
       "security modes are mutually exclusive: ShadowTLS, REALITY"},
      {"restls, jls and reality",
       {{"reality-opts", reality}, {"restls-opts", yaml::Mapping{{"version-hint", "tls13"}}},
        {"jls-opts", yaml::Mapping{{"username", "u"}, {"password", "p"}}}},
       "security modes are mutually exclusive: Restls, JLS, REALITY"},
      {"empty records configure nothing",
       {{"reality-opts", yaml::Mapping{}}, {"shadow-tls-opts", yaml::Mapping{}}, {"jls-opts", yaml::Mapping{}}}, ""},
      {"jls without username", {{"jls-opts", yaml::Mapping{{"password", "p"}}}}, "jls: username is required"},
      {"jls without password", {{"jls-opts", yaml::Mapping{{"username", "u"}}}}, "jls: password is required"},
      {"ss without password", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"method", "aes-128-gcm"}}}}, "empty password"},
      {"ss with the default method", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"password", "s"}}}}, ""},
      {"ss method in lower case", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"password", "s"}, {"method", "aes-128-gcm"}}}}, ""},
      {"ss disabled ignores its keys", {{"ss-opts", yaml::Mapping{{"enabled", false}, {"method", "nope"}}}}, ""},
      {"ss unknown method", {{"ss-opts", yaml::Mapping{{"enabled", true}, {"password", "s"}, {"method", "nope"}}}},
       "cipher not supported"},
      {"grpc not built", {{"network", "grpc"}}, "grpc: not available in this build"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.record);
    if (tc.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::kTrojan);
      EXPECT_TRUE((*a)->SupportUOT());
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), tc.err);
    }
  }
}

TEST(TrojanOutboundTest, KeySNIAndALPN) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string sni;
    std::vector<std::string> alpn;
  } cases[] = {
      {"defaults", {}, "127.0.0.1", {"h2", "http/1.1"}},
      {"sni given", {{"sni", "front.example"}}, "front.example", {"h2", "http/1.1"}},
      {"ws", {{"network", "ws"}}, "127.0.0.1", {"http/1.1"}},
      {"alpn given", {{"network", "ws"}, {"alpn", yaml::Sequence{yaml::Value("h2")}}}, "127.0.0.1", {"h2"}},
      {"empty alpn list", {{"alpn", yaml::Sequence{}}}, "127.0.0.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Build(c.record);
    ASSERT_TRUE(a) << a.error().Message();
    auto t = std::dynamic_pointer_cast<Trojan>(*a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Option().SNI, c.sni);
    EXPECT_EQ(std::string(t->Key().begin(), t->Key().end()), "bebeef056d2fc0c96fbdd3372c8b766a0d3b5bac45cc56a4f15235cd");
    ASSERT_TRUE(t->ClientTLS());
    EXPECT_EQ(t->ClientTLS()->ServerName, c.sni);
    EXPECT_EQ(t->ClientTLS()->NextProtos, c.alpn);
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::trojan
