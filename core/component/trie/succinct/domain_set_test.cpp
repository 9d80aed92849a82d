#include "core/component/trie/succinct/domain_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::trie::succinct {
namespace {

DomainSetPtr Build(std::initializer_list<const char*> patterns) {
  DomainSetBuilder b;
  for (const char* p : patterns) EXPECT_FALSE(b.Insert(p)) << p;
  return b.Build();
}

std::vector<std::string> All(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const std::string& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

TEST(DomainSet, WorkedExampleArraysAndBinaryForm) {
  for (auto set : {Build({"a.com", "b.com"}), Build({"b.com", "a.com", "a.com"})}) {
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Labels(), "moc.ab");
    EXPECT_EQ(set->LabelBitmap(), std::vector<uint64_t>{7338});
    EXPECT_EQ(set->Leaves(), std::vector<uint64_t>{96});
    std::vector<uint8_t> bin;
    set->WriteBin(bin);
    const std::vector<uint8_t> want{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x60, 0, 0, 0, 0,
                                    0,    0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x1C, 0xAA, 0, 0, 0, 0, 0, 0, 0,
                                    0x06, 'm', 'o', 'c', '.', 'a', 'b'};
    EXPECT_EQ(bin, want);
    std::span<const uint8_t> in(bin);
    auto back = ReadDomainSetBin(in);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE((*back)->Has("a.com"));
    EXPECT_TRUE((*back)->Has("B.com"));
    EXPECT_FALSE((*back)->Has("c.com"));
    EXPECT_EQ(All(**back), (std::vector<std::string>{"a.com", "b.com"}));
  }
}

TEST(DomainSet, PatternForms) {
  struct Case {
    std::vector<const char*> patterns;
    std::vector<std::pair<const char*, bool>> names;
  } cases[] = {
      {{"+.example.com"},
       {{"example.com", true}, {"a.example.com", true}, {"a.b.example.com", true}, {"badexample.com", false},
        {"com", false}, {".example.com", false}}},
      {{".example.com"}, {{"example.com", false}, {"a.example.com", true}, {"x.y.example.com", true}}},
      {{"*.example.com"}, {{"a.example.com", true}, {"example.com", false}, {"a.b.example.com", false}}},
      {{"*.*.example.com"}, {{"a.b.example.com", true}, {"a.example.com", false}}},
      {{"a.*.example.com"}, {{"a.x.example.com", true}, {"b.x.example.com", false}}},
      {{"example.com"}, {{"EXAMPLE.COM", true}, {"example.com.", false}, {"www.example.com", false}, {"", false}}},
      // An exact edge is tried before the "*", and the latest "*" first.
      {{"a.example.com", "*.b.example.com"}, {{"x.b.example.com", true}, {"a.example.com", true}, {"b.example.com", false}}},
      {{"*.com", "*.a.*.com"}, {{"x.com", true}, {"y.a.x.com", true}, {"y.b.x.com", false}}},
      {{"ÄBC.example", "straße.de"}, {{"äbc.example", true}, {"ÄBC.EXAMPLE", true}, {"STRAßE.DE", true}, {"abc.example", false}}},
  };
  for (const auto& c : cases) {
    DomainSetBuilder b;
    for (const char* p : c.patterns) ASSERT_FALSE(b.Insert(p)) << p;
    auto set = b.Build();
    ASSERT_TRUE(set);
    for (const auto& [name, want] : c.names) EXPECT_EQ(set->Has(name), want) << c.patterns[0] << " / " << name;
  }
}

TEST(DomainSet, ManyWildcardsOnOneName) {
  // More "*" edges than the inline cursor stack holds.
  auto set = Build({"*.*.*.*.a.com", "x.y.z.w.b.com"});
  EXPECT_TRUE(set->Has("p.q.r.s.a.com"));
  EXPECT_FALSE(set->Has("p.q.r.a.com"));
  EXPECT_TRUE(set->Has("x.y.z.w.b.com"));
}

TEST(DomainSet, BuilderRefusesWhatTheTrieRefuses) {
  DomainSetBuilder b;
  EXPECT_EQ(b.Insert("a..com").Message(), "invalid domain \"a..com\": label 2 is empty");
  EXPECT_TRUE(b.Insert("example.com."));
  EXPECT_TRUE(b.Insert("a.+.com"));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Build(), nullptr);
}

TEST(DomainSet, ForeachInKeyOrder) {
  EXPECT_EQ(All(*Build({"+.example.com"})), (std::vector<std::string>{"example.com", ".example.com"}));
  EXPECT_EQ(All(*Build({"b.org", "*.example.com", "a.org"})),
            (std::vector<std::string>{"a.org", "b.org", "*.example.com"}));
  int n = 0;
  Build({"a.com", "b.com", "c.com"})->Foreach([&](const std::string&) { return ++n < 2; });
  EXPECT_EQ(n, 2);
}

TEST(DomainSet, LargeSetRoundTrips) {
  DomainSetBuilder b;
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(b.Insert("+.host" + std::to_string(i * 7) + ".example.net"));
  auto set = b.Build();
  std::vector<uint8_t> bin;
  set->WriteBin(bin);
  std::span<const uint8_t> in(bin);
  auto back = ReadDomainSetBin(in);
  ASSERT_TRUE(back) << back.error().Message();
  for (int i = 0; i < 5000 * 7; i += 3) {
    std::string name = "x.host" + std::to_string(i) + ".example.net";
    EXPECT_EQ((*back)->Has(name), i % 7 == 0) << name;
  }
  EXPECT_EQ(All(**back).size(), 10000u);
}

TEST(DomainSet, ReaderRefusesBadBodies) {
  std::vector<uint8_t> good;
  Build({"a.com", "b.com"})->WriteBin(good);
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bin;
    const char* want;
  } cases[] = {
      {"version", with(0, {2}), "version is invalid"},
      {"zero leaves", with(1, {0, 0, 0, 0, 0, 0, 0, 0}), "length is invalid"},
      {"huge leaves", with(1, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "length is invalid"},
      {"negative bitmap", with(17, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "length is invalid"},
      {"zero labels", with(33, {0, 0, 0, 0, 0, 0, 0, 0}), "length is invalid"},
      {"labels past the end", with(33, {0, 0, 0, 0, 0, 0, 0, 9}), "length is invalid"},
      {"fewer labels than edges", with(33, {0, 0, 0, 0, 0, 0, 0, 5}), "invalid domain set structure"},
      // Node 0 with no edge and node 1 pointing at itself.
      {"edge to an earlier node", with(25, {0, 0, 0, 0, 0, 0, 0x1C, 0xA9}), "invalid domain set structure"},
      {"bits beyond the last node", with(25, {0, 0, 0, 0, 0, 0, 0x3C, 0xAA}), "invalid domain set structure"},
      {"truncated labels", std::vector<uint8_t>(good.begin(), good.end() - 3), "length is invalid"},
      {"truncated count", std::vector<uint8_t>(good.begin(), good.begin() + 5), "unexpected EOF"},
      {"empty", {}, "EOF"},
  };
  for (const auto& c : cases) {
    std::span<const uint8_t> in(c.bin);
    auto s = ReadDomainSetBin(in);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::trie::succinct
