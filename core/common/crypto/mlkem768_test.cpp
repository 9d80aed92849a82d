#include "core/common/crypto/mlkem768.h"

#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::crypto::mlkem768 {
namespace {

using testvec::Bytes;

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(MLKEM768, MatchesIndependentVectors) {
  auto records = testvec::Load("mlkem768.txt");
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    const Bytes& seed = r.Get("seed");
    const Bytes& m = r.Get("m");
    KeyPair kp = KeyGen(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
    EXPECT_EQ(kp.ek, r.Get("ek"));
    EXPECT_EQ(kp.dk, r.Get("dk"));

    auto enc = EncapsulateWith(kp.ek, std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    EXPECT_EQ(enc->ciphertext, r.Get("ct"));
    EXPECT_EQ(ToBytes(enc->secret), r.Get("ss"));

    auto ss = Decapsulate(r.Get("dk"), r.Get("ct"));
    ASSERT_TRUE(ss.ok());
    EXPECT_EQ(ToBytes(*ss), r.Get("ss"));

    // Implicit rejection: a changed ciphertext gives J(z || c), not an error.
    auto rejected = Decapsulate(r.Get("dk"), r.Get("badct"));
    ASSERT_TRUE(rejected.ok());
    EXPECT_EQ(ToBytes(*rejected), r.Get("badss"));
    EXPECT_NE(ToBytes(*rejected), r.Get("ss"));
  }
}

TEST(MLKEM768, RandomKeysAgree) {
  KeyPair kp = GenerateKey();
  auto enc = Encapsulate(kp.ek);
  ASSERT_TRUE(enc.ok());
  auto ss = Decapsulate(kp.dk, enc->ciphertext);
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(*ss, enc->secret);
}

TEST(MLKEM768, RefusesMalformedInputs) {
  std::array<uint8_t, kSeedSize> seed{};
  KeyPair kp = KeyGen(seed);
  std::array<uint8_t, 32> m{};
  auto good = EncapsulateWith(kp.ek, m);
  ASSERT_TRUE(good.ok());

  Bytes shortEk(kp.ek.begin(), kp.ek.end() - 1);
  // First coefficient set to q = 3329 (0xd01): in range of 12 bits, not of Z_q.
  Bytes bigCoeff = kp.ek;
  bigCoeff[0] = 0x01;
  bigCoeff[1] = uint8_t((bigCoeff[1] & 0xf0) | 0x0d);
  Bytes badHash = kp.dk;
  badHash[kDecapsulationKeySize - 33] ^= 1;  // inside H(ek)
  Bytes shortCt(good->ciphertext.begin(), good->ciphertext.end() - 1);

  EXPECT_EQ(EncapsulateWith(shortEk, m).error().Message(), "ML-KEM-768: invalid encapsulation key size");
  EXPECT_EQ(EncapsulateWith(bigCoeff, m).error().Message(), "ML-KEM-768: invalid encapsulation key");
  EXPECT_EQ(Decapsulate(Bytes(kp.dk.begin(), kp.dk.end() - 1), good->ciphertext).error().Message(),
            "ML-KEM-768: invalid decapsulation key size");
  EXPECT_EQ(Decapsulate(badHash, good->ciphertext).error().Message(), "ML-KEM-768: invalid decapsulation key");
  EXPECT_EQ(Decapsulate(kp.dk, shortCt).error().Message(), "ML-KEM-768: invalid ciphertext size");
}

}  // namespace
}  // namespace veltrane::crypto::mlkem768
