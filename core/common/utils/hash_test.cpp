#include "core/common/utils/hash.h"
#include "core/common/utils/uuid.h"
#include "core/common/utils/utils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::utils {
namespace {

TEST(HashType, DigestAndForms) {
  struct Case {
    std::string data;
    std::string md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    HashType h = MakeHash(c.data);
    EXPECT_EQ(h.String(), c.md5);
    EXPECT_EQ(h.MarshalText(), c.md5);
    EXPECT_TRUE(h.IsValid());
    EXPECT_EQ(h.Len(), 16u);
    auto bin = h.MarshalBinary();
    HashType back;
    ASSERT_FALSE(back.UnmarshalBinary(bin));
    EXPECT_TRUE(back.Equal(h));
    EXPECT_EQ(back.Bytes(), h.Bytes());
  }
  HashType none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.String(), std::string(32, '0'));
  EXPECT_FALSE(none.Equal(MakeHash("")));
}

TEST(HashType, UnmarshalText) {
  HashType h;
  ASSERT_FALSE(h.UnmarshalText("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(h, MakeHash("abc"));

  const HashType before = h;
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {"", "invalid hash length"},
      {std::string(33, 'a'), "encoding/hex: odd length hex string"},
      {std::string(32, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g" + std::string(30, '0'), "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(30, '0') + "\x01" "0", "encoding/hex: invalid byte: U+0001"},
      {std::string(30, '0') + "\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    auto err = h.UnmarshalText(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.err) << c.in;
    EXPECT_EQ(h, before) << "a failed read changed the value: " << c.in;
  }
}

TEST(HashType, UnmarshalBinaryLength) {
  HashType h = MakeHash("x");
  for (size_t n : {0, 15, 17}) {
    std::vector<uint8_t> b(n, 1);
    auto err = h.UnmarshalBinary(b);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid hash length");
    EXPECT_EQ(h, MakeHash("x"));
  }
}

TEST(UUID, MapReadsEveryTextForm) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& in : {
           canon,
           std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
           std::string("6ba7b8109dad11d180b400c04fd430c8"),
           "{" + canon + "}",
           std::string("{6ba7b8109dad11d180b400c04fd430c8}"),
           "urn:uuid:" + canon,
           std::string("urn:uuid:6ba7b8109dad11d180b400c04fd430c8"),
       }) {
    auto u = ParseUUID(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->String(), canon) << in;
    EXPECT_EQ(UUIDMap(in), *u) << in;
  }
  // Near misses are names, not UUIDs.
  for (const std::string& in : {
           std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c"),
           std::string("6ba7b810-9dad-11d180b4-00c04fd430c8-"),
           std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"),
           std::string("6ba7b810-9dad-11d1-80b4-00c04fd430cg"),
           std::string("{6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
           std::string("urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"),
           std::string("URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
           std::string("+ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       }) {
    EXPECT_FALSE(ParseUUID(in)) << in;
    EXPECT_EQ(UUIDMap(in), NewUUIDV5(kNilUUID, in)) << in;
  }
}

TEST(UUID, NameBasedIsStable) {
  // Reference values from an independent RFC 4122 implementation.
  EXPECT_EQ(UUIDMap("alice").String(), "ec61d669-fc85-586b-a097-822a49b51e7e");
  EXPECT_EQ(UUIDMap("").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  EXPECT_EQ(UUIDMap("b831381d-6324-4d53-ad4f-8cda48b3081").String(), "dfe079a6-6f52-5677-80ba-9b8068dbd53b");
  auto dns = *ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(UUID, RandomHasVersionAndVariant) {
  // Enough for a few refills of a thread's random pool, on two threads.
  constexpr int kEach = 600;
  auto draw = [] {
    std::vector<UUID> out;
    for (int i = 0; i < kEach; ++i) out.push_back(NewUUIDV4());
    return out;
  };
  std::vector<UUID> other;
  std::thread t([&] { other = draw(); });
  std::vector<UUID> mine = draw();
  t.join();
  std::set<std::string> seen;
  for (const auto* list : {&mine, &other}) {
    for (const UUID& u : *list) {
      EXPECT_EQ(u.bytes[6] >> 4, 4);
      EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
      seen.insert(u.String());
    }
  }
  EXPECT_EQ(seen.size(), size_t{2 * kEach});
}

}  // namespace
}  // namespace veltrane::utils
