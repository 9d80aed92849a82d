#include "core/common/msgpack/msgpack.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace mp = veltrane::msgpack;

namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ToHex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Encodings as the MessagePack format defines them.
TEST(MsgpackWriter, ShortestForms) {
  struct Case {
    std::function<void(mp::Writer&)> write;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {[](mp::Writer& w) { w.Nil(); }, "c0"},
      {[](mp::Writer& w) { w.Uint(127); }, "7f"},
      {[](mp::Writer& w) { w.Uint(128); }, "cc80"},
      {[](mp::Writer& w) { w.Uint(65536); }, "ce00010000"},
      {[](mp::Writer& w) { w.Uint(1ull << 32); }, "cf0000000100000000"},
      {[](mp::Writer& w) { w.Int(-32); }, "e0"},
      {[](mp::Writer& w) { w.Int(-33); }, "d0df"},
      {[](mp::Writer& w) { w.Int(-129); }, "d1ff7f"},
      {[](mp::Writer& w) { w.Str("ETag"); }, "a445546167"},
      {[](mp::Writer& w) { w.Str(std::string(32, 'a')); }, "d920" + Repeat("61", 32)},
      {[](mp::Writer& w) { w.Bin(std::vector<uint8_t>{1, 2}); }, "c4020102"},
      {[](mp::Writer& w) { w.Bin(std::vector<uint8_t>(256, 0)); }, "c50100" + Repeat("0", 512)},
      {[](mp::Writer& w) {
         w.MapHeader(1);
         w.Nil();
         w.Nil();
       },
       "81c0c0"},
      {[](mp::Writer& w) {
         w.MapHeader(16);
         for (int i = 0; i < 32; ++i) w.Nil();
       },
       "de0010" + Repeat("c0", 32)},
      {[](mp::Writer& w) {
         w.ArrayHeader(15);
         for (int i = 0; i < 15; ++i) w.Uint(1);
       },
       "9f" + Repeat("01", 15)},
      // Timestamps: 32-bit seconds, 64-bit with nanoseconds, 96-bit for
      // seconds outside 34 bits (negative included).
      {[](mp::Writer& w) { w.Time({1, 0}); }, "d6ff00000001"},
      {[](mp::Writer& w) { w.Time({1ll << 32, 0}); }, "d7ff0000000100000000"},
      {[](mp::Writer& w) { w.Time({1, 1}); }, "d7ff0000000400000001"},
      {[](mp::Writer& w) { w.Time({-1, 0}); }, "c70cff00000000ffffffffffffffff"},
      {[](mp::Writer& w) { w.Time({1ll << 34, 5}); }, "c70cff000000050000000400000000"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    mp::Writer w;
    cases[i].write(w);
    EXPECT_EQ(ToHex(w.Bytes()), cases[i].hex) << "case " << i;
    auto v = mp::Decode(w.Bytes());
    ASSERT_TRUE(v.ok()) << "case " << i << ": " << v.error().Message();
    mp::Writer again;
    mp::Encode(again, *v);
    EXPECT_EQ(ToHex(again.Bytes()), cases[i].hex) << "case " << i;
  }
}

TEST(MsgpackRecord, MapByKeyNameAndTimestamp) {
  const auto t = mp::Timestamp{1700000000, 123456789};
  mp::Writer w;
  w.MapHeader(3);
  w.Str("Hash");
  w.Bin(std::vector<uint8_t>(16, 0xab));
  w.Str("ETag");
  w.Str("\"abc\"");
  w.Str("Time");
  w.Time(t);
  auto v = mp::Decode(w.Bytes());
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->Find("ETag"), nullptr);
  EXPECT_EQ(v->Find("ETag")->bytes, "\"abc\"");
  EXPECT_EQ(v->Find("Hash")->kind, mp::Value::Kind::Bin);
  EXPECT_EQ(v->Find("Hash")->bytes.size(), 16u);
  EXPECT_EQ(v->Find("Time")->AsTimestamp(), t);
  EXPECT_EQ(v->Find("Missing"), nullptr);
  EXPECT_EQ(mp::Timestamp::FromTimePoint(t.ToTimePoint()), t);
}

TEST(MsgpackDecode, SignedFormsAndFloats) {
  auto v = mp::Decode(Hex("d005"));  // int 8 holding 5
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind, mp::Value::Kind::Uint);
  EXPECT_EQ(v->u, 5u);
  v = mp::Decode(Hex("d3ffffffffffffffff"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->i, -1);
  v = mp::Decode(Hex("ca3fc00000"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->f, 1.5);
  v = mp::Decode(Hex("cb3ff8000000000000"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->f, 1.5);
}

TEST(MsgpackDecode, RefusesBrokenInput) {
  struct Case {
    const char* hex;
    const veltrane::Error* want;
  };
  const Case cases[] = {
      {"", &mp::ErrTruncated},
      {"a5616263", &mp::ErrTruncated},              // str of 5 with 3 bytes
      {"c40a00", &mp::ErrTruncated},                // bin of 10 with 1 byte
      {"c5ff", &mp::ErrTruncated},                  // bin 16 without its length
      {"82a161c0", &mp::ErrTruncated},              // map of 2 with one entry
      {"dfffffffff", &mp::ErrTruncated},            // huge map count, nothing behind
      {"ddffffffff00", &mp::ErrTruncated},          // huge array count
      {"d6ff0000", &mp::ErrTruncated},              // fixext 4 with 2 bytes
      {"c70cff00", &mp::ErrTruncated},              // ext 8 of 12 bytes with 1
      {"c1", &mp::ErrInvalidCode},
      {"c0c0", &mp::ErrTrailing},
  };
  for (const auto& c : cases) {
    auto v = mp::Decode(Hex(c.hex));
    ASSERT_FALSE(v.ok()) << c.hex;
    EXPECT_TRUE(v.error().Is(*c.want)) << c.hex << ": " << v.error().Message();
  }
  // Nesting beyond the limit.
  std::vector<uint8_t> deep(100, 0x91);
  deep.push_back(0xc0);
  auto v = mp::Decode(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(mp::ErrTooDeep));
}

TEST(MsgpackDecode, EveryPrefixOfARecordIsRefused) {
  mp::Writer w;
  w.MapHeader(2);
  w.Str("Data");
  w.Bin(std::vector<uint8_t>{'{', '}'});
  w.Str("Time");
  w.Time({1700000000, 5});
  const auto& b = w.Bytes();
  for (size_t n = 0; n < b.size(); ++n) {
    EXPECT_FALSE(mp::Decode({b.data(), n}).ok()) << n;
  }
  EXPECT_TRUE(mp::Decode(b).ok());
}

TEST(MsgpackTimestamp, InvalidExtensionsAreNotTimes) {
  mp::Value v;
  v.kind = mp::Value::Kind::Ext;
  v.extType = -1;
  v.bytes = std::string(5, '\0');
  EXPECT_FALSE(v.AsTimestamp().has_value());
  v.bytes = std::string("\xff\xff\xff\xff\0\0\0\0\0\0\0\0", 12);  // nanoseconds above 1e9
  EXPECT_FALSE(v.AsTimestamp().has_value());
  v.extType = 1;
  v.bytes = std::string(4, '\0');
  EXPECT_FALSE(v.AsTimestamp().has_value());
}

}  // namespace
