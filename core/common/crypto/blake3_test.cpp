#include "core/common/crypto/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace veltrane::crypto {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The input of the published test vectors: byte i is i % 251.
std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

constexpr const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

TEST(Blake3, PublishedVectorsOfTheEmptyInput) {
  uint8_t out[32];
  Blake3Hash({}, out);
  EXPECT_EQ(Hex(out), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  auto h = Blake3::DeriveKey(std::string_view(kContext));
  h.Final(out);
  EXPECT_EQ(Hex(out), "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
}

// b3sum, an independent implementation, agrees on lengths around block,
// chunk and tree boundaries, in all three modes and with extended output.
TEST(Blake3, AgreesWithB3sum) {
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  char dir[] = "/tmp/blake3-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string key = "whats the Elephant? whats the El";
  std::ofstream(base + "/key", std::ios::binary) << key;
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 8192, 8193, 16384,
                   31744, 102400}) {
    SCOPED_TRACE(n);
    auto in = Input(n);
    const std::string file = base + "/in";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(in.data()), n);
    std::vector<uint8_t> out(131);

    Blake3Hash(in, out);
    EXPECT_EQ(Hex(out), run("b3sum --no-names -l 131 " + file));

    auto keyed = Blake3::Keyed(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(key.data()), 32));
    keyed.Update(in);
    keyed.Final(out);
    EXPECT_EQ(Hex(out), run("b3sum --no-names -l 131 --keyed " + file + " < " + base + "/key"));

    auto derived = Blake3::DeriveKey(std::string_view(kContext));
    derived.Update(in);
    derived.Final(out);
    EXPECT_EQ(Hex(out), run("b3sum --no-names -l 131 --derive-key '" + std::string(kContext) + "' " + file));

    // Fed in uneven pieces, the hash is the same.
    Blake3 pieces;
    for (size_t off = 0, step = 1; off < n; off += step, step = step * 3 % 1031 + 1) {
      pieces.Update(std::span(in).subspan(off, std::min(step, n - off)));
    }
    std::vector<uint8_t> again(131);
    pieces.Final(again);
    Blake3Hash(in, out);
    EXPECT_EQ(again, out);
  }
  std::system(("rm -rf " + base).c_str());
}

// A context is bytes: one with a NUL inside is not its prefix.
TEST(Blake3, DeriveKeyContextIsBytes) {
  const uint8_t with_nul[] = {'a', 0, 'b'};
  uint8_t a[32], b[32];
  Blake3DeriveKey(with_nul, {}, a);
  Blake3DeriveKey(std::span<const uint8_t>(with_nul, 1), {}, b);
  EXPECT_NE(Hex(a), Hex(b));
  auto h = Blake3::DeriveKey(std::string_view("a"));
  h.Final(a);
  EXPECT_EQ(Hex(a), Hex(b));
}

}  // namespace
}  // namespace veltrane::crypto
