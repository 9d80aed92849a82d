#include "core/transport/openvpn/names.h"

#include <gtest/gtest.h>

namespace veltrane::transport::openvpn {
namespace {

TEST(OpenVPNNames, Normalisation) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {normalizeProto, "", "udp"},
      {normalizeProto, " UDP4 ", "udp"},
      {normalizeProto, "TCP4-CLIENT", "tcp"},
      {normalizeProto, "tcp-client", "tcp"},
      {normalizeProto, "udp6", "udp6"},
      {normalizeCipher, "", "AES-128-GCM"},
      {normalizeCipher, "aes-cbc", "AES-128-CBC"},
      {normalizeCipher, " bf-cbc\t", "BF-CBC"},
      {normalizeCipher, "chacha20-poly1305", "CHACHA20-POLY1305"},
      {normalizeAuth, "", "SHA256"},
      {normalizeAuth, "sha-1", "SHA1"},
      {normalizeAuth, "sha224", "SHA224"},
      {normalizeCompLZO, "Adaptive", "yes"},
      {normalizeCompLZO, " YES ", "yes"},
      {normalizeCompLZO, "No", "no"},
      {normalizeCompLZO, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

TEST(OpenVPNNames, DigestTableIsExact) {
  const std::pair<const char*, size_t> table[] = {
      {"MD5", 16}, {"SHA1", 20}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64}};
  for (auto [name, size] : table) {
    auto a = newDataChannelAuth(name);
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->size, size);
    EXPECT_EQ(DigestSize(a->digest), size);
  }
  for (const char* bad : {"sha256", "SHA224", ""}) {
    auto a = newDataChannelAuth(bad);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), std::string("unsupported openvpn auth \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace veltrane::transport::openvpn
