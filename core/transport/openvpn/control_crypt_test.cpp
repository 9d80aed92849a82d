#include "core/transport/openvpn/control_crypt.h"

#include "core/common/base64/base64.h"
#include "core/common/utils/hash.h"
#include "core/transport/openvpn/vectors.h"

#include <gtest/gtest.h>

namespace veltrane::transport::openvpn {
namespace {

using testing::U32;
using testing::Vector;

std::string StaticKeyText(std::span<const uint8_t> key, const char* eol, size_t perLine) {
  std::string hex = utils::detail::HexEncode(key);
  std::string out = std::string("#\n# 2048 bit OpenVPN static key\n#") + eol + "-----BEGIN OpenVPN Static key V1-----" + eol;
  for (size_t i = 0; i < hex.size(); i += perLine) out += hex.substr(i, perLine) + eol;
  out += std::string("-----END OpenVPN Static key V1-----") + eol + eol;
  return out;
}

TEST(OpenVPNKeyFiles, StaticKeyForms) {
  const auto& key = Vector("tls_crypt").Get("key");
  for (const char* eol : {"\n", "\r\n"}) {
    for (size_t perLine : {32u, 7u, 512u}) {
      auto k = DecodeStaticKey(StaticKeyText(key, eol, perLine));
      ASSERT_TRUE(k) << k.error().Message();
      EXPECT_EQ(*k, key);
    }
  }
  // Any version suffix on the markers.
  std::string v2 = StaticKeyText(key, "\n", 32);
  for (auto* from : {"V1-----"}) {
    size_t at;
    while ((at = v2.find(from)) != std::string::npos) v2.replace(at, 7, "V9-----");
  }
  EXPECT_TRUE(DecodeStaticKey(v2));

  std::vector<uint8_t> shortKey(key.begin(), key.end() - 1);
  EXPECT_EQ(DecodeStaticKey(StaticKeyText(shortKey, "\n", 32)).error().Message(),
            "invalid static key length 255, expected 256 bytes");
  std::vector<uint8_t> longKey(key.begin(), key.end());
  longKey.push_back(1);
  EXPECT_EQ(DecodeStaticKey(StaticKeyText(longKey, "\n", 32)).error().Message(),
            "invalid static key length 257, expected 256 bytes");
  auto stray = DecodeStaticKey(StaticKeyText(key, "\n", 32) + "word\n");
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().Message().find("encoding/hex"), std::string::npos) << stray.error().Message();
}

std::string PEM(const std::string& type, std::span<const uint8_t> body) {
  std::string b64 = base64::Encode(body);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

TEST(OpenVPNKeyFiles, TLSCryptV2ClientKey) {
  const auto& key = Vector("tls_crypt_v2_reset").Get("key");
  const auto& wkc = Vector("tls_crypt_v2_reset").Get("wkc");
  std::vector<uint8_t> body(key.begin(), key.end());
  body.insert(body.end(), wkc.begin(), wkc.end());
  auto k = DecodeTLSCryptV2ClientKey(PEM("OpenVPN tls-crypt-v2 client key", body) + "trailing junk\n");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->key, key);
  EXPECT_EQ(k->wrapped, wkc);

  EXPECT_EQ(DecodeTLSCryptV2ClientKey(PEM("OpenVPN tls-crypt-v2 client key", key)).error().Message(),
            "tls-crypt-v2 client PEM missing wrapped key");
  EXPECT_EQ(DecodeTLSCryptV2ClientKey(PEM("OpenVPN tls-crypt-v2 server key", body)).error().Message(),
            "invalid tls-crypt-v2 client PEM");
  EXPECT_EQ(DecodeTLSCryptV2ClientKey(StaticKeyText(key, "\n", 32)).error().Message(),
            "invalid tls-crypt-v2 client PEM");
  EXPECT_EQ(DecodeTLSCryptV2ClientKey("").error().Message(), "invalid tls-crypt-v2 client PEM");
}

TEST(OpenVPNTLSAuth, GoldenWrapAndUnwrap) {
  const std::pair<const char*, const char*> cases[] = {
      {"SHA256", "1"}, {"SHA1", ""}, {"SHA512", "1"}, {"MD5", ""}};
  for (auto [digest, dir] : cases) {
    std::string name = std::string("tls_auth_") + digest + "_" + (*dir ? dir : "none");
    const auto& v = Vector(name);
    auto ta = TLSAuth::New(v.Get("key"), dir, digest);
    ASSERT_TRUE(ta) << ta.error().Message();
    auto w = (*ta)->Wrap(v.Get("header"), U32(v.Get("pid")), U32(v.Get("time")), v.Get("body"));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, v.Get("wire")) << name;
    // The server's packets: direction "1" receives with bytes 64 on, which a
    // direction-0 sender signs with; without direction both use the same.
    const char* peerDir = *dir ? "0" : "";
    auto server = TLSAuth::New(v.Get("key"), peerDir, digest);
    ASSERT_TRUE(server);
    auto fromServer = (*server)->Wrap(v.Get("header"), 9, 10, v.Get("body"));
    ASSERT_TRUE(fromServer);
    auto u = (*ta)->Unwrap(*fromServer);
    ASSERT_TRUE(u) << name << ": " << u.error().Message();
    EXPECT_EQ(u->header, v.Get("header"));
    EXPECT_EQ(u->packetID, 9u);
    EXPECT_EQ(u->time, 10u);
    EXPECT_EQ(u->body, v.Get("body"));
    // Every flipped bit fails authentication.
    for (size_t i = 0; i < fromServer->size(); i++) {
      auto bad = *fromServer;
      bad[i] ^= 0x10;
      auto r = (*ta)->Unwrap(bad);
      ASSERT_FALSE(r) << name << " byte " << i;
      EXPECT_EQ(r.error().Message(), "tls-auth authentication failed");
    }
  }
}

TEST(OpenVPNTLSAuth, LengthsAndChecks) {
  const auto& key = Vector("tls_crypt").Get("key");
  auto ta = TLSAuth::New(key, "", "sha-1");  // normalised to SHA1
  ASSERT_TRUE(ta);
  EXPECT_EQ((*ta)->tagSize(), 20u);
  std::vector<uint8_t> w(20 + 17, 0);
  EXPECT_EQ((*ta)->Unwrap(w).error().Message(), "tls-auth packet too short");
  w.push_back(0);
  EXPECT_EQ((*ta)->Unwrap(w).error().Message(), "tls-auth authentication failed");
  std::vector<uint8_t> h8(8);
  EXPECT_EQ((*ta)->Wrap(h8, 1, 1, {}).error().Message(), "invalid tls-auth header length 8, expected 9");

  std::vector<uint8_t> k200(200);
  EXPECT_EQ(TLSAuth::New(k200, "2", "SHA256").error().Message(), "invalid tls-auth static key length 200, expected 256");
  EXPECT_EQ(TLSAuth::New(key, "2", "bogus").error().Message(),
            "invalid tls-auth key-direction \"2\", expected '0', '1', or ''");
  EXPECT_EQ(TLSAuth::New(key, "01", "SHA256").error().Message(),
            "invalid tls-auth key-direction \"01\", expected '0', '1', or ''");
  EXPECT_EQ(TLSAuth::New(key, "0", "sha224").error().Message(), "tls-auth: unsupported openvpn auth \"SHA224\"");
}

TEST(OpenVPNTLSCrypt, GoldenWrapAndServerSide) {
  const auto& v = Vector("tls_crypt");
  auto client = TLSCrypt::New(v.Get("key"), true);
  auto server = TLSCrypt::New(v.Get("key"), false);
  ASSERT_TRUE(client && server);
  auto w = (*client)->Wrap(v.Get("header"), U32(v.Get("pid")), U32(v.Get("time")), v.Get("body"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, v.Get("wire"));
  auto atServer = (*server)->Unwrap(*w);
  ASSERT_TRUE(atServer) << atServer.error().Message();
  EXPECT_EQ(atServer->body, v.Get("body"));
  auto back = (*server)->Wrap(v.Get("header"), 77, 78, v.Get("body"));
  ASSERT_TRUE(back);
  auto u = (*client)->Unwrap(*back);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->packetID, 77u);
  EXPECT_EQ(u->time, 78u);
  EXPECT_EQ(u->body, v.Get("body"));
  for (size_t i = 0; i < back->size(); i++) {
    auto bad = *back;
    bad[i] ^= 1;
    EXPECT_EQ((*client)->Unwrap(bad).error().Message(), "tls-crypt authentication failed") << i;
  }
  std::vector<uint8_t> w48(48);
  EXPECT_EQ((*client)->Unwrap(w48).error().Message(), "tls-crypt packet too short");
  std::vector<uint8_t> w49(49);
  EXPECT_EQ((*client)->Unwrap(w49).error().Message(), "tls-crypt authentication failed");
  std::vector<uint8_t> k10(10);
  EXPECT_EQ(TLSCrypt::New(k10, true).error().Message(), "invalid tls-crypt static key length 10, expected 256");
}

TEST(OpenVPNTLSCrypt, V2ResetIs54BytesThenWrappedKey) {
  const auto& v = Vector("tls_crypt_v2_reset");
  auto c = TLSCryptV2::New(v.Get("key"), v.Get("wkc"));
  ASSERT_TRUE(c);
  ControlPacket reset;
  reset.opcode = P_CONTROL_HARD_RESET_CLIENT_V3;
  reset.localSession = {1, 2, 3, 4, 5, 6, 7, 8};
  auto w = Encode(reset, c->get(), 1, U32(v.Get("time")));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 54u);
  w->insert(w->end(), (*c)->wrappedClientKey().begin(), (*c)->wrappedClientKey().end());
  EXPECT_EQ(*w, v.Get("wire"));

  std::vector<uint8_t> k200(200);
  EXPECT_EQ(TLSCryptV2::New(k200, {}).error().Message(),
            "invalid tls-crypt-v2 key material length 200, expected 256");
  EXPECT_EQ(TLSCryptV2::New(v.Get("key"), {}).error().Message(), "missing wrapped tls-crypt-v2 client key");
}

TEST(OpenVPNTLSCrypt, Aes256CtrCountsTheWholeBlock) {
  // NIST SP 800-38A F.5.5, first block, and a counter that carries over
  // from the low 64 bits into the high ones.
  auto key = crypto::testvec::Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = crypto::testvec::Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto pt = crypto::testvec::Hex("6bc1bee22e409f96e93d7e117393172a");
  auto ct = aes256ctr(key, iv, pt);
  ASSERT_TRUE(ct);
  EXPECT_EQ(*ct, crypto::testvec::Hex("601ec313775789a5b7a7f504bbf3d228"));
  std::vector<uint8_t> ivCarry(16, 0);
  for (size_t i = 8; i < 16; i++) ivCarry[i] = 0xff;
  std::vector<uint8_t> zeros(32, 0);
  auto two = aes256ctr(key, ivCarry, zeros);
  std::vector<uint8_t> next(16, 0);
  next[7] = 1;
  auto second = aes256ctr(key, next, std::span(zeros).first(16));
  ASSERT_TRUE(two && second);
  EXPECT_TRUE(std::equal(second->begin(), second->end(), two->begin() + 16));
  std::vector<uint8_t> k16(16);
  EXPECT_FALSE(aes256ctr(k16, iv, pt));
}

}  // namespace
}  // namespace veltrane::transport::openvpn
