#include "core/common/crypto/hpke.h"
#include "core/common/crypto/aead.h"

#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

#include <array>

namespace veltrane::crypto::hpke {
namespace {

using testvec::Bytes;

struct Case {
  AeadKind aead;
  testvec::Record r;
};

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (auto& r : testvec::Load("hpke.txt")) {
    const Bytes& id = r.Get("aead");
    auto kind = AeadFromID(uint16_t(std::stoi(std::string(id.begin(), id.end()))));
    if (!kind) throw std::runtime_error("unknown AEAD in vectors");
    out.push_back({*kind, std::move(r)});
  }
  return out;
}

std::span<const uint8_t, 32> Key32(const Bytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }

TEST(HPKE, SealMatchesIndependentVectors) {
  auto cases = Cases();
  ASSERT_EQ(cases.size(), 3u);  // AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305
  for (const auto& [aead, r] : cases) {
    KeyPair kp = DeriveKeyPair(r.Get("ikmR"));
    EXPECT_EQ(Bytes(kp.priv.begin(), kp.priv.end()), r.Get("skR"));
    EXPECT_EQ(Bytes(kp.pub.begin(), kp.pub.end()), r.Get("pkR"));

    auto s = SetupBaseS(aead, Key32(r.Get("pkR")), r.Get("info"), r.Get("ikmE"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(Bytes(s->enc.begin(), s->enc.end()), r.Get("enc"));
    ASSERT_EQ(r.Count("ct"), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(s->ctx->Seal(r.Get("aad", i), r.Get("pt", i)), r.Get("ct", i)) << i;
  }
}

TEST(HPKE, OpenFollowsTheSequence) {
  for (const auto& [aead, r] : Cases()) {
    auto ctx = SetupBaseR(aead, r.Get("enc"), Key32(r.Get("skR")), r.Get("info"));
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    // The second message first: its nonce is not the one expected yet.
    EXPECT_FALSE((*ctx)->Open(r.Get("aad", 1), r.Get("ct", 1)).ok());
    // A changed tag fails and leaves the sequence where it was.
    Bytes bad = r.Get("ct", 0);
    bad.back() ^= 0x80;
    auto refused = (*ctx)->Open(r.Get("aad", 0), bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "hpke: message open failed");
    for (size_t i = 0; i < 3; i++) {
      auto pt = (*ctx)->Open(r.Get("aad", i), r.Get("ct", i));
      ASSERT_TRUE(pt.ok()) << i;
      EXPECT_EQ(*pt, r.Get("pt", i));
    }
  }
}

TEST(HPKE, WrongInfoOrKeyDoesNotOpen) {
  auto cases = Cases();
  const auto& r = cases[0].r;
  Bytes info = r.Get("info");
  info[0] ^= 1;
  auto wrongInfo = SetupBaseR(cases[0].aead, r.Get("enc"), Key32(r.Get("skR")), info);
  ASSERT_TRUE(wrongInfo.ok());
  EXPECT_FALSE((*wrongInfo)->Open(r.Get("aad", 0), r.Get("ct", 0)).ok());

  auto otherKey = DeriveKeyPair(r.Get("ikmE"));
  auto wrongKey = SetupBaseR(cases[0].aead, r.Get("enc"), otherKey.priv, r.Get("info"));
  ASSERT_TRUE(wrongKey.ok());
  EXPECT_FALSE((*wrongKey)->Open(r.Get("aad", 0), r.Get("ct", 0)).ok());
}

TEST(HPKE, RefusesBadEncapsulatedKeys) {
  KeyPair kp = DeriveKeyPair(Bytes(32, 7));
  // All zeros is a small-order point: the X25519 result would be zero.
  EXPECT_FALSE(SetupBaseR(AeadKind::kAES128GCM, Bytes(32, 0), kp.priv, {}).ok());
  auto shortEnc = SetupBaseR(AeadKind::kAES128GCM, Bytes(31, 1), kp.priv, {});
  ASSERT_FALSE(shortEnc.ok());
  EXPECT_EQ(shortEnc.error().Message(), "hpke: invalid encapsulated key");
  EXPECT_FALSE(SetupBaseS(AeadKind::kAES128GCM, std::array<uint8_t, 32>{}, {}).ok());
}

TEST(HPKE, RandomSenderRoundTrip) {
  KeyPair kp = DeriveKeyPair(Bytes(32, 9));
  auto s = SetupBaseS(AeadKind::kChaCha20Poly1305, kp.pub, Bytes{1, 2, 3});
  ASSERT_TRUE(s.ok());
  Bytes msg(1000, 0x5a);
  Bytes ct = s->ctx->Seal({}, msg);
  auto r = SetupBaseR(AeadKind::kChaCha20Poly1305, s->enc, kp.priv, Bytes{1, 2, 3});
  ASSERT_TRUE(r.ok());
  auto pt = (*r)->Open({}, ct);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(*pt, msg);
}

// A sealed empty message is only its tag: with associated data it opens
// with no output buffer, and a changed tag is refused.
TEST(HPKE, AeadOpensAnEmptyBodyWithoutAnOutputBuffer) {
  for (auto kind : {AeadKind::kAES128GCM, AeadKind::kAES256GCM, AeadKind::kChaCha20Poly1305}) {
    std::vector<uint8_t> key(AeadKeySize(kind), 7);
    Aead a(kind, key);
    const std::array<uint8_t, kAeadNonceSize> nonce{};
    const std::vector<uint8_t> aad(12, 1);
    std::vector<uint8_t> tag(kAeadTagSize);
    a.Seal(nonce, aad, {}, tag.data());
    EXPECT_TRUE(a.Open(nonce, aad, tag, nullptr));
    tag[0] ^= 1;
    EXPECT_FALSE(a.Open(nonce, aad, tag, nullptr));
  }
}

}  // namespace
}  // namespace veltrane::crypto::hpke
