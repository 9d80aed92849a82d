#include "core/common/keytext/vless.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/vectors_test.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

namespace veltrane::vless::encryption {
namespace {

namespace vt = veltrane::testing;
using crypto::testvec::Bytes;

Bytes Url(const std::string& s) {
  auto d = base64::Decode(s, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  EXPECT_TRUE(d) << s;
  return d ? Bytes(d->begin(), d->end()) : Bytes{};
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The hash is the standard BLAKE3 of the public bytes, as b3sum prints it.
void ExpectB3sum(const Bytes& pub, const std::string& hash) {
  auto r = vt::Run({"b3sum", "--no-names"}, std::chrono::seconds(10), std::string(pub.begin(), pub.end()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Hex(Url(hash)) + "\n");
}

// The encapsulation key made from a seed is the independent implementation's
// (the vectors of @noble/post-quantum).
TEST(VlessKeys, MLKEM768FromSeedMatchesIndependentVectors) {
  auto records = crypto::testvec::Load("mlkem768.txt");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    const Bytes& seed = r.Get("seed");
    auto k = GenMLKEM768(base64::Encode(seed, base64::Alphabet::kURL, base64::Padding::kUnpadded));
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(Url(k->First), seed);
    EXPECT_EQ(Url(k->Second), r.Get("ek"));
    ExpectB3sum(r.Get("ek"), k->Hash32);
  }
  auto fresh = GenMLKEM768("");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Url(fresh->First).size(), 64u);
  EXPECT_EQ(Url(fresh->Second).size(), 1184u);
}

// A key given again derives the same texts; a drawn one is clamped; wg
// agrees on the public key.
TEST(VlessKeys, X25519IsDerivedAndClamped) {
  auto first = GenX25519("");
  ASSERT_TRUE(first) << first.error().Message();
  Bytes priv = Url(first->First);
  ASSERT_EQ(priv.size(), 32u);
  EXPECT_EQ(priv[0] & 7, 0);
  EXPECT_EQ(priv[31] & 0xc0, 0x40);
  auto again = GenX25519(first->First);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->First, first->First);
  EXPECT_EQ(again->Second, first->Second);
  EXPECT_EQ(again->Hash32, first->Hash32);
  ExpectB3sum(Url(first->Second), first->Hash32);

  // An unclamped key comes back clamped, with the clamped key's public half.
  Bytes raw(32, 0xff);
  auto k = GenX25519(base64::Encode(raw, base64::Alphabet::kURL, base64::Padding::kUnpadded));
  ASSERT_TRUE(k);
  Bytes clamped = Url(k->First);
  EXPECT_EQ(clamped[0], 0xf8);
  EXPECT_EQ(clamped[31], 0x7f);
  if (vt::HaveProgram("wg")) {
    auto wg = vt::Run({"wg", "pubkey"}, std::chrono::seconds(10), base64::Encode(clamped) + "\n");
    ASSERT_EQ(wg.status, 0) << wg.err;
    EXPECT_EQ(wg.out, base64::Encode(Url(k->Second)) + "\n");
  }
}

// Wrong lengths name the length, never the key text.
TEST(VlessKeys, MalformedKeysAreRefused) {
  const std::string key31 = base64::Encode(Bytes(31, 7), base64::Alphabet::kURL, base64::Padding::kUnpadded);
  const std::string seed63 = base64::Encode(Bytes(63, 7), base64::Alphabet::kURL, base64::Padding::kUnpadded);
  struct Case {
    Result<KeyTexts> got;
    std::string text, secret;
  } cases[] = {
      {GenX25519(key31), "invalid length of X25519 private key: 31 bytes", key31},
      {GenX25519("not base64!"), "invalid length of X25519 private key: not URL-safe base64", "not base64!"},
      {GenMLKEM768(seed63), "invalid length of ML-KEM-768 seed: 63 bytes", seed63},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.text);
    EXPECT_EQ(c.got.error().Message().find(c.secret), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane::vless::encryption
