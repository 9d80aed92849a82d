#include "core/transport/openvpn/keymethod2.h"

#include "core/transport/openvpn/vectors.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace veltrane::transport::openvpn {
namespace {

using testing::Bytes;
using testing::Vector;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <size_t N>
void Fill(std::array<uint8_t, N>& dst, const Bytes& src) {
  ASSERT_EQ(src.size(), N);
  std::copy(src.begin(), src.end(), dst.begin());
}

TEST(OpenVPNKeyMethod2, ClientRecordGolden) {
  const auto& v = Vector("key_method_2");
  KeyMethod2Record r;
  Fill(r.sources.client.preMaster, v.Get("premaster"));
  Fill(r.sources.client.random1, v.Get("random1"));
  Fill(r.sources.client.random2, v.Get("random2"));
  r.options = Text(v.Get("options"));
  r.username = Text(v.Get("user"));
  r.password = Text(v.Get("password"));
  r.peerInfo = Text(v.Get("peerinfo"));
  auto b = MarshalClient(&r);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, v.Get("record"));
  EXPECT_EQ(MarshalClient(nullptr).error().Message(), "nil key method 2 record");

  // The golden texts are what the two builders give for that record.
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-256-GCM", "SHA256", "no"), r.options);
  EXPECT_EQ(InstallScriptPeerInfo("AES-256-GCM", {"aes-256-gcm", "AES-128-GCM"}, "", {}), r.peerInfo);

  r.username.clear();
  r.password.clear();
  b = MarshalClient(&r);
  ASSERT_TRUE(b);
  size_t peerAt = b->size() - 2 - r.peerInfo.size() - 1;
  EXPECT_EQ(Bytes(b->begin() + static_cast<ptrdiff_t>(peerAt) - 4, b->begin() + static_cast<ptrdiff_t>(peerAt)),
            (Bytes{0, 0, 0, 0}));

  r.options.assign(70000, 'o');
  b = MarshalClient(&r);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[117], 0xff);
  EXPECT_EQ((*b)[118], 0xff);
  EXPECT_EQ((*b)[119 + 65533], 'o');
  EXPECT_EQ((*b)[119 + 65534], 0);
}

TEST(OpenVPNKeyMethod2, NewClientRecordIsRandom) {
  auto a = NewClientKeyMethod2Record("o", "p", "u", "pw");
  auto b = NewClientKeyMethod2Record("o", "p", "u", "pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->sources.client.preMaster, b->sources.client.preMaster);
  EXPECT_NE(a->sources.client.random1, a->sources.client.random2);
  EXPECT_EQ(a->password, "pw");
}

TEST(OpenVPNKeyMethod2, OptionsString) {
  struct Case {
    const char *proto, *cipher, *auth, *lzo, *want;
  };
  const Case cases[] = {
      {"udp", "AES-256-GCM", "SHA256", "yes",
       "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto UDPv4,comp-lzo,cipher AES-256-GCM,auth SHA256,keysize 256,"
       "key-method 2,tls-client"},
      {"tcp", "AES-192-GCM", "SHA1", "Yes",
       "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto TCPv4_CLIENT,cipher AES-192-GCM,auth SHA1,keysize 128,"
       "key-method 2,tls-client"},
      {"udp", "CHACHA20-POLY1305", "SHA512", "no",
       "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher CHACHA20-POLY1305,auth SHA512,keysize 256,"
       "key-method 2,tls-client"},
      {"udp6", "AES-256-CBC", "MD5", "",
       "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-CBC,auth MD5,keysize 256,"
       "key-method 2,tls-client"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstallScriptOptionsString(c.proto, c.cipher, c.auth, c.lzo), c.want);
}

TEST(OpenVPNKeyMethod2, PeerInfo) {
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {"AES-256-GCM", "AES-128-GCM"}, "yes", {{"IV_PLAT", "linux"}}),
            "IV_VER=kelvan-openvpn\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=AES-256-GCM:AES-128-GCM\nIV_PLAT=linux\n");
  // The map's IV_LZO stays without the compression line and goes with it;
  // the fixed keys never repeat; extras are sorted.
  std::map<std::string, std::string> m = {
      {"IV_LZO", "0"}, {"IV_PROTO", "2"}, {"IV_CIPHERS", "x"}, {"B", "2"}, {"A", "1"}, {"IV_VER", ""}};
  EXPECT_EQ(InstallScriptPeerInfo("AES-256-CBC", {}, "no", m),
            "IV_VER=\nIV_PROTO=22\nIV_CIPHERS=AES-256-CBC\nA=1\nB=2\nIV_LZO=0\n");
  EXPECT_EQ(InstallScriptPeerInfo("AES-256-CBC", {}, "yes", m),
            "IV_VER=\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=AES-256-CBC\nA=1\nB=2\n");
}

Bytes ServerRecord(uint8_t method, const std::vector<std::string>& strings) {
  Bytes b = {0, 0, 0, 0, method};
  for (int i = 0; i < 64; i++) b.push_back(static_cast<uint8_t>(i));
  for (const auto& s : strings) {
    size_t l = s.size() + 1;
    b.push_back(static_cast<uint8_t>(l >> 8));
    b.push_back(static_cast<uint8_t>(l));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  return b;
}

TEST(OpenVPNKeyMethod2, ParseServerRecord) {
  Bytes full = ServerRecord(0x12, {"V4,opts", "", "", "IV_X=1\n"});
  auto r = ParseServerKeyMethod2RecordConsumed(full);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->consumed, full.size());
  EXPECT_EQ(r->record.options, "V4,opts");
  EXPECT_EQ(r->record.peerInfo, "IV_X=1\n");
  EXPECT_EQ(r->record.sources.server.random1[0], 0);
  EXPECT_EQ(r->record.sources.server.random2[0], 32);
  auto rc = RecordComplete(full);
  EXPECT_TRUE(rc.complete);
  EXPECT_EQ(rc.length, full.size());

  // Only the options, then a push reply in the same buffer.
  Bytes opts = ServerRecord(2, {"V4"});
  Bytes withPush = opts;
  std::string push = "PUSH_REPLY,ping 10";
  withPush.insert(withPush.end(), push.begin(), push.end());
  withPush.push_back(0);
  r = ParseServerKeyMethod2RecordConsumed(withPush);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->consumed, opts.size());
  EXPECT_TRUE(r->record.username.empty() && r->record.password.empty() && r->record.peerInfo.empty());
  EXPECT_FALSE(RecordComplete(withPush).complete);
  auto cut = ParseServerKeyMethod2RecordConsumed(opts);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrOpenVPNStringTruncated()));

  // A string whose last byte is not zero keeps every byte.
  Bytes raw = ServerRecord(2, {});
  raw.insert(raw.end(), {0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0});
  r = ParseServerKeyMethod2RecordConsumed(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.options, "abc");

  struct Bad {
    Bytes b;
    const char* want;
  };
  Bytes prefix = full;
  prefix[3] = 1;
  Bytes method = ServerRecord(1, {"x", "", "", ""});
  Bytes optsCut = ServerRecord(2, {});
  optsCut.insert(optsCut.end(), {0, 9, 'a'});
  const Bad bad[] = {
      {Bytes(full.begin(), full.begin() + 68), "key method 2 packet too short"},
      {prefix, "invalid key method 2 prefix"},
      {method, "unsupported key method 1"},
      {optsCut, "read options: openvpn string truncated"},
  };
  for (const auto& c : bad) {
    auto e = ParseServerKeyMethod2RecordConsumed(c.b);
    ASSERT_FALSE(e) << c.want;
    EXPECT_EQ(e.error().Message(), c.want);
    EXPECT_FALSE(RecordComplete(c.b).complete) << c.want;
  }
  EXPECT_TRUE(ParseServerKeyMethod2RecordConsumed(Bytes(full.begin(), full.begin() + 68))
                  .error()
                  .Is(ErrKeyMethod2TooShort()));
  EXPECT_TRUE(ParseServerKeyMethod2RecordConsumed(optsCut).error().Is(ErrOpenVPNStringTruncated()));
}

TEST(OpenVPNKeyMethod2, FollowingControlWords) {
  auto looks = [](std::string s) {
    return looksLikeFollowingTLSControl(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_TRUE(looks(std::string("\0\0PUSH_REPLY,x", 14)));
  EXPECT_TRUE(looks("AUTH_FAILED"));
  EXPECT_TRUE(looks("INFO_PRE,x"));
  EXPECT_TRUE(looks("HALT"));
  EXPECT_FALSE(looks(std::string("\0\0", 2)));
  EXPECT_FALSE(looks(""));
  EXPECT_FALSE(looks("PUSH_"));
}

// The engine's PRF against OpenSSL's TLS 1.0 PRF (MD5-SHA1).
Bytes OpenSSLPRF(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes full(label.begin(), label.end());
  full.insert(full.end(), seed.begin(), seed.end());
  OSSL_PARAM params[4];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                                secret.size());
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size());
  params[3] = OSSL_PARAM_construct_end();
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(OpenVPNKeyMethod2, PRFMatchesOpenSSL) {
  SessionID c = {1, 2, 3, 4, 5, 6, 7, 8}, s = {9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t secretLen : {48u, 47u, 1u, 80u}) {
    Bytes secret(secretLen);
    for (size_t i = 0; i < secretLen; i++) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes s1(32, 0xAA), s2(32, 0x55);
    for (size_t n : {48u, 256u, 5u}) {
      Bytes out(n);
      ASSERT_TRUE(openvpnPRF(secret, "OpenVPN key expansion", s1, s2, &c, &s, out).ok());
      Bytes seed = s1;
      seed.insert(seed.end(), s2.begin(), s2.end());
      seed.insert(seed.end(), c.begin(), c.end());
      seed.insert(seed.end(), s.begin(), s.end());
      EXPECT_EQ(out, OpenSSLPRF(secret, "OpenVPN key expansion", seed, n)) << secretLen << "/" << n;
    }
  }
}

TEST(OpenVPNKeyMethod2, KeyBlockGolden) {
  const auto& v = Vector("key_block");
  KeySource2 src;
  Fill(src.client.preMaster, v.Get("premaster"));
  Fill(src.client.random1, v.Get("c_random1"));
  Fill(src.client.random2, v.Get("c_random2"));
  Fill(src.server.random1, v.Get("s_random1"));
  Fill(src.server.random2, v.Get("s_random2"));
  SessionID cs, ss;
  Fill(cs, v.Get("c_session"));
  Fill(ss, v.Get("s_session"));
  const Bytes& block = v.Get("block");
  auto km = DeriveClientKeyMaterial(src, cs, ss, 32);
  ASSERT_TRUE(km);
  EXPECT_EQ(km->sendCipherKey, Bytes(block.begin(), block.begin() + 32));
  EXPECT_EQ(km->sendHMACKey, Bytes(block.begin() + 64, block.begin() + 128));
  EXPECT_EQ(km->recvCipherKey, Bytes(block.begin() + 128, block.begin() + 160));
  EXPECT_EQ(km->recvHMACKey, Bytes(block.begin() + 192, block.end()));
  auto short16 = DeriveClientKeyMaterial(src, cs, ss, 16);
  ASSERT_TRUE(short16);
  EXPECT_EQ(short16->sendCipherKey, Bytes(block.begin(), block.begin() + 16));
  auto swapped = DeriveClientKeyMaterial(src, ss, cs, 32);
  ASSERT_TRUE(swapped);
  EXPECT_NE(swapped->sendCipherKey, km->sendCipherKey);
  EXPECT_NE(swapped->recvHMACKey, km->recvHMACKey);
  EXPECT_EQ(DeriveClientKeyMaterial(src, cs, ss, 20).error().Message(), "unsupported data cipher key length 20");
}

}  // namespace
}  // namespace veltrane::transport::openvpn
