#include "core/transport/kcp/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace veltrane::transport::kcp {
namespace {

std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::array<uint8_t, 32> Key(const std::string& pass) {
  std::array<uint8_t, 32> k{};
  const std::string salt = "kcp-go";
  PKCS5_PBKDF2_HMAC_SHA1(pass.data(), int(pass.size()), reinterpret_cast<const uint8_t*>(salt.data()), int(salt.size()),
                         4096, 32, k.data());
  return k;
}

// The first datagram a kcptun client sent (key "testkey", shards 10/3, no
// compression) under each cipher: the FEC header of packet 0 follows the
// cipher header once it opens.
TEST(KcpCrypt, OpensPeerPackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aes", "4e7a827f92f1899ae5243347da9c555681d7f95c9a0879a1c7fc67fa8a59d6caf956620a0309f1e4bafcdbe819d4bc91c3860bfb22e4afb77e6fb8d6"},
      {"aes-128", "7161d63a440d8a553717251d2a6bf6260ae65845403ff287dfbefdcbf566a7abacca9c2e07af9cb5ef66da539b2021086cfe251e7dae8241a0c13330"},
      {"salsa20", "27ba4d45643b719a8d997ea1df0dd38c5eb67b7c28a9d9f1164ad6ceee3a0b0f17820ed1a466f7808844bb6c6803d7c67aeaa5eb42b46a06abf0b243"},
      {"blowfish", "bcdf84cdbfc695840c407a40772a51a8f601d48396f7cd16beacb0e49a37ff558316b8f105a091a2c2a37f2ef7e05be70ab931ac3279706e2b497caf"},
      {"twofish", "b488273a155b06b553d7d343970445171aa2b8d801c5310e9384a48c3496e95e8ff565a51dc8e709331e3adf37f7a0a5d95e07a0cc527008c0a8c8ff"},
      {"cast5", "1f891263c4f0bc38a65674b86a9ab34634f544907d5182106a9fe9b040a0ad67583fd4df5bd32ab2d77081619e8e0ca62a7ecec95786ce7fa6b6063e"},
      {"3des", "177be7303cd7ee22c952154afa78f7162ceefc90b479326aadc77e2426cedf0af14561cf7a129422bcde97c977ec865954a92ac7d40bdb2bea4aed7b"},
      {"tea", "e8c91065c3e3a510199d04fc2c96dad7585e029779c0973389d8b4e513dffea0edd5aea4b45599829fa527a17931dd844d7ae5b691c4f1f29719a6a7"},
      {"xtea", "f8d2554a509aa9246fb10f9c4cf1eacc520e7149e159b16bdc2cdb298379f0077f8dcc641a7c6ae502f7a32de366e1c3b25cb3e6950bbcf67110fc4f"},
      {"xor", "8d298786d929eca0d9dc3951a5f3951555a9f60717e84530e3134e22c64b64ab8602159c5b7bec63eddcb536aa5e2714892ed2f45d19159b6cc72122"},
      {"none", "ecb238d2f3141d4346be3a76848781e9bbf5b71f00000000f10022007c8aedfa51000002510400000000000000000000080000000100000003000000"},
  };
  const auto key = Key("testkey");
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    auto c = NewBlockCrypt(name, key);
    ASSERT_TRUE(c);
    auto p = Hex(hex);
    ASSERT_TRUE(OpenPacket(**c, p));
    // sequence 0, data, size 34, then a push segment
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 20, p.begin() + 28), Hex("00000000f1002200"));
    EXPECT_EQ(p[32], 81);
    auto wrong = NewBlockCrypt(name, Key("other"));
    auto q = Hex(hex);
    if (name != "none") {
      EXPECT_FALSE(OpenPacket(**wrong, q));
    }
  }
}

// For AES, sealing runs the library's CFB and opening our ECB form of its
// decryption: lengths on and around block edges.
TEST(KcpCrypt, SealedPacketsOpen) {
  const auto key = Key("k");
  for (const char* name : {"none", "xor", "tea", "xtea", "3des", "cast5", "blowfish", "twofish", "salsa20", "aes-128",
                           "aes-192", "aes"}) {
    SCOPED_TRACE(name);
    auto a = NewBlockCrypt(name, key);
    auto b = NewBlockCrypt(name, key);
    ASSERT_TRUE(a && b);
    for (size_t len : {20u, 21u, 27u, 32u, 36u, 1360u, 1400u}) {
      std::vector<uint8_t> p(len);
      for (size_t i = kCryptHeaderSize; i < len; i++) p[i] = uint8_t(i * 13);
      auto plain = p;
      SealPacket(**a, p);
      ASSERT_TRUE(OpenPacket(**b, p));
      EXPECT_TRUE(std::equal(p.begin() + kCryptHeaderSize, p.end(), plain.begin() + kCryptHeaderSize));
    }
  }
  EXPECT_FALSE(NewBlockCrypt("sm4", key));
  std::vector<uint8_t> tiny(10);
  auto c = NewBlockCrypt("aes", key);
  EXPECT_FALSE(OpenPacket(**c, tiny));
}

}  // namespace
}  // namespace veltrane::transport::kcp
