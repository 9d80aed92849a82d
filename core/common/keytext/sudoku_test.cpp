#include "core/common/keytext/sudoku.h"

#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <regex>

namespace veltrane::sudoku {
namespace {

namespace vt = veltrane::testing;

// python3-nacl, an independent binding: the two halves of the split key
// add up to a scalar whose point is the printed public key.
TEST(SudokuKeys, SplitHalvesAddUpToThePublicKey) {
  auto kp = GenKeyPair();
  ASSERT_TRUE(kp) << kp.error().Message();
  ASSERT_TRUE(std::regex_match(kp->Private, std::regex("[0-9a-f]{128}")));
  ASSERT_TRUE(std::regex_match(kp->Public, std::regex("[0-9a-f]{64}")));
  auto recovered = RecoverPublicKey(kp->Private);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(EncodePoint(*recovered), kp->Public);
  const char* script =
      "import sys, nacl.bindings as b\n"
      "k = bytes.fromhex(sys.stdin.read().strip())\n"
      "x = b.crypto_core_ed25519_scalar_add(k[:32], k[32:])\n"
      "print(b.crypto_scalarmult_ed25519_base_noclamp(x).hex())\n";
  auto r = vt::Run({"/usr/bin/python3", "-c", script}, std::chrono::seconds(20), kp->Private);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kp->Public + "\n");

  // A second split of one master key is another text for the same point.
  auto master = GenerateMasterKey();
  ASSERT_TRUE(master);
  auto a = SplitPrivateKey(master->Private), b = SplitPrivateKey(master->Private);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RecoverPublicKey(*a).value(), master->Public);
  EXPECT_EQ(RecoverPublicKey(*b).value(), master->Public);
}

TEST(SudokuKeys, RecoverRefusesMalformedKeys) {
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const std::string one = "01" + std::string(62, '0');
  struct Case {
    std::string key, error;
  } cases[] = {
      {"zz", "invalid hex: "},
      {"abc", "invalid hex: "},
      {order, "invalid scalar: "},
      {order + one, "invalid scalar r: "},
      {one + order, "invalid scalar k: "},
      {std::string(40, 'a'), "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
  };
  for (const auto& c : cases) {
    auto r = RecoverPublicKey(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  // Upper-case digits are read too; 1·B is the base point.
  auto base = RecoverPublicKey("01" + std::string(62, '0'));
  ASSERT_TRUE(base);
  EXPECT_EQ(EncodePoint(*base), "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_TRUE(RecoverPublicKey(std::string(order).replace(0, 2, "EC")));
}

}  // namespace
}  // namespace veltrane::sudoku
