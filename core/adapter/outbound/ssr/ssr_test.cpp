#include "core/adapter/outbound/ssr/ssr.h"

#include "core/adapter/outbound/test_util.h"
#include "core/transport/socks5/socks5.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::ssr {
namespace {

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "r"},         {"server", "127.0.0.1"}, {"port", 8388},        {"password", "pw"},
                     {"cipher", "aes-256-cfb"}, {"obfs", "plain"},       {"protocol", "origin"}};
  return testutil::BuildOutbound("ssr", std::move(base), m);
}

TEST(SSROutboundTest, ConstructionTexts) {
  struct Case {
    const char* name;
    yaml::Mapping record;
    std::string err;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"stream cipher", {}, ""},
      {"none", {{"cipher", "none"}}, ""},
      {"dummy", {{"cipher", "dummy"}}, ""},
      {"upper-case stream cipher", {{"cipher", "AES-256-CFB"}}, ""},
      {"every stream cipher", {{"cipher", "xchacha20"}}, ""},
      {"NONE", {{"cipher", "NONE"}}, "ssr 127.0.0.1:8388 cipher: NONE initialize error: cipher not supported"},
      {"Dummy", {{"cipher", "Dummy"}}, "Dummy is not none or a supported stream cipher in ssr"},
      {"AEAD", {{"cipher", "aes-128-gcm"}}, "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"obfs in upper case", {{"obfs", "HTTP_SIMPLE"}},
       "ssr 127.0.0.1:8388 initialize obfs error: Obfs HTTP_SIMPLE not supported"},
      {"unknown protocol", {{"protocol", "auth_chain_c"}},
       "ssr 127.0.0.1:8388 initialize protocol error: protocol auth_chain_c not supported"},
      {"every plug-in", {{"obfs", "tls1.2_ticket_fastauth"}, {"protocol", "auth_chain_b"}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Build(tc.record);
    if (tc.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), constant::AdapterType::kShadowsocksR);
      EXPECT_EQ((*a)->Addr(), "127.0.0.1:8388");
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), tc.err);
    }
  }
  for (const char* key : {"password", "cipher", "obfs", "protocol"}) {
    yaml::Mapping full{{"name", "r"}, {"server", "h"}, {"port", 1}, {"password", "pw"}, {"cipher", "none"},
                       {"obfs", "plain"}, {"protocol", "origin"}};
    yaml::Mapping m;
    for (const auto& [k, v] : full)
      if (k != key) m.Set(k, v);
    EXPECT_FALSE(testutil::BuildOutbound("ssr", m, {})) << key;
  }
  auto v6 = Build({{"server", "::1"}});
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:8388");
}

TEST(SSROutboundTest, DatagramAddress) {
  std::vector<uint8_t> v4 = {1, 192, 0, 2, 1, 0, 53, 'x'};
  auto a = SplitDatagramAddr(v4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, 7u);
  EXPECT_EQ(a->first.AddrPort().port, 53);
  std::vector<uint8_t> v6(19, 0);
  v6[0] = 4;
  v6[18] = 80;
  ASSERT_TRUE(SplitDatagramAddr(v6));
  std::vector<uint8_t> name = {3, 3, 'a', 'b', 'c', 0, 80};
  for (const auto& bad : {name, std::vector<uint8_t>{1, 1, 2, 3, 4, 0}, std::vector<uint8_t>{3},
                          std::vector<uint8_t>{9, 1, 2}, std::vector<uint8_t>{}}) {
    auto r = SplitDatagramAddr(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "parse addr error");
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::ssr
