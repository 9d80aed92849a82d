// TLSMirror's keys against the values of tests/vectors/tlsmirror, which a
// python fixture computes from the protocol's tables alone; the primary key
// texts, the time specs, and the counters over records that do not open.
#include "core/transport/tlsmirror/keys.h"

#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::transport::tlsmirror {
namespace {

namespace testvec = crypto::testvec;

std::vector<testvec::Record> Vectors(const std::string& kind) {
  static const auto all = testvec::LoadFile("tests/vectors/tlsmirror/tlsmirror_vectors.txt");
  auto out = testvec::OfKind(all, kind);
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
std::span<const uint8_t, 32> R32(const Bytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }

TEST(TLSMirrorKeys, SessionDerivationsMatchTheFixture) {
  for (const auto& v : Vectors("session")) {
    const std::string suffix = Text(v.Get("suffix"));
    SCOPED_TRACE(suffix);
    const Bytes& primary = v.Get("primary");
    auto k = deriveEncryptionKey(primary, suffix, R32(v.Get("client-random")), R32(v.Get("server-random")));
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(B(k->key), v.Get("key"));
    EXPECT_EQ(B(k->nonceMask), v.Get("mask"));
    auto w = deriveSequenceWatermarkingKey(primary, suffix, R32(v.Get("client-random")), R32(v.Get("server-random")));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(B(w->key), v.Get("watermark-key"));
    EXPECT_EQ(B(w->nonce), v.Get("watermark-nonce"));
    // The keystream is continuous across uses of 16 bytes.
    auto s = newSequenceWatermark(primary, suffix, R32(v.Get("client-random")), R32(v.Get("server-random")));
    ASSERT_TRUE(s.ok());
    Bytes stream(80, 0);
    for (size_t at = 0; at < stream.size(); at += 16) (*s)->Xor(stream.data() + at, stream.data() + at, 16);
    EXPECT_EQ(stream, v.Get("watermark-stream"));
  }
  const auto e = Vectors("enrolment")[0];
  const auto s = Vectors("session")[0];
  auto key = deriveEncryptionKey(s.Get("primary"), kEnrollmentSuffix, R32(s.Get("client-random")),
                                 R32(s.Get("server-random")));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(B(key->key), e.Get("key"));
  auto id = deriveSecondaryKey(s.Get("primary"), kServerIdentifierLabel);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(B(*id), e.Get("server-identifier"));

  const Bytes short_key(31, 1);
  EXPECT_EQ(deriveEncryptionKey(short_key, kClientToServer, R32(s.Get("client-random")), R32(s.Get("server-random")))
                .error()
                .Message(),
            "tlsmirror: invalid primary key size");
  EXPECT_EQ(deriveSecondaryKey(Bytes(33, 1), "x").error().Message(), "tlsmirror: invalid primary key size");
}

TEST(TLSMirrorKeys, RecordsSealAndOpenInCounterOrder) {
  const auto sessions = Vectors("session");
  const auto sealed = Vectors("sealed");
  ASSERT_EQ(sessions.size(), sealed.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(Text(sessions[i].Get("suffix")));
    const Bytes& key = sessions[i].Get("key");
    auto aead = XorNonceAead::New(std::span<const uint8_t, 16>(key.data(), 16), sessions[i].Get("mask"));
    ASSERT_TRUE(aead.ok());
    Encryptor enc(*aead);
    const Bytes& pt = sealed[i].Get("plaintext");
    Bytes first, second;
    enc.Seal(first, pt);
    enc.Seal(second, pt);
    EXPECT_EQ(first, sealed[i].Get("first")) << "the first record uses the mask itself";
    EXPECT_EQ(second, sealed[i].Get("second"));

    // Genuine records in between use up no nonce.
    Decryptor dec(*aead);
    Bytes out;
    const Bytes genuine(40, 0x17);
    EXPECT_TRUE(dec.Open(out, genuine));
    EXPECT_TRUE(dec.Open(out, genuine));
    EXPECT_FALSE(dec.Open(out, first));
    EXPECT_EQ(out, pt);
    EXPECT_TRUE(dec.Open(out, first)) << "a replay does not open";
    EXPECT_EQ(dec.Open(out, Bytes(5, 1)).Message(), "tlsmirror: record authentication failed");
    out.clear();
    EXPECT_FALSE(dec.Open(out, second));
    EXPECT_EQ(out, pt);
  }
  const Bytes key(16, 1);
  EXPECT_EQ(XorNonceAead::New(std::span<const uint8_t, 16>(key.data(), 16), Bytes(11, 0)).error().Message(),
            "tlsmirror: invalid nonce mask size");
}

TEST(TLSMirrorKeys, NonceCounterIsLittleEndian) {
  for (const auto& v : Vectors("nonces")) {
    const Bytes mask = v.Get("nonce", 0);  // counter 0: the mask itself
    NonceCounter c;
    std::vector<Bytes> got;
    for (int i = 0; i <= 256; ++i) {
      const auto& n = c.Next();
      if (i == 0 || i == 1 || i == 2 || i == 255 || i == 256) {
        Bytes nonce = mask;
        for (size_t j = 0; j < 8; ++j) nonce[4 + j] ^= n[j];
        got.push_back(nonce);
      }
    }
    ASSERT_EQ(v.Count("nonce"), got.size());
    for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], v.Get("nonce", j)) << j;
  }
}

TEST(TLSMirrorKeys, PrimaryKeyTexts) {
  const std::string good = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";  // bytes 0x40..0x5f
  auto k = DecodePrimaryKey(good);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ((*k)[0], 0x40);
  EXPECT_EQ((*k)[31], 0x5f);
  const std::string bad = "tlsmirror primary key must be standard base64 and decode to 32 bytes";
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing tlsmirror primary key"},
      {good.substr(0, 43), bad},                                      // no padding
      {"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl-=", bad},          // URL-safe alphabet
      {"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXg==", bad},          // 31 bytes
      {"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9g", bad},          // 33 bytes
      {" " + good, bad},
  };
  for (const auto& [text, err] : cases) {
    SCOPED_TRACE(text);
    auto r = DecodePrimaryKey(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), err);
  }
}

TEST(TLSMirrorKeys, TimeSpecs) {
  EXPECT_EQ(*Duration({.BaseNanoseconds = 5, .UniformRandomMultiplierNanoseconds = 0}), 5);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(*Duration({.BaseNanoseconds = 0, .UniformRandomMultiplierNanoseconds = 1}), 0);
    const int64_t d = *Duration({.BaseNanoseconds = 100, .UniformRandomMultiplierNanoseconds = 10});
    EXPECT_GE(d, 100);
    EXPECT_LT(d, 110);
  }
  EXPECT_FALSE(Duration({.BaseNanoseconds = ~uint64_t(0), .UniformRandomMultiplierNanoseconds = 0}).ok());
}

}  // namespace
}  // namespace veltrane::transport::tlsmirror
