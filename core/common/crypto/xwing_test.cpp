#include "core/common/crypto/xwing.h"

#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::crypto::xwing {
namespace {

using testvec::Bytes;

// Keys, ciphertexts and secrets of @noble/post-quantum's X-Wing for the
// same seeds and randomness.
TEST(XWing, MatchesIndependentVectors) {
  size_t seen = 0;
  for (const auto& r : testvec::Load("../age/hybrid.txt")) {
    if (!r.Count("seed")) continue;
    ++seen;
    const Bytes& seed = r.Get("seed");
    const Bytes& rand = r.Get("rand");
    std::span<const uint8_t, kSeedSize> s(seed.data(), kSeedSize);
    EXPECT_EQ(PublicKey(s), r.Get("pk"));
    auto enc = EncapsulateWith(r.Get("pk"), std::span<const uint8_t, kRandomSize>(rand.data(), kRandomSize));
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(enc->ciphertext, r.Get("ct"));
    EXPECT_EQ(Bytes(enc->secret.begin(), enc->secret.end()), r.Get("ss"));
    auto dec = Decapsulate(r.Get("ct"), s);
    ASSERT_TRUE(dec);
    EXPECT_EQ(Bytes(dec->begin(), dec->end()), r.Get("ss"));

    // A changed ML-KEM ciphertext gives another secret, not an error.
    Bytes bad = r.Get("ct");
    bad[0] ^= 1;
    auto rejected = Decapsulate(bad, s);
    ASSERT_TRUE(rejected);
    EXPECT_NE(Bytes(rejected->begin(), rejected->end()), r.Get("ss"));
  }
  EXPECT_EQ(seen, 3u);
  EXPECT_FALSE(Encapsulate(Bytes(kPublicKeySize - 1)));
  EXPECT_FALSE(Decapsulate(Bytes(kCiphertextSize + 1), std::span<const uint8_t, kSeedSize>(Bytes(32).data(), 32)));
}

}  // namespace
}  // namespace veltrane::crypto::xwing
