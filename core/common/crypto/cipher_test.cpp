#include "core/common/crypto/cipher.h"
#include "core/common/crypto/aegis.h"
#include "core/common/crypto/aez.h"
#include "core/common/crypto/deoxys.h"
#include "core/common/crypto/hash.h"
#include "core/common/crypto/lea.h"
#include "core/common/crypto/rabbit.h"
#include "core/common/crypto/vectors_test.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>
#include <vector>

namespace veltrane::crypto {
namespace {

using testvec::Bytes;

std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t((seed * 31 + int(i) * 7) & 0xff);
  return b;
}

const std::map<std::string, AeadAlg> kAeads = {
    {"aes-gcm", AeadAlg::kAESGCM},
    {"aes-ccm", AeadAlg::kAESCCM},
    {"chacha20-poly1305", AeadAlg::kChaCha20Poly1305},
    {"xchacha20-poly1305", AeadAlg::kXChaCha20Poly1305},
    {"chacha8-poly1305", AeadAlg::kChaCha8Poly1305},
    {"xchacha8-poly1305", AeadAlg::kXChaCha8Poly1305},
};
const std::map<std::string, StreamAlg> kStreams = {
    {"aes-ctr", StreamAlg::kAESCTR},       {"aes-cfb", StreamAlg::kAESCFB},
    {"chacha20", StreamAlg::kChaCha20},    {"chacha20-ietf", StreamAlg::kChaCha20IETF},
    {"xchacha20", StreamAlg::kXChaCha20},  {"rc4", StreamAlg::kRC4},
};

// Seal and open in place agree with the independent implementations, and
// any flipped byte is refused.
TEST(SessionCipherTest, AeadVectors) {
  int n = 0;
  for (const auto& r : testvec::Load("session_ciphers.txt")) {
    auto it = kAeads.find(Text(r.Get("alg")));
    if (it == kAeads.end()) continue;
    SCOPED_TRACE(it->first + " key " + std::to_string(r.Get("key").size()) + " pt " +
                 std::to_string(r.Get("pt").size()));
    auto a = NewSessionAead(it->second, r.Get("key"));
    ASSERT_EQ(a->NonceSize(), r.Get("nonce").size());
    Bytes buf = r.Get("pt");
    buf.resize(buf.size() + kTagSize);
    a->Seal(r.Get("nonce").data(), std::span<const uint8_t>(buf.data(), r.Get("pt").size()), buf.data());
    EXPECT_EQ(buf, r.Get("sealed"));
    ASSERT_TRUE(a->Open(r.Get("nonce").data(), buf, buf.data()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(r.Get("pt").size())), r.Get("pt"));
    // A second use of the same context still works (one context per direction).
    Bytes again = r.Get("sealed");
    ASSERT_TRUE(a->Open(r.Get("nonce").data(), again, again.data()));
    for (size_t i : {size_t(0), r.Get("sealed").size() - 1}) {
      Bytes bad = r.Get("sealed");
      bad[i] ^= 1;
      EXPECT_FALSE(a->Open(r.Get("nonce").data(), bad, bad.data())) << "byte " << i;
    }
    Bytes nonce = r.Get("nonce");
    nonce[0] ^= 1;
    Bytes s = r.Get("sealed");
    EXPECT_FALSE(a->Open(nonce.data(), s, s.data()));
    n++;
  }
  EXPECT_EQ(n, 30);
}

TEST(SessionCipherTest, AeadRefusesShortInputAndBadKeys) {
  auto a = NewSessionAead(AeadAlg::kAESCCM, Bytes(16, 1));
  Bytes shortCt(15);
  EXPECT_FALSE(a->Open(Bytes(12).data(), shortCt, shortCt.data()));
  EXPECT_FALSE(AeadKeySizeValid(AeadAlg::kChaCha8Poly1305, 16));
  EXPECT_TRUE(AeadKeySizeValid(AeadAlg::kAESGCM, 24));
  EXPECT_THROW(NewSessionAead(AeadAlg::kAESGCM, Bytes(20)), std::invalid_argument);
}

// Keystreams match over one call and keep their position across calls of
// uneven sizes.
TEST(SessionCipherTest, KeystreamVectors) {
  int n = 0;
  for (const auto& r : testvec::Load("session_ciphers.txt")) {
    auto it = kStreams.find(Text(r.Get("alg")));
    if (it == kStreams.end()) continue;
    SCOPED_TRACE(it->first + " key " + std::to_string(r.Get("key").size()));
    const Bytes& want = r.Get("out");
    bool cfb = it->second == StreamAlg::kAESCFB;
    Bytes in = cfb ? Pattern(want.size(), 5) : Bytes(want.size());
    Bytes out(in.size());
    NewKeystream(it->second, r.Get("key"), r.Get("iv"), false)->Xor(out.data(), in.data(), in.size());
    EXPECT_EQ(out, want);
    auto s = NewKeystream(it->second, r.Get("key"), r.Get("iv"), false);
    Bytes pieces = in;
    size_t off = 0;
    for (size_t step : {size_t(1), size_t(63), size_t(64), size_t(5)}) {
      if (off + step > pieces.size()) break;
      s->Xor(pieces.data() + off, pieces.data() + off, step);
      off += step;
    }
    s->Xor(pieces.data() + off, pieces.data() + off, pieces.size() - off);
    EXPECT_EQ(pieces, want);
    auto d = NewKeystream(it->second, r.Get("key"), r.Get("iv"), true);
    d->Xor(pieces.data(), pieces.data(), pieces.size());
    EXPECT_EQ(pieces, in);
    n++;
  }
  EXPECT_EQ(n, 12);
}

TEST(SessionCipherTest, HkdfAndKdfVectors) {
  int n = 0;
  const std::string info = "ss-subkey";
  for (const auto& r : testvec::Load("session_ciphers.txt")) {
    std::string alg = Text(r.Get("alg"));
    if (alg == "hkdf-sha1") {
      Bytes out(r.Get("okm").size());
      HKDFSHA1(r.Get("ikm"), r.Get("salt"), {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, out);
      EXPECT_EQ(out, r.Get("okm"));
      n++;
    } else if (alg == "kdf") {
      EXPECT_EQ(BytesToKeyMD5(Text(r.Get("password")), r.Get("key").size()), r.Get("key"));
      n++;
    }
  }
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(BytesToKeyMD5("x", 0).empty());
}

// HMACTo against RFC 2202 and RFC 4231: short keys and keys longer than
// the block (hashed first), into a buffer larger than the MAC; a buffer
// too short is refused.
TEST(SessionCipherTest, HmacIntoBufferVectors) {
  const std::string hi = "Hi There", big = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    Hash h;
    Bytes key;
    std::string data, mac;
  } cases[] = {
      {Hash::kMD5, Bytes(16, 0x0b), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {Hash::kMD5, Bytes(80, 0xaa), big, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Hash::kSHA1, Bytes(20, 0x0b), hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Hash::kSHA1, Bytes(80, 0xaa), big, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Hash::kSHA256, Bytes(20, 0x0b), hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Hash::kSHA256, Bytes(131, 0xaa), big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Hash::kSHA384, Bytes(20, 0x0b), hi,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {Hash::kSHA384, Bytes(131, 0xaa), big,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    Bytes out(HashSize(c.h) + 3, 0xEE);
    HMACTo(c.h, c.key, d, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(HashSize(c.h))), testvec::Hex(c.mac)) << c.mac;
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes(3, 0xEE)) << "wrote past the MAC";
    EXPECT_EQ(HMAC(c.h, c.key, d), testvec::Hex(c.mac));
    Bytes shortOut(HashSize(c.h) - 1);
    EXPECT_THROW(HMACTo(c.h, c.key, d, shortOut), std::invalid_argument);
  }
}

// AES-GCM-SIV against the vectors of an independent implementation (itself
// checked against RFC 8452): seal, open in place, and any flipped byte or
// other additional data refused.
TEST(SessionCipherTest, GcmSivVectors) {
  int n = 0;
  for (const auto& r : testvec::LoadFile("tests/shadowsocks/vectors/aeads.txt")) {
    if (Text(r.Get("alg")) != "aes-gcm-siv") continue;
    const auto &key = r.Get("key"), &nonce = r.Get("nonce"), &pt = r.Get("pt"), &aad = r.Get("aad");
    const auto& want = r.Get("sealed");
    SCOPED_TRACE(::testing::Message() << key.size() << " " << pt.size());
    ASSERT_TRUE(AeadKeySizeValid(AeadAlg::kAESGCMSIV, key.size()));
    auto a = NewSessionAead(AeadAlg::kAESGCMSIV, key);
    for (int round = 0; round < 2; round++) {  // a handle serves message after message
      Bytes buf = pt;
      buf.resize(pt.size() + kTagSize);
      a->Seal(nonce.data(), {buf.data(), pt.size()}, buf.data(), aad);
      EXPECT_EQ(buf, want);
      ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), aad));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(pt.size())), pt);
    }
    for (size_t at : {size_t(0), want.size() / 2, want.size() - 1}) {
      Bytes bad = want;
      bad[at] ^= 1;
      Bytes out(bad.size());
      EXPECT_FALSE(a->Open(nonce.data(), bad, out.data(), aad)) << at;
    }
    Bytes other = aad;
    other.push_back(1);
    Bytes out(want.size());
    EXPECT_FALSE(a->Open(nonce.data(), want, out.data(), other));
    n++;
  }
  EXPECT_EQ(n, 10);
  EXPECT_FALSE(AeadKeySizeValid(AeadAlg::kAESGCMSIV, 24));
}

// Deoxys-II-256-128 against an independent implementation, on the AES
// instructions and on the portable rounds: seal, open in place, and any
// flipped byte refused with the output wiped.
TEST(SessionCipherTest, DeoxysVectors) {
  const bool ni = deoxys::UsingAesNi();
  for (bool portable : {false, true}) {
    deoxys::SetPortable(portable);
    SCOPED_TRACE(deoxys::UsingAesNi() ? "aes-ni" : "portable");
    int n = 0;
    for (const auto& r : testvec::LoadFile("tests/shadowsocks/vectors/aeads.txt")) {
      if (Text(r.Get("alg")) != "deoxys-ii-256-128") continue;
      const auto &key = r.Get("key"), &nonce = r.Get("nonce"), &pt = r.Get("pt"), &aad = r.Get("aad");
      const auto& want = r.Get("sealed");
      SCOPED_TRACE(::testing::Message() << pt.size() << " " << aad.size());
      auto a = NewSessionAead(AeadAlg::kDeoxysII256, key);
      EXPECT_EQ(a->NonceSize(), 15u);
      Bytes buf = pt;
      buf.resize(pt.size() + kTagSize);
      a->Seal(nonce.data(), {buf.data(), pt.size()}, buf.data(), aad);
      EXPECT_EQ(buf, want);
      ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), aad));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(pt.size())), pt);
      for (size_t at : {size_t(0), want.size() - 1}) {
        Bytes bad = want;
        bad[at] ^= 1;
        EXPECT_FALSE(a->Open(nonce.data(), bad, bad.data(), aad)) << at;
        EXPECT_EQ(Bytes(bad.begin(), bad.begin() + long(pt.size())), Bytes(pt.size(), 0));
      }
      n++;
    }
    EXPECT_EQ(n, 9);
  }
  deoxys::SetPortable(!ni);
}

// AEGIS-128L and AEGIS-256 against the examples of their CFRG description
// (a 16-byte block, nothing, 32 bytes and 14 bytes with 8 bytes of
// associated data), on the AES instructions and on the portable rounds.
TEST(SessionCipherTest, AegisVectors) {
  struct Case {
    AeadAlg alg;
    size_t msgLen, adLen;
    const char* sealed;
  } const cases[] = {
      {AeadAlg::kAEGIS128L, 16, 0, "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {AeadAlg::kAEGIS128L, 0, 0, "c2b879a67def9d74e6c14f708bbcc9b4"},
      {AeadAlg::kAEGIS128L, 32, 8,
       "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84cc6f3372f6aa1bb82388d695c3962d9a"},
      {AeadAlg::kAEGIS128L, 14, 8, "79d94593d8c2119d7e8fd9b8fc775c04b3dba849b2701effbe32c7f0fab7"},
      {AeadAlg::kAEGIS256, 16, 0, "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {AeadAlg::kAEGIS256, 0, 0, "e3def978a0f054afd1e761d7553afba3"},
      {AeadAlg::kAEGIS256, 32, 8,
       "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec7118d86f91ee606e9ff26a01b64ccbdd91d"},
      {AeadAlg::kAEGIS256, 14, 8, "f373079ed84b2709faee37358458c60b9c2d33ceb058f96e6dd03c215652"},
  };
  const bool ni = aegis::UsingAesNi();
  std::map<AeadAlg, Bytes> longSealed;
  for (bool portable : {false, true}) {
    aegis::SetPortable(portable);
    SCOPED_TRACE(aegis::UsingAesNi() ? "aes-ni" : "portable");
    for (const auto& c : cases) {
      bool l = c.alg == AeadAlg::kAEGIS128L;
      SCOPED_TRACE(::testing::Message() << (l ? "128L " : "256 ") << c.msgLen << " " << c.adLen);
      // The examples' key is 10 01 00.., their nonce 10 00 02 00..
      Bytes key(l ? 16 : 32), nonce(l ? 16 : 32), msg(c.msgLen, 0), ad(c.adLen);
      key[0] = 0x10, key[1] = 0x01, nonce[0] = 0x10, nonce[2] = 0x02;
      if (c.adLen) {
        for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
        for (size_t i = 0; i < ad.size(); i++) ad[i] = uint8_t(i);
      }
      ASSERT_TRUE(AeadKeySizeValid(c.alg, key.size()));
      auto a = NewSessionAead(c.alg, key);
      EXPECT_EQ(a->NonceSize(), nonce.size());
      Bytes buf = msg;
      buf.resize(msg.size() + kTagSize);
      a->Seal(nonce.data(), {buf.data(), msg.size()}, buf.data(), ad);
      EXPECT_EQ(buf, testvec::Hex(c.sealed));
      ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), ad));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(msg.size())), msg);
      Bytes bad = testvec::Hex(c.sealed);
      bad[bad.size() / 2] ^= 4;
      EXPECT_FALSE(a->Open(nonce.data(), bad, bad.data(), ad));
    }
    // Longer texts: both paths agree with each other and open what they seal.
    for (AeadAlg alg : {AeadAlg::kAEGIS128L, AeadAlg::kAEGIS256}) {
      Bytes key = Pattern(alg == AeadAlg::kAEGIS128L ? 16 : 32, 3), nonce = Pattern(32, 4), msg = Pattern(1000, 5);
      auto a = NewSessionAead(alg, key);
      Bytes buf = msg;
      buf.resize(msg.size() + kTagSize);
      a->Seal(nonce.data(), {buf.data(), msg.size()}, buf.data(), Pattern(21, 6));
      if (!longSealed.count(alg)) longSealed[alg] = buf;
      EXPECT_EQ(buf, longSealed[alg]);
      ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), Pattern(21, 6)));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1000), msg);
    }
  }
  aegis::SetPortable(!ni);
  EXPECT_FALSE(AeadKeySizeValid(AeadAlg::kAEGIS128L, 32));
}

// Ascon-128 and Ascon-128a against the reference KAT (key and nonce 00..0f;
// counts 1, 2 and 34: nothing, one byte of associated data, one byte of
// text), and round trips across block sizes with tampering refused.
TEST(SessionCipherTest, AsconVectors) {
  struct Case {
    AeadAlg alg;
    size_t msgLen, adLen;
    const char* sealed;
  } const cases[] = {
      {AeadAlg::kAscon128, 0, 0, "e355159f292911f794cb1432a0103a8a"},
      {AeadAlg::kAscon128, 0, 1, "944df887cd4901614c5dedbc42fc0da0"},
      {AeadAlg::kAscon128, 1, 0, "bc18c3f4e39eca7222490d967c79bffc92"},
      {AeadAlg::kAscon128a, 0, 0, "7a834e6f09210957067b10fd831f0078"},
      {AeadAlg::kAscon128a, 0, 1, "af3031b07b129ec84153373ddcaba528"},
  };
  Bytes key(16), nonce(16);
  for (size_t i = 0; i < 16; i++) key[i] = nonce[i] = uint8_t(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    Bytes msg(c.msgLen), ad(c.adLen);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
    for (size_t i = 0; i < ad.size(); i++) ad[i] = uint8_t(i);
    auto a = NewSessionAead(c.alg, key);
    Bytes buf = msg;
    buf.resize(msg.size() + kTagSize);
    a->Seal(nonce.data(), {buf.data(), msg.size()}, buf.data(), ad);
    EXPECT_EQ(buf, testvec::Hex(c.sealed));
  }
  for (AeadAlg alg : {AeadAlg::kAscon128, AeadAlg::kAscon128a}) {
    auto a = NewSessionAead(alg, key);
    EXPECT_EQ(a->NonceSize(), 16u);
    for (size_t len : {0, 7, 8, 15, 16, 17, 33, 1000}) {
      Bytes msg = Pattern(len, int(len)), ad = Pattern(len % 19, 2);
      Bytes buf = msg;
      buf.resize(len + kTagSize);
      a->Seal(nonce.data(), {buf.data(), len}, buf.data(), ad);
      Bytes sealed = buf;
      ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), ad)) << len;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(len)), msg);
      sealed[sealed.size() - 1 - len / 2] ^= 8;
      EXPECT_FALSE(a->Open(nonce.data(), sealed, sealed.data(), ad)) << len;
    }
  }
  EXPECT_FALSE(AeadKeySizeValid(AeadAlg::kAscon128, 32));
}

// LEA against the examples of its standard; our GCM over AES agrees with
// OpenSSL's AES-GCM (so over LEA it is GCM too); LEA-GCM opens what it
// seals and refuses a flipped byte.
TEST(SessionCipherTest, LeaAndGcm) {
  struct Block {
    const char *key, *pt, *ct;
  } const blocks[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
       "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& b : blocks) {
    Bytes out(16);
    lea::NewLea(testvec::Hex(b.key))->Encrypt(testvec::Hex(b.pt).data(), out.data());
    EXPECT_EQ(out, testvec::Hex(b.ct)) << b.key;
  }
  for (size_t ks : {16, 24, 32}) {
    Bytes key = Pattern(ks, 7), nonce = Pattern(12, 8);
    auto ours = lea::NewGcm(lea::NewAes(key));
    auto openssl = NewSessionAead(AeadAlg::kAESGCM, key);
    auto leaGcm = NewSessionAead(AeadAlg::kLEAGCM, key);
    for (size_t len : {0, 1, 15, 16, 17, 100}) {
      SCOPED_TRACE(::testing::Message() << ks << " " << len);
      Bytes msg = Pattern(len, 9), ad = Pattern(len % 21, 10);
      Bytes a(len + kTagSize), b(len + kTagSize);
      ours->Seal(nonce.data(), msg, a.data(), ad);
      openssl->Seal(nonce.data(), msg, b.data(), ad);
      EXPECT_EQ(a, b);
      Bytes c = msg;
      c.resize(len + kTagSize);
      leaGcm->Seal(nonce.data(), {c.data(), len}, c.data(), ad);
      EXPECT_NE(c, a);
      Bytes bad = c;
      bad[bad.size() - 1] ^= 1;
      EXPECT_FALSE(leaGcm->Open(nonce.data(), bad, bad.data(), ad));
      ASSERT_TRUE(leaGcm->Open(nonce.data(), c, c.data(), ad));
      EXPECT_EQ(Bytes(c.begin(), c.begin() + long(len)), msg);
    }
  }
}

// Rabbit against RFC 4503's zero-key examples (without IV, shown there as
// S[127..0], and with the zero IV); rabbit128-poly1305 XORs the text with
// the stream after its first 32 bytes, opens what it seals and refuses a
// flipped byte.
TEST(SessionCipherTest, RabbitAndItsAead) {
  const Bytes zero16(16), zero8(8);
  Bytes s(16, 0);
  rabbit::Rabbit noIV{std::span<const uint8_t, 16>(zero16.data(), 16)};
  noIV.Xor(s.data(), s.data(), 16);
  std::reverse(s.begin(), s.end());
  EXPECT_EQ(s, testvec::Hex("b15754f036a5d6ecf56b45261c4af702"));
  rabbit::Rabbit withIV{std::span<const uint8_t, 16>(zero16.data(), 16)};
  withIV.SetIV(std::span<const uint8_t, 8>(zero8.data(), 8));
  Bytes t(16, 0);
  withIV.Xor(t.data(), t.data(), 16);
  EXPECT_EQ(t, testvec::Hex("edb70567375dcd7cd89554f85e27a7c6"));

  Bytes key = Pattern(16, 11), nonce = Pattern(8, 12);
  auto a = NewSessionAead(AeadAlg::kRabbitPoly1305, key);
  EXPECT_EQ(a->NonceSize(), 8u);
  for (size_t len : {0, 1, 16, 17, 100}) {
    Bytes msg = Pattern(len, 13), ad = Pattern(len % 7, 14);
    Bytes buf = msg;
    buf.resize(len + kTagSize);
    a->Seal(nonce.data(), {buf.data(), len}, buf.data(), ad);
    rabbit::Rabbit r{std::span<const uint8_t, 16>(key.data(), 16)};
    r.SetIV(std::span<const uint8_t, 8>(nonce.data(), 8));
    Bytes stream(32 + len, 0);
    r.Xor(stream.data(), stream.data(), stream.size());
    for (size_t i = 0; i < len; i++) EXPECT_EQ(buf[i] ^ msg[i], stream[32 + i]) << len << " " << i;
    Bytes bad = buf;
    bad[bad.size() - 1 - len / 2] ^= 2;
    EXPECT_FALSE(a->Open(nonce.data(), bad, bad.data(), ad));
    ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), ad));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(len)), msg);
  }
}

// The FIPS-197 example blocks, both ways and in place.
TEST(SessionCipherTest, AesBlockVectors) {
  struct Case {
    const char *key, *ct;
  } const cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes pt = testvec::Hex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    AesBlock b(testvec::Hex(c.key));
    Bytes x = pt;
    b.Encrypt(x.data(), x.data());
    EXPECT_EQ(x, testvec::Hex(c.ct)) << c.key;
    b.Decrypt(x.data(), x.data());
    EXPECT_EQ(x, pt);
  }
}

uint64_t Num(const Bytes& b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

std::vector<std::span<const uint8_t>> Parts(const testvec::Record& r, const std::string& name) {
  std::vector<std::span<const uint8_t>> out;
  for (size_t i = 0; i < r.Count(name); i++) out.emplace_back(r.Get(name, i));
  return out;
}

// AEZ against the published vectors (Extract, the tweakable block cipher,
// AEZ-hash, AEZ-prf and Encrypt with Decrypt back), on the AES instructions
// and on the portable rounds.
TEST(SessionCipherTest, AezPublishedVectors) {
  const bool ni = aez::UsingAesNi();
  for (bool portable : {false, true}) {
    aez::SetPortable(portable);
    SCOPED_TRACE(aez::UsingAesNi() ? "aes-ni" : "portable");
    std::map<std::string, int> seen;
    int index = 0;
    for (const auto& r : testvec::Load("aez_published.txt")) {
      const std::string alg = Text(r.Get("alg"));
      SCOPED_TRACE(alg + " #" + std::to_string(index++));
      seen[alg]++;
      aez::Key k;
      aez::Extract(r.Get("key"), k);
      if (alg == "extract") {
        Bytes got(k.I, k.I + 16);
        got.insert(got.end(), k.J, k.J + 16);
        got.insert(got.end(), k.L, k.L + 16);
        EXPECT_EQ(got, r.Get("out"));
      } else if (alg == "e") {
        Bytes got(16);
        aez::E(k, int(int8_t(r.Get("j")[0])), Num(r.Get("i")), r.Get("in").data(), got.data());
        EXPECT_EQ(got, r.Get("out"));
      } else if (alg == "hash") {
        Bytes got(16);
        aez::Hash(k, Num(r.Get("tau")), Parts(r, "part"), got.data());
        EXPECT_EQ(got, r.Get("out"));
      } else if (alg == "prf") {
        Bytes got(Num(r.Get("tau")));
        aez::Prf(k, r.Get("delta").data(), got.data(), got.size());
        EXPECT_EQ(got, r.Get("out"));
      } else {
        const size_t tau = Num(r.Get("tau"));
        const auto &pt = r.Get("pt"), &ct = r.Get("ct");
        auto ad = Parts(r, "ad");
        Bytes got(pt.size() + tau);
        aez::Encrypt(k, r.Get("nonce"), ad, tau, pt, got.data());
        EXPECT_EQ(got, ct);
        Bytes back(ct.size() - tau + 1);
        ASSERT_TRUE(aez::Decrypt(k, r.Get("nonce"), ad, tau, ct, back.data()));
        EXPECT_EQ(Bytes(back.begin(), back.end() - 1), pt);
        if (tau) {
          Bytes bad = ct;
          bad[bad.size() / 2] ^= 0x10;
          EXPECT_FALSE(aez::Decrypt(k, r.Get("nonce"), ad, tau, bad, back.data()));
        }
      }
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"e", 252}, {"encrypt", 124}, {"extract", 16}, {"hash", 22},
                                                {"prf", 16}}));
  }
  aez::SetPortable(!ni);
}

// The Shadowsocks form of AEZ against the python3 fixture written from the
// definition: seal and open in place, and any flipped byte refused with the
// output wiped.
TEST(SessionCipherTest, AezAead) {
  const bool ni = aez::UsingAesNi();
  for (bool portable : {false, true}) {
    aez::SetPortable(portable);
    SCOPED_TRACE(aez::UsingAesNi() ? "aes-ni" : "portable");
    int n = 0;
    for (const auto& r : testvec::Load("aez_aead.txt")) {
      const auto &key = r.Get("key"), &nonce = r.Get("nonce"), &pt = r.Get("pt"), &aad = r.Get("aad");
      const auto& want = r.Get("sealed");
      SCOPED_TRACE(::testing::Message() << pt.size() << " " << aad.size());
      ASSERT_TRUE(AeadKeySizeValid(AeadAlg::kAEZ384, key.size()));
      auto a = NewSessionAead(AeadAlg::kAEZ384, key);
      EXPECT_EQ(a->NonceSize(), 12u);
      Bytes buf = pt;
      buf.resize(pt.size() + kTagSize);
      a->Seal(nonce.data(), {buf.data(), pt.size()}, buf.data(), aad);
      EXPECT_EQ(buf, want);
      ASSERT_TRUE(a->Open(nonce.data(), buf, buf.data(), aad));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(pt.size())), pt);
      // Out of place, into exactly the plaintext's size.
      Bytes out(pt.size());
      ASSERT_TRUE(a->Open(nonce.data(), want, out.data(), aad));
      EXPECT_EQ(out, pt);
      for (size_t at : {size_t(0), want.size() / 2, want.size() - 1}) {
        Bytes bad = want;
        bad[at] ^= 1;
        EXPECT_FALSE(a->Open(nonce.data(), bad, bad.data(), aad)) << at;
        EXPECT_EQ(Bytes(bad.begin(), bad.begin() + long(pt.size())), Bytes(pt.size(), 0));
      }
      Bytes other = aad;
      other.push_back(0);
      EXPECT_FALSE(a->Open(nonce.data(), want, out.data(), other));
      n++;
    }
    EXPECT_EQ(n, 17);
  }
  EXPECT_FALSE(AeadKeySizeValid(AeadAlg::kAEZ384, 32));
  aez::SetPortable(!ni);
}

// Small requests are served from a per-thread block: consecutive draws and
// other threads must not repeat bytes, and a forked child must not hand out
// what its parent hands out next.
TEST(SessionCipherTest, RandomBytesNeverRepeat) {
  using Draw = std::array<uint8_t, 32>;
  auto draw = [] {
    Draw d{};
    RandomBytes(d);
    return d;
  };
  std::vector<Draw> seen;
  for (int i = 0; i < 300; ++i) seen.push_back(draw());  // crosses block refills
  Draw big[9];
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(big), sizeof big));  // past the block size limit
  seen.insert(seen.end(), std::begin(big), std::end(big));
  std::thread([&] { seen.push_back(draw()); }).join();

  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Draw d = draw();
    _exit(write(pipeFd[1], d.data(), d.size()) == ssize_t(d.size()) ? 0 : 1);
  }
  Draw fromChild{};
  ASSERT_EQ(read(pipeFd[0], fromChild.data(), fromChild.size()), ssize_t(fromChild.size()));
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeFd[0]);
  close(pipeFd[1]);
  seen.push_back(fromChild);
  seen.push_back(draw());

  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace veltrane::crypto

