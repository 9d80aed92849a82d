#include "core/transport/openvpn/data_channel.h"

#include "core/transport/openvpn/hmac.h"
#include "core/transport/openvpn/vectors.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>

namespace veltrane::transport::openvpn {
namespace {

using testing::Bytes;
using testing::Vector;

KeyMaterial FromBlock(const Bytes& block, size_t keyLen) {
  KeyMaterial km;
  km.sendCipherKey.assign(block.begin(), block.begin() + static_cast<ptrdiff_t>(keyLen));
  km.sendHMACKey.assign(block.begin() + 64, block.begin() + 128);
  km.recvCipherKey.assign(block.begin() + 128, block.begin() + 128 + static_cast<ptrdiff_t>(keyLen));
  km.recvHMACKey.assign(block.begin() + 192, block.end());
  return km;
}

// The server's view of the same keys: it sends with the client's receive half.
KeyMaterial Mirror(const KeyMaterial& km) {
  return {km.recvCipherKey, km.recvHMACKey, km.sendCipherKey, km.sendHMACKey};
}

std::unique_ptr<DataChannel> Make(const KeyMaterial& km, const char* cipher, const char* auth, uint32_t peer,
                                  uint8_t key) {
  auto dc = DataChannel::New(&km, cipher, auth, peer, key);
  EXPECT_TRUE(dc) << dc.error().Message();
  return dc ? std::move(*dc) : nullptr;
}

TEST(OpenVPNDataChannel, AEADGolden) {
  const auto& v1 = Vector("aead_aes256gcm_v1");
  auto km = FromBlock(v1.Get("block"), 32);
  auto gcm = Make(km, "AES-256-GCM", "", kNoPeerID, 0);
  auto w = gcm->Encrypt(v1.Get("payload"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 121u);
  EXPECT_EQ(*w, v1.Get("wire"));

  const auto& v2 = Vector("aead_chacha_v2");
  auto cc = Make(km, "CHACHA20-POLY1305", "", 0x000102, 2);
  EXPECT_EQ(Bytes(cc->header().begin(), cc->header().end()), (Bytes{0x4A, 0x00, 0x01, 0x02}));
  w = cc->Encrypt(v2.Get("payload"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, v2.Get("wire"));

  // The server opens what the client sealed; the peer id is authenticated.
  auto server = Make(Mirror(km), "CHACHA20-POLY1305", "", 0x000102, 2);
  Bytes copy = *w;
  auto p = server->Decrypt(copy);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Bytes(p->begin(), p->end()), v2.Get("payload"));
  Bytes changed = *w;
  changed[3] ^= 1;
  EXPECT_FALSE(server->Decrypt(changed));
}

TEST(OpenVPNDataChannel, CBCOpensServerPacketsAndSizesItsOwn) {
  for (size_t n : {11u, 12u}) {
    const auto& v = Vector("cbc_aes128_sha1_" + std::to_string(n));
    auto client = Make(FromBlock(v.Get("block"), 16), "AES-128-CBC", "SHA1", kNoPeerID, 0);
    Bytes wire = v.Get("wire");
    EXPECT_EQ(wire.size(), 1 + 20 + 16 + (n == 12 ? 32u : 16u));
    auto p = client->Decrypt(wire);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(Bytes(p->begin(), p->end()), v.Get("payload"));
  }
  auto km = FromBlock(Vector("key_block").Get("block"), 16);
  auto client = Make(km, "AES-CBC", "SHA1", 5, 3);
  auto server = Make(Mirror(km), "AES-128-CBC", "SHA1", 5, 3);
  for (size_t n : {0u, 11u, 12u, 1400u}) {
    Bytes payload(n, 0x5a);
    auto w = client->Encrypt(payload);
    ASSERT_TRUE(w);
    size_t pad = 16 - (4 + n) % 16;
    EXPECT_EQ(w->size(), 4 + 20 + 16 + 4 + n + pad) << n;
    auto p = server->Decrypt(*w);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(Bytes(p->begin(), p->end()), payload);
  }
  // Any bit after the header breaks the HMAC; the header itself is not covered.
  auto w = client->Encrypt(Bytes(40, 1));
  ASSERT_TRUE(w);
  for (size_t i = 4; i < w->size(); i++) {
    Bytes bad = *w;
    bad[i] ^= 0x80;
    auto r = server->Decrypt(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "openvpn CBC data packet HMAC authentication failed") << i;
  }
  Bytes peerChanged = *w;
  peerChanged[2] ^= 1;
  EXPECT_TRUE(server->Decrypt(peerChanged));
}

TEST(OpenVPNDataChannel, ReplayWindow) {
  ReplayWindow w;
  struct Step {
    uint32_t id;
    bool accept;
  };
  const Step steps[] = {{99, true},  {100, true}, {37, true},  {37, false}, {36, false}, {110, true},
                        {99, false}, {100, false}, {300, true}, {110, false}, {299, true}, {237, true},
                        {236, false}};
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.id), s.accept) << s.id;
  ReplayWindow first;
  EXPECT_TRUE(first.Accept(0));
  EXPECT_FALSE(first.Accept(0));
  // A jump of 64 or more starts the window afresh.
  EXPECT_TRUE(first.Accept(64));
  EXPECT_TRUE(first.Accept(1));
  EXPECT_TRUE(first.Accept(0xFFFFFFFF));
  EXPECT_FALSE(first.Accept(64));
}

TEST(OpenVPNDataChannel, ReplayedPacketIsRefused) {
  auto km = FromBlock(Vector("key_block").Get("block"), 32);
  auto client = Make(km, "AES-256-GCM", "", kNoPeerID, 0);
  auto server = Make(Mirror(km), "AES-256-GCM", "", kNoPeerID, 0);
  auto w = client->Encrypt(Bytes(20, 9));
  ASSERT_TRUE(w);
  Bytes again = *w;
  EXPECT_TRUE(server->Decrypt(*w));
  auto r = server->Decrypt(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "openvpn replayed data packet id 1");
}

TEST(OpenVPNDataChannel, PacketIDThreshold) {
  auto km = FromBlock(Vector("key_block").Get("block"), 32);
  auto dc = Make(km, "AES-256-GCM", "", kNoPeerID, 0);
  dc->SetSendPacketIDForTesting(kDataPacketIDLimit - 1);
  EXPECT_TRUE(dc->Encrypt(Bytes(1)));
  auto r = dc->Encrypt(Bytes(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "openvpn data packet id reached rekey threshold");
}

TEST(OpenVPNDataChannel, Errors) {
  EXPECT_EQ(DataChannel::New(nullptr, "AES-256-GCM", "", 0, 0).error().Message(), "nil openvpn key material");
  KeyMaterial km = FromBlock(Vector("key_block").Get("block"), 16);
  EXPECT_EQ(DataChannel::New(&km, "CHACHA20-POLY1305", "", 0, 0).error().Message(),
            "create send cipher: chacha20poly1305: bad key length");
  EXPECT_EQ(DataChannel::New(&km, "BF-CBC", "SHA1", 0, 0).error().Message(),
            "create send cipher: unsupported openvpn cipher \"BF-CBC\"");
  EXPECT_EQ(DataChannel::New(&km, "AES-128-CBC", "sha1", 0, 0).error().Message(),
            "unsupported openvpn auth \"sha1\"");
  KeyMaterial shortMac = km;
  shortMac.recvHMACKey.resize(7);
  EXPECT_EQ(DataChannel::New(&shortMac, "AES-128-GCM", "", 0, 0).error().Message(),
            "openvpn implicit IV keys are too short");
  shortMac.recvHMACKey.resize(19);
  EXPECT_EQ(DataChannel::New(&shortMac, "AES-128-CBC", "SHA1", 0, 0).error().Message(),
            "openvpn HMAC keys are too short");

  auto gcm = Make(km, "AES-128-GCM", "", kNoPeerID, 2);
  EXPECT_EQ(gcm->header()[0], 0x32);
  struct Case {
    Bytes packet;
    const char* want;
  };
  const Case cases[] = {
      {{}, "empty openvpn data packet"},
      {{0x48, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
      {{0x20, 0, 0, 0}, "not an openvpn data packet: P_CONTROL_V1"},
      {Bytes(21, 0x30), "openvpn data packet too short"},
  };
  for (auto c : cases) EXPECT_EQ(gcm->Decrypt(c.packet).error().Message(), c.want);

  auto cbc = Make(km, "AES-128-CBC", "SHA1", kNoPeerID, 0);
  Bytes shortCbc(1 + 20 + 31, 0x30);
  EXPECT_EQ(cbc->Decrypt(shortCbc).error().Message(), "openvpn CBC data packet too short");
}

// A CBC packet from the server with any block-aligned plaintext, so the
// checks behind the HMAC are reached.
Bytes SignCBC(const KeyMaterial& clientKeys, const Bytes& signedPart);

Bytes SealRawCBC(const KeyMaterial& clientKeys, const Bytes& plain) {
  Bytes iv(16, 0x42);
  Bytes ct(plain.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, clientKeys.recvCipherKey.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(c, 0);
  if (!plain.empty()) EVP_EncryptUpdate(c, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(c);
  Bytes signedPart = iv;
  signedPart.insert(signedPart.end(), ct.begin(), ct.end());
  return SignCBC(clientKeys, signedPart);
}

Bytes SignCBC(const KeyMaterial& clientKeys, const Bytes& signedPart) {
  Bytes mac(20);
  HmacOnce(Digest::kSHA1, std::span(clientKeys.recvHMACKey).first(20), {signedPart}, mac.data());
  Bytes out = {0x30};
  out.insert(out.end(), mac.begin(), mac.end());
  out.insert(out.end(), signedPart.begin(), signedPart.end());
  return out;
}

TEST(OpenVPNDataChannel, CBCPlaintextChecksAfterHMAC) {
  KeyMaterial km = FromBlock(Vector("key_block").Get("block"), 16);
  auto client = Make(km, "AES-128-CBC", "SHA1", kNoPeerID, 0);
  auto block = [](std::initializer_list<uint8_t> tail) {
    Bytes b(16 - tail.size(), 0);
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    Bytes plain;
    const char* want;
  };
  Bytes twoBlocks = block({});
  Bytes pad17 = block({17});
  twoBlocks.insert(twoBlocks.end(), pad17.begin(), pad17.end());
  const Case cases[] = {
      {block({0}), "invalid openvpn CBC padding"},
      {block({17}), "invalid openvpn CBC padding"},
      {block({3, 2}), "invalid openvpn CBC padding"},
      {twoBlocks, "invalid openvpn CBC padding"},
      {Bytes(16, 13), "openvpn CBC plaintext missing packet id"},
  };
  for (const auto& c : cases) {
    Bytes w = SealRawCBC(km, c.plain);
    auto r = client->Decrypt(w);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  {
    Bytes w = SignCBC(km, Bytes(16 + 17, 1));  // IV and a ciphertext of 17 bytes
    auto r = client->Decrypt(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid openvpn CBC ciphertext length");
  }
  // Packet id 9, one payload byte, eleven bytes of padding.
  Bytes ok = {0, 0, 0, 9, 0xEE, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
  Bytes okWire = SealRawCBC(km, ok);
  auto r = client->Decrypt(okWire);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes{0xEE});
}

TEST(OpenVPNDataChannel, LZOFraming) {
  std::vector<uint8_t> scratch;
  auto one = [&](Bytes in) { return lzo1xDecompressSafe(in, scratch); };
  EXPECT_EQ(one({}).error().Message(), "lzo decompression failed");
  EXPECT_EQ(one({0x00, 1}).error().Message(), "lzo decompression failed");
  EXPECT_TRUE(one({0xFA})->empty());
  EXPECT_TRUE(one({0x66})->empty());
  Bytes plain = {0xFA, 1, 2, 3};
  auto r = lzo1xDecompressSafe(plain, scratch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data(), plain.data() + 1);
  EXPECT_EQ(r->size(), 3u);

  ASSERT_EQ(lzo_init(), LZO_E_OK);
  auto compress = [](const Bytes& in) {
    Bytes out(in.size() + in.size() / 16 + 64 + 3 + 1);
    std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
    lzo_uint n = out.size() - 1;
    EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data() + 1, &n, wrk.data()), LZO_E_OK);
    out[0] = 0x66;
    out.resize(n + 1);
    return out;
  };
  Bytes text(1400, 0);
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<uint8_t>("abcabcab"[i % 8]);
  Bytes packed = compress(text);
  EXPECT_LT(packed.size(), text.size());
  r = lzo1xDecompressSafe(packed, scratch);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), text);
  // Exactly the bound decompresses; one byte more is refused.
  Bytes big(kLZOMaxOutput, 'z');
  EXPECT_TRUE(lzo1xDecompressSafe(compress(big), scratch));
  big.push_back('z');
  EXPECT_EQ(lzo1xDecompressSafe(compress(big), scratch).error().Message(), "lzo decompression failed");
  Bytes broken = packed;
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(lzo1xDecompressSafe(broken, scratch));
}

}  // namespace
}  // namespace veltrane::transport::openvpn
