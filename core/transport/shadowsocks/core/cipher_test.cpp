#include "core/transport/shadowsocks/core/cipher.h"

#include "core/common/crypto/vectors_test.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::shadowsocks::core {
namespace {

using veltrane::testing::RunCo;

struct Pick {
  const char* name;
  bool aead;
  size_t key;
  size_t saltOrIV;
};

// Every name of both tables, and the aliases in either case, select the
// cipher they should with a derived key of the right size.
TEST(PickCipherTest, NamesAliasesAndSizes) {
  const Pick picks[] = {
      {"AES-256-GCM", true, 32, 32},          {"aead_aes_256_gcm", true, 32, 32},
      {"aes-256-gcm", true, 32, 32},          {"AEAD_AES_128_GCM", true, 16, 16},
      {"aes-192-gcm", true, 24, 24},          {"aes-128-ccm", true, 16, 16},
      {"aes-192-ccm", true, 24, 24},          {"AES-256-CCM", true, 32, 32},
      {"chacha20-ietf-poly1305", true, 32, 32}, {"xchacha20-ietf-poly1305", true, 32, 32},
      {"chacha8-ietf-poly1305", true, 32, 32},  {"XCHACHA8-IETF-POLY1305", true, 32, 32},
      {"rc4-md5", false, 16, 16},             {"aes-128-ctr", false, 16, 16},
      {"aes-192-ctr", false, 24, 16},         {"aes-256-ctr", false, 32, 16},
      {"aes-128-cfb", false, 16, 16},         {"aes-192-cfb", false, 24, 16},
      {"aes-256-cfb", false, 32, 16},         {"chacha20", false, 32, 8},
      {"chacha20-ietf", false, 32, 12},       {"xchacha20", false, 32, 24},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.name);
    auto c = PickCipher(p.name, {}, "pw");
    ASSERT_TRUE(c) << c.error().Message();
    if (p.aead) {
      auto a = std::dynamic_pointer_cast<const AeadCipher>(*c);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Key, Kdf("pw", p.key));
      EXPECT_EQ(a->cipher->SaltSize(), p.saltOrIV);
    } else {
      auto s = std::dynamic_pointer_cast<const StreamCipher>(*c);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Key, Kdf("pw", p.key));
      EXPECT_EQ(s->IVSize(), p.saltOrIV);
    }
  }
}

TEST(PickCipherTest, RefusalsAndKeys) {
  EXPECT_EQ(PickCipher("chacha20-poly1305", {}, "pw").error().Message(), "cipher not supported");
  EXPECT_TRUE(PickCipher("chacha20-poly1305", {}, "pw").error().Is(ErrCipherUnsupported));
  EXPECT_EQ(PickCipher("none", {}, "pw").error().Message(), "cipher not supported");
  for (const char* d : {"dummy", "DUMMY", "Dummy"})
    EXPECT_TRUE(std::dynamic_pointer_cast<const DummyCipher>(*PickCipher(d, {}, "")));
  std::vector<uint8_t> k16(16, 1);
  EXPECT_EQ(PickCipher("AES-256-CFB", k16, "pw").error().Message(), "key size error: need 32 bytes");
  EXPECT_EQ(PickCipher("aes-256-gcm", k16, "pw").error().Message(), "key size error: need 32 bytes");
  auto given = PickCipher("aes-128-gcm", k16, "ignored");
  EXPECT_EQ(std::dynamic_pointer_cast<const AeadCipher>(*given)->Key, k16);
  // An empty password derives the key of the empty text.
  EXPECT_EQ(std::dynamic_pointer_cast<const AeadCipher>(*PickCipher("aes-128-gcm", {}, ""))->Key, Kdf("", 16));
}

TEST(PickCipherTest, KdfPrefixes) {
  auto k16 = Kdf("secret", 16), k32 = Kdf("secret", 32), k24 = Kdf("secret", 24);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin(), k32.begin() + 16), k16);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin(), k32.begin() + 24), k24);
  EXPECT_TRUE(Kdf("secret", 0).empty());
}

// Every cipher carries bytes both ways over a real socket, and the 8-round
// AEAD differs on the wire from the 20-round one with the same key.
TEST(PickCipherTest, EveryCipherRoundTrips) {
  asio::io_context io;
  const char* names[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
                         "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
                         "xchacha8-ietf-poly1305", "rc4-md5", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                         "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto cipher = *PickCipher(name, {}, "pw");
    auto pair = veltrane::testing::MakeTcpPair(io);
    auto a = cipher->StreamConn(pair.client);
    auto b = cipher->StreamConn(pair.server);
    std::vector<uint8_t> msg(20000);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto w = co_await a->Write(msg);
      EXPECT_FALSE(w.ec);
      std::vector<uint8_t> got(msg.size());
      EXPECT_FALSE(co_await net::ReadFull(*b, got));
      EXPECT_EQ(got, msg);
      co_await b->Write(std::span<const uint8_t>(msg).first(10));
      std::vector<uint8_t> back(10);
      EXPECT_FALSE(co_await net::ReadFull(*a, back));
      EXPECT_EQ(back, std::vector<uint8_t>(msg.begin(), msg.begin() + 10));
    }());
  }
}

// Streams and datagrams an independent fixture wrote from the protocol's
// description, for the methods no packaged peer speaks: our readers take
// them in reads of every size.
TEST(PickCipherTest, FixtureStreamsAndDatagrams) {
  asio::io_context io;
  int n = 0;
  for (const auto& r : crypto::testvec::Load("session_ciphers.txt")) {
    const auto& alg = r.Get("alg");
    if (std::string(alg.begin(), alg.end()) != "ss-stream") continue;
    std::string method(r.Get("method").begin(), r.Get("method").end());
    SCOPED_TRACE(method);
    auto cipher = PickCipher(method, {}, std::string(r.Get("password").begin(), r.Get("password").end()));
    ASSERT_TRUE(cipher);
    const auto& wire = r.Get("wire");
    veltrane::testing::ScriptedConn::Options opt;
    opt.chunks = {5, 40, 1, 700, 16000};
    auto c = (*cipher)->StreamConn(
        veltrane::testing::ScriptedConn::Make(io.get_executor(), std::string(wire.begin(), wire.end()), opt));
    std::vector<uint8_t> got(r.Get("pt").size());
    EXPECT_FALSE(RunCo(io, net::ReadFull(*c, got)));
    EXPECT_EQ(got, r.Get("pt"));
    auto aead = std::dynamic_pointer_cast<const AeadCipher>(*cipher);
    ASSERT_TRUE(aead);
    std::vector<uint8_t> dgram = r.Get("dgram"), dst(2048);
    auto pt = shadowaead::Unpack(dst, dgram, *aead->cipher);
    ASSERT_TRUE(pt) << pt.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(pt->begin(), pt->end()), r.Get("dgram-pt"));
    n++;
  }
  EXPECT_EQ(n, 5);
}

TEST(PickCipherTest, EightRoundsDifferFromTwenty) {
  std::vector<uint8_t> key(32, 9), salt(32, 1);
  auto c8 = std::dynamic_pointer_cast<const AeadCipher>(*PickCipher("xchacha8-ietf-poly1305", key, ""));
  auto c20 = std::dynamic_pointer_cast<const AeadCipher>(*PickCipher("xchacha20-ietf-poly1305", key, ""));
  auto a8 = c8->cipher->Encrypter(salt).value();
  auto a20 = c20->cipher->Encrypter(salt).value();
  EXPECT_EQ(a8->NonceSize(), 24u);
  std::vector<uint8_t> n(24), x(32), y(32);
  a8->Seal(n.data(), std::span<const uint8_t>(x).first(16), x.data());
  a20->Seal(n.data(), std::span<const uint8_t>(y).first(16), y.data());
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace veltrane::transport::shadowsocks::core
