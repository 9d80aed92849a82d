#include "core/transport/ssr/tools/tools.h"

#include "core/transport/ssr/tools/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::transport::ssr::tools {
namespace {

using testvec::Bytes;

Bytes Outputs(XorShift128Plus& g, int n) {
  Bytes out;
  for (int i = 0; i < n; i++) {
    uint64_t v = g.Next();
    for (int k = 0; k < 8; k++) out.push_back(uint8_t(v >> (8 * k)));
  }
  return out;
}

// The fixture's generator outputs after both seedings.
TEST(SSRTools, XorShiftMatchesFixture) {
  for (const auto& r : testvec::Load("xorshift")) {
    XorShift128Plus g;
    Bytes seed = r.Get("seed");
    if (r.Int("length") < 0)
      g.InitFromBin(seed);
    else
      g.InitFromBinAndLength(seed, r.Int("length"));
    EXPECT_EQ(testvec::ToHex(Outputs(g, 6)), r.Raw("out")) << r.Raw("seed") << " " << r.Raw("length");
  }
}

TEST(SSRTools, XorShiftSeeding) {
  XorShift128Plus zero;
  zero.InitFromBin(Bytes(16, 0));
  EXPECT_EQ(zero.Next(), 0u);
  EXPECT_EQ(zero.Next(), 0u);

  Bytes shortSeed = {1, 2, 3}, padded = {1, 2, 3};
  padded.resize(16);
  XorShift128Plus a, b;
  a.InitFromBin(shortSeed);
  b.InitFromBin(padded);
  EXPECT_EQ(Outputs(a, 3), Outputs(b, 3));

  Bytes longSeed(40);
  for (size_t i = 0; i < longSeed.size(); i++) longSeed[i] = uint8_t(i * 3);
  a.InitFromBin(longSeed);
  b.InitFromBin(std::span<const uint8_t>(longSeed).first(16));
  EXPECT_EQ(Outputs(a, 3), Outputs(b, 3));

  // Only the low 16 bits of the length count, and four steps are skipped.
  a.InitFromBinAndLength(longSeed, 5);
  b.InitFromBinAndLength(longSeed, 65541);
  EXPECT_EQ(Outputs(a, 3), Outputs(b, 3));
  a.InitFromBinAndLength(longSeed, 5);
  Bytes block(longSeed.begin(), longSeed.begin() + 16);
  block[0] = 5;
  block[1] = 0;
  b.InitFromBin(block);
  for (int i = 0; i < 4; i++) b.Next();
  EXPECT_EQ(a.Next(), b.Next());
}

TEST(SSRTools, HashSizesAndRandomBytes) {
  Bytes empty;
  EXPECT_EQ(HmacMD5(empty, empty).size(), 16u);
  EXPECT_EQ(MD5Sum(empty).size(), 16u);
  EXPECT_EQ(HmacSHA1(empty, empty).size(), 20u);
  EXPECT_EQ(SHA1Sum(empty).size(), 20u);
  // RFC 2202 case 2.
  std::string k = "Jefe", d = "what do ya want for nothing?";
  Bytes kb(k.begin(), k.end()), db(d.begin(), d.end());
  EXPECT_EQ(testvec::ToHex(HmacMD5(kb, db)), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(testvec::ToHex(HmacSHA1(kb, db)), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

  Bytes b = {9};
  AppendRandBytes(b, 0);
  AppendRandBytes(b, -3);
  EXPECT_EQ(b, Bytes{9});
  AppendRandBytes(b, 300);
  EXPECT_EQ(b.size(), 301u);
}

TEST(SSRTools, ErrorTexts) {
  EXPECT_EQ(std::error_code(Errc::tls_magic).message(), "tls1.2_ticket_auth incorrect magic number");
  EXPECT_EQ(std::error_code(Errc::chain_length).message(), "auth_chain decode data wrong length");
}

}  // namespace
}  // namespace veltrane::transport::ssr::tools
