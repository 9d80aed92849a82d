#include "core/adapter/outbound/shadowsocks/shadowsocks.h"

#include "core/adapter/outbound/registry.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::shadowsocks {
namespace {

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "s"}, {"server", "127.0.0.1"}, {"port", 8388}, {"password", "pw"},
                     {"cipher", "aes-128-gcm"}};
  for (auto& [k, v] : m) base.Set(k, v);
  auto ctor = registry::Table<ProxyKind>::Find("ss");
  if (!ctor) return Error::New("ss is not registered");
  structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  return (*ctor)(d, base, BasicOption{});
}

TEST(ShadowSocksOutboundTest, ConstructionTexts) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"plain", {}, ""},
      {"unknown method", {{"cipher", "AES-128-GCM"}}, "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"plugin name in another case is no plugin", {{"plugin", "OBFS"}}, ""},
      {"simple-obfs is no plugin name", {{"plugin", "simple-obfs"}}, ""},
      {"obfs without options", {{"plugin", "obfs"}}, "ss 127.0.0.1:8388 obfs mode error: "},
      {"v2ray-plugin mode ws", {{"plugin", "v2ray-plugin"}, {"plugin-opts", yaml::Mapping{{"mode", "ws"}}}},
       "ss 127.0.0.1:8388 obfs mode error: ws"},
      {"udp over tcp version 3", {{"udp-over-tcp-version", 3}}, "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"kcptun not built", {{"plugin", "kcptun"}}, "ss 127.0.0.1:8388 initialize kcptun-plugin error: not available in this build"},
      {"v2ray-plugin with a bad ech-opts and no tls", {{"plugin", "v2ray-plugin"},
       {"plugin-opts", yaml::Mapping{{"mode", "websocket"}, {"ech-opts", "not a record"}}}}, ""},
      {"gost-plugin not built", {{"plugin", "gost-plugin"}, {"plugin-opts", yaml::Mapping{{"mode", "websocket"}}}},
       "ss 127.0.0.1:8388 initialize gost-plugin error: not available in this build"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.record);
    if (tc.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::kShadowsocks);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), tc.err);
    }
  }
}

TEST(ShadowSocksOutboundTest, V2rayPluginNeedsItsMode) {
  auto a = Build({{"plugin", "v2ray-plugin"}, {"plugin-opts", yaml::Mapping{{"host", "h"}}}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("ss 127.0.0.1:8388 initialize v2ray-plugin error: ", 0), 0u) << a.error().Message();
}

TEST(ShadowSocksOutboundTest, UdpOverTcpVersionDefaultsToOne) {
  auto a = Build({{"udp-over-tcp-version", 0}, {"udp", true}});
  ASSERT_TRUE(a);
  auto ss = std::dynamic_pointer_cast<ShadowSocks>(*a);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->Option().UDPOverTCPVersion, 1);
  EXPECT_FALSE(ss->SupportUOT());
  EXPECT_TRUE(ss->SupportUDP());
  EXPECT_EQ(ss->Addr(), "127.0.0.1:8388");
}

TEST(ShadowSocksOutboundTest, PasswordStaysOutOfErrors) {
  auto a = Build({{"password", "hunter2-secret"}, {"cipher", "nope"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::shadowsocks
