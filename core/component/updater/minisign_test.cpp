#include "core/component/updater/minisign.h"

#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace veltrane::updater::minisign {
namespace {

using testing::TempDir;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Keys and signatures made by the minisign program itself.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("minisign")) GTEST_SKIP() << "minisign missing (package minisign)";
    for (const char* k : {"a", "b"}) {
      auto r = testing::Run({"minisign", "-G", "-W", "-f", "-p", dir.File(std::string(k) + ".pub"), "-s",
                             dir.File(std::string(k) + ".key")});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    dir.Write("pkg", std::string(100000, 'x') + "program");
  }
  std::string Sign(const std::string& key, bool legacy) {
    std::vector<std::string> argv{"minisign", "-S", "-s", dir.File(key + ".key"), "-m", dir.File("pkg"),
                                  "-x", dir.File("pkg.sig"), "-t", "release v1.2.3"};
    if (legacy) argv.push_back("-l");
    auto r = testing::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadAll(dir.File("pkg.sig"));
  }
  TempDir dir;
};

TEST_F(Minisign, VerifiesWhatTheToolSigned) {
  auto key = ParsePublicKey(ReadAll(dir.File("a.pub")));
  ASSERT_TRUE(key) << key.error().Message();
  const std::string pkg = ReadAll(dir.File("pkg"));
  for (bool legacy : {false, true}) {
    auto sig = ParseSignature(Sign("a", legacy));
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trustedComment, "release v1.2.3");
    EXPECT_FALSE(Verify(*key, *sig, Bytes(pkg))) << legacy;
    std::string changed = pkg;
    changed[5] ^= 1;
    EXPECT_EQ(Verify(*key, *sig, Bytes(changed)).Message(), "minisign: signature verification failed");
    Signature forged = *sig;
    forged.trustedComment = "release v9.9.9";
    EXPECT_EQ(Verify(*key, forged, Bytes(pkg)).Message(), "minisign: trusted comment verification failed");
  }
  auto other = ParseSignature(Sign("b", false));
  ASSERT_TRUE(other);
  EXPECT_EQ(Verify(*key, *other, Bytes(pkg)).Message(), "minisign: signed by another key");
}

TEST(MinisignText, MalformedTextsAreRefused) {
  EXPECT_FALSE(ParsePublicKey(""));
  EXPECT_FALSE(ParsePublicKey("RWQOjuQxajFzQInjg5PBwtEQ"));
  EXPECT_FALSE(ParseSignature("untrusted comment: x\nRUQO\ntrusted comment: t\nAA==\n"));
  EXPECT_FALSE(ParseSignature("<html>404</html>"));
  EXPECT_TRUE(ParsePublicKey("RWQOjuQxajFzQInjg5PBwtEQ/wSxQdPCtj1PvuqK1W8BoF2ziJYZoYhG"));
}

}  // namespace
}  // namespace veltrane::updater::minisign
