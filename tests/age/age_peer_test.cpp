// The age format against Debian's age and age-keygen, both ways.
#include "core/component/age/age.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace veltrane::age {
namespace {

namespace vt = veltrane::testing;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Body(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "proxy-" + std::to_string(i) + ": {server: 127.0.0.1}\n";
  s.resize(n);
  return s;
}

class AgePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::HaveProgram("age") || !vt::HaveProgram("age-keygen")) GTEST_SKIP() << "age (package age) is missing";
  }
  vt::TempDir dir;
};

// Sizes around the 64 KiB chunk: empty, short, exactly one chunk, several.
const size_t kSizes[] = {0, 100, 65536, 65536 * 2 + 1};

TEST_F(AgePeer, TheirFilesOpenHere) {
  auto kg = vt::Run({"age-keygen", "-o", dir.File("key.txt")});
  ASSERT_EQ(kg.status, 0) << kg.err;
  const std::string identity = Read(dir.File("key.txt"));  // with its comment lines
  auto pub = vt::Run({"age-keygen", "-y", dir.File("key.txt")});
  ASSERT_EQ(pub.status, 0);
  // Their public key is ours of the same secret key.
  auto ours = ToPublicKeys({identity});
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->size(), 1u);
  EXPECT_EQ((*ours)[0] + "\n", pub.out);

  for (size_t n : kSizes) {
    dir.Write("plain", Body(n));
    for (bool armored : {true, false}) {
      std::vector<std::string> argv = {"age", "-r", (*ours)[0], "-o", dir.File("enc"), dir.File("plain")};
      if (armored) argv.insert(argv.begin() + 1, "-a");
      auto r = vt::Run(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string enc = Read(dir.File("enc"));
      auto dec = DecryptBytes(enc, {identity});
      ASSERT_TRUE(dec) << n << ": " << dec.error().Message();
      EXPECT_EQ(*dec, Body(n)) << n << (armored ? " armored" : " binary");
    }
  }
  // The engine-wide key opens an armored file too, the way -age-secret-key does.
  dir.Write("plain", "mixed-port: 7890\n");
  ASSERT_EQ(vt::Run({"age", "-a", "-r", (*ours)[0], "-o", dir.File("enc"), dir.File("plain")}).status, 0);
  EXPECT_FALSE(DecryptBytes(Read(dir.File("enc")), {}));
  SetGlobalSecretKeys({identity});
  auto dec = DecryptBytes(Read(dir.File("enc")), {});
  SetGlobalSecretKeys({});
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(*dec, "mixed-port: 7890\n");
}

TEST_F(AgePeer, OurFilesOpenThere) {
  auto kp = GenX25519KeyPair();
  ASSERT_TRUE(kp);
  dir.Write("key.txt", kp->Secret + "\n");
  auto y = vt::Run({"age-keygen", "-y", dir.File("key.txt")});
  ASSERT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(y.out, kp->Public + "\n");
  for (size_t n : kSizes) {
    auto enc = EncryptBytes(Body(n), {kp->Public});
    ASSERT_TRUE(enc);
    dir.Write("enc", *enc);
    auto r = vt::Run({"age", "-d", "-i", dir.File("key.txt"), "-o", dir.File("out"), dir.File("enc")});
    ASSERT_EQ(r.status, 0) << n << ": " << r.err;
    EXPECT_EQ(Read(dir.File("out")), Body(n)) << n;
  }
}

}  // namespace
}  // namespace veltrane::age
