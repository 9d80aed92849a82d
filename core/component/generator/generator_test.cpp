#include "core/component/generator/generator.h"

#include "core/common/base64/base64.h"
#include "core/common/keytext/sudoku.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/config.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace veltrane::generator {
namespace {

namespace vt = veltrane::testing;

struct Run {
  int status;
  std::string out, err;
};
Run Gen(std::vector<std::string> args) {
  std::ostringstream o, e;
  int st = Main(args, o, e);
  return {st, o.str(), e.str()};
}

// Both key-pair kinds: clamped private keys whose public keys are wg's.
TEST(Generate, KeyPairsAgreeWithWg) {
  for (std::string kind : {"wg-keypair", "reality-keypair"}) {
    auto r = Gen({kind});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("PrivateKey: (\\S+)\nPublicKey: (\\S+)\n"))) << r.out;
    const bool url = kind == "reality-keypair";
    const auto a = url ? base64::Alphabet::kURL : base64::Alphabet::kStd;
    const auto p = url ? base64::Padding::kUnpadded : base64::Padding::kPadded;
    auto priv = base64::Decode(m[1].str(), a, p);
    auto pub = base64::Decode(m[2].str(), a, p);
    ASSERT_TRUE(priv && pub) << r.out;
    ASSERT_EQ(priv->size(), 32u);
    EXPECT_EQ((*priv)[0] & 7, 0);
    EXPECT_EQ(static_cast<uint8_t>((*priv)[31]) & 0xc0, 0x40);
    if (!vt::HaveProgram("wg")) continue;
    auto wg = vt::Run({"wg", "pubkey"}, std::chrono::seconds(10), base64::Encode(*priv) + "\n");
    ASSERT_EQ(wg.status, 0) << wg.err;
    EXPECT_EQ(wg.out, base64::Encode(*pub) + "\n") << kind;
  }
}

TEST(Generate, EchKeyPairLoads) {
  auto r = Gen({"ech-keypair", "public.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("Config: (\\S+)\nKey: (-----BEGIN ECH KEYS-----\n[\\s\\S]*\n)\n")))
      << r.out;
  tls::Config cfg;
  EXPECT_FALSE(ech::LoadECHKey(m[2].str(), cfg));
}

TEST(Generate, Table) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "Using: generate uuid/reality-keypair/wg-keypair/ech-keypair/vless-mlkem768/vless-x25519/sudoku-keypair\n"},
      {{"ech-keypair"}, 2, "Using: generate ech-keypair <plain_server_name>\n"},
      {{"ech-keypair", std::string(300, 'a')}, 2, ""},
      {{"vless-x25519", "AAAA"}, 2, "invalid length of X25519 private key: 3 bytes\n"},
      {{"vless-mlkem768", "AAAA"}, 2, "invalid length of ML-KEM-768 seed: 3 bytes\n"},
      {{"Uuid"}, 0, ""},
      {{"nothing"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Gen(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  auto u = Gen({"uuid"});
  EXPECT_TRUE(std::regex_match(u.out, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << u.out;
}

// The VLESS kinds: three key lines, then the configuration block naming the
// server's and the client's halves; a key given again prints the same lines.
TEST(Generate, VlessKindsPrintKeysAndTheirConfigurationBlock) {
  for (std::string kind : {"vless-x25519", "vless-mlkem768"}) {
    const bool x = kind == "vless-x25519";
    auto r = Gen({kind});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::string head = x ? "PrivateKey: (\\S+)\nPassword: (\\S+)\n" : "Seed: (\\S+)\nClient: (\\S+)\n";
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(head + "Hash32: (\\S+)\n-{23}\n      Lazy-Config      \n-{23}\n"
                                                              "\\[Server\\] decryption: \"mlkem768x25519plus\\.native\\.600s\\.(\\S+)\"\n"
                                                              "\\[Client\\] encryption: \"mlkem768x25519plus\\.native\\.0rtt\\.(\\S+)\"\n")))
        << r.out;
    EXPECT_EQ(m[4].str(), m[1].str());
    EXPECT_EQ(m[5].str(), m[2].str());
    auto again = Gen({kind, m[1].str(), "ignored"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, r.out);
  }
}

TEST(Generate, SudokuKeyPairPrintsTheSplitKey) {
  auto r = Gen({"sudoku-keypair"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("PrivateKey: ([0-9a-f]{128})\nPublicKey: ([0-9a-f]{64})\n"))) << r.out;
  auto pub = sudoku::RecoverPublicKey(m[1].str());
  ASSERT_TRUE(pub);
  EXPECT_EQ(sudoku::EncodePoint(*pub), m[2].str());
}

}  // namespace
}  // namespace veltrane::generator
