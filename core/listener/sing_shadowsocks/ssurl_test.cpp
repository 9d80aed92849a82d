// The ss-config definition: the last "@" ends the user information, host
// lists stay joined, escapes are decoded, and bad texts are refused.
#include "core/listener/sing_shadowsocks/ssurl.h"

#include <gtest/gtest.h>

namespace veltrane::listener::sing_shadowsocks {
namespace {

TEST(ParseSSURL, Cases) {
  struct Case {
    std::string text;
    bool ok;
    std::string addr, cipher, password;
  } cases[] = {
      {"ss://aes-128-gcm:pw@127.0.0.1:8388", true, "127.0.0.1:8388", "aes-128-gcm", "pw"},
      {"ss://aes-128-gcm:p@ss@127.0.0.1:8388", true, "127.0.0.1:8388", "aes-128-gcm", "p@ss"},
      {"ss://aes-128-gcm:pw@127.0.0.1:1,127.0.0.1:2", true, "127.0.0.1:1,127.0.0.1:2", "aes-128-gcm", "pw"},
      {"anything://none:%41%3a@[::1]:9#label", true, "[::1]:9", "none", "A:"},
      {"ss://rc4-md5@127.0.0.1:1/path?q=1", true, "127.0.0.1:1", "rc4-md5", ""},
      {"ss://127.0.0.1:1", true, "127.0.0.1:1", "", ""},
      {"ss://a:b c@127.0.0.1:1", false, "", "", ""},
      {"ss://a:%zz@127.0.0.1:1", false, "", "", ""},
      {"ss://a:b%4@127.0.0.1:1", false, "", "", ""},
      {"ss://a:b@127.0.0.1:1\n", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseSSURL(c.text);
    ASSERT_EQ(bool(u), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->addr, c.addr) << c.text;
    EXPECT_EQ(u->cipher, c.cipher) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
  }
}

}  // namespace
}  // namespace veltrane::listener::sing_shadowsocks
