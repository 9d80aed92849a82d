#include "core/common/base64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::base64 {
namespace {

TEST(Base64, VariantsAndLineBreaks) {
  struct Case {
    std::string in;
    Alphabet a;
    Padding p;
    bool ok;
    std::string out;
  };
  using A = Alphabet;
  using P = Padding;
  std::vector<Case> cases = {
      {"aGVsbG8", A::kStd, P::kUnpadded, true, "hello"},
      {"aGVsbG8=", A::kStd, P::kUnpadded, false, ""},
      {"aGVsbG8=", A::kStd, P::kPadded, true, "hello"},
      {"aGVsbG8", A::kStd, P::kPadded, false, ""},
      {"aGVs\r\nbG8=", A::kStd, P::kPadded, true, "hello"},
      {"aGVsbA==", A::kStd, P::kPadded, true, "hell"},
      {"aGVsbA=\n=", A::kStd, P::kPadded, true, "hell"},
      {"aGVsbA=", A::kStd, P::kPadded, false, ""},
      {"aGVsbA==x", A::kStd, P::kPadded, false, ""},
      {"a", A::kStd, P::kUnpadded, false, ""},
      {"", A::kStd, P::kPadded, true, ""},
      {"-_8", A::kURL, P::kUnpadded, true, "\xfb\xff"},
      {"-_8", A::kStd, P::kUnpadded, false, ""},
      {"+/8=", A::kStd, P::kPadded, true, "\xfb\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Decode(c.in, c.a, c.p);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data at input byte ")) << r.error().Message();
    }
  }
}

// RFC 4648's vectors in every variant, each group residue and both
// alphabets' last two characters; EncodeAppend keeps what out held.
TEST(Base64, EncodeVariants) {
  struct Case {
    std::string in, std, url;  // padded standard, unpadded URL-safe
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(c.in), c.std);
    EXPECT_EQ(Encode(c.in, Alphabet::kURL, Padding::kUnpadded), c.url);
    std::string out = "head:";
    EncodeAppend(out, c.in);
    EXPECT_EQ(out, "head:" + c.std);
  }
}

TEST(Base64, ErrorOffsets) {
  struct Case {
    std::string in;
    Padding p;
    std::string err;
  };
  std::vector<Case> cases = {
      {"aGk", Padding::kPadded, "illegal base64 data at input byte 0"},
      {"aG=", Padding::kPadded, "illegal base64 data at input byte 3"},
      {"aG=x", Padding::kPadded, "illegal base64 data at input byte 2"},
      {"a===", Padding::kPadded, "illegal base64 data at input byte 1"},
      {"aGk=x", Padding::kPadded, "illegal base64 data at input byte 4"},
      {"aG!k", Padding::kPadded, "illegal base64 data at input byte 2"},
      {"aGVsb", Padding::kUnpadded, "illegal base64 data at input byte 4"},
      {"aGk=", Padding::kUnpadded, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Decode(c.in, Alphabet::kStd, c.p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Base64, LenientForms) {
  using A = Alphabet;
  using P = Padding;
  // Complete groups before the fault are kept.
  EXPECT_EQ(DecodeKeepPrefix("aGVsbG8h!!!!", A::kStd, P::kPadded), "hello!");
  EXPECT_EQ(DecodeKeepPrefix("aGVsbG8", A::kStd, P::kPadded), "hel");
  EXPECT_EQ(DecodeOrEmpty("aGVsbG8h!!!!", A::kStd, P::kPadded), "");
  for (std::string s : {"", "a", "ab", "abc", "\xff\x00\x10 binary"}) {
    for (auto a : {A::kStd, A::kURL}) {
      for (auto p : {P::kPadded, P::kUnpadded}) {
        auto back = Decode(Encode(s, a, p), a, p);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, s);
      }
    }
  }
}

// Inputs past the decoder's output block and its whole-group fast path:
// line breaks at any place, faults far in, kept prefixes.
TEST(Base64, LongInputs) {
  std::string bytes(10000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 197 + i / 5) & 0xff);
  const std::string text = Encode(bytes);
  for (size_t every : {size_t{64}, size_t{63}, size_t{7}, size_t{1}}) {
    SCOPED_TRACE(every);
    std::string broken;
    for (size_t i = 0; i < text.size(); i += every) broken.append(text, i, every).append(every % 2 ? "\n" : "\r\n");
    auto r = Decode(broken);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, bytes);
  }
  std::string bad = text;
  bad[9001] = '!';
  auto d = DecodeWithPrefix(bad, Alphabet::kStd, Padding::kPadded);
  EXPECT_EQ(d.err.Message(), "illegal base64 data at input byte 9001");
  EXPECT_EQ(d.bytes, bytes.substr(0, 9000 / 4 * 3));
  std::string early = text;
  early[9000] = '=';
  EXPECT_EQ(DecodeWithPrefix(early, Alphabet::kStd, Padding::kPadded).err.Message(),
            "illegal base64 data at input byte 9000");
  EXPECT_EQ(Decode(Encode(bytes, Alphabet::kURL, Padding::kUnpadded), Alphabet::kURL, Padding::kUnpadded).value(), bytes);
}

}  // namespace
}  // namespace veltrane::base64
