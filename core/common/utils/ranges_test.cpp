#include "core/common/utils/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::utils {
namespace {

using R16 = Range<uint16_t>;

TEST(Ranges, ReadsTextForms) {
  struct Case {
    std::string in;
    std::vector<R16> want;
    std::string text;
  } cases[] = {
      {"", {}, "*"},
      {"   ", {}, "*"},
      {"*", {}, "*"},
      {" * ", {}, "*"},
      {"80,443/8000-9000", {{80, 80}, {443, 443}, {8000, 9000}}, "80/443/8000-9000"},
      {"[1000-2000]", {{1000, 2000}}, "1000-2000"},
      {"443-80", {{80, 443}}, "80-443"},
      {"80//443", {{80, 80}, {443, 443}}, "80/443"},
      {"80, ,443", {{80, 80}, {0, 0}, {443, 443}}, "80/0/443"},  // a blank piece adds 0-0
      {" 0-65535 ", {{0, 65535}}, "0-65535"},
      {"[ 53 ] - [ 54 ]", {{53, 54}}, "53-54"},
      {"443,80,443", {{443, 443}, {80, 80}, {443, 443}}, "443/80/443"},  // neither sorted nor merged
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->Items(), c.want) << c.in;
    EXPECT_EQ(r->String(), c.text) << c.in;
  }
}

TEST(Ranges, RefusesBadItems) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"abc", "invalid range: abc"},
      {"-5", "invalid range: -5"},
      {"5-", "invalid range: 5-"},
      {"80, +443 ", "invalid range: +443"},
      {"0x50", "invalid range: 0x50"},
      {"1_000", "invalid range: 1_000"},
      {"8 0", "invalid range: 8 0"},
      // A value that does not fit is refused rather than cut to 4464.
      {"70000", "invalid range: 70000"},
      {"80/65536", "invalid range: 65536"},
      {"1-70000", "invalid range: 1-70000"},
      {"99999999999999999999", "invalid range: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

TEST(Ranges, WidthDecidesWhatFits) {
  EXPECT_FALSE(NewUnsignedRanges<uint8_t>("300"));
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("0-255")->String(), "0-255");
  EXPECT_FALSE(NewUnsignedRanges<uint32_t>("4294967296"));
  EXPECT_EQ(NewUnsignedRanges<uint32_t>("4294967295")->String(), "4294967295");
  auto r64 = NewUnsignedRange<uint64_t>("18446744073709551615");
  ASSERT_TRUE(r64);
  EXPECT_EQ(r64->end, UINT64_MAX);
  EXPECT_FALSE(NewUnsignedRange<uint64_t>("18446744073709551616"));
}

std::string Pieces(size_t n, const std::string& piece) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "/" : "") + piece;
  return s;
}

TEST(Ranges, PieceLimitCountsEmptyPieces) {
  // 28 pieces pass; the 29th fails whether the pieces carry values or not.
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>(Pieces(28, "1")));
  auto full = NewUnsignedRanges<uint16_t>(Pieces(28, ""));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->empty());  // 27 separators, nothing in between
  for (const auto& text : {Pieces(29, "1"), Pieces(29, ""), std::string(28, ',')}) {
    auto r = NewUnsignedRanges<uint16_t>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
    EXPECT_TRUE(r.error().Is(ErrIntRanges));
  }
  // The list form has no limit.
  std::vector<std::string> many(100, "7");
  auto l = NewUnsignedRangesFromList<uint16_t>(many);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 100u);
}

TEST(Ranges, FromList) {
  std::vector<std::string> items = {"", "22", " ", "[100-200]", "9-1"};
  auto r = NewUnsignedRangesFromList<uint16_t>(items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Items(), (std::vector<R16>{{22, 22}, {0, 0}, {100, 200}, {1, 9}}));
  std::vector<std::string> bad = {"1", "x-2", "y"};
  auto e = NewUnsignedRangesFromList<uint16_t>(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "invalid range: x-2");  // the first failure
}

TEST(Ranges, CheckAndContains) {
  auto r = *NewUnsignedRanges<uint16_t>("200-299/404");
  struct Case {
    uint16_t v;
    bool in;
  } cases[] = {{199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {404, true}, {405, false}};
  for (const auto& c : cases) EXPECT_EQ(r.Check(c.v), c.in) << c.v;
  IntRanges<uint16_t> all;
  for (uint16_t v : {0, 1, 65535}) EXPECT_TRUE(all.Check(v));
  EXPECT_EQ(NewRange<uint8_t>(9, 3), (Range<uint8_t>{3, 9}));
}

TEST(Ranges, VisitStopsAtTheEndAndOnFalse) {
  std::vector<uint16_t> seen;
  auto top = *NewUnsignedRanges<uint16_t>("65530-65535");
  top.Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));

  seen.clear();
  auto r = *NewUnsignedRanges<uint16_t>("5-7/1-2");
  r.Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 1;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 6, 7, 1}));

  IntRanges<uint8_t> empty;
  int calls = 0;
  empty.Range([&](uint8_t) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  // A range up to T's maximum, in the narrowest width.
  int n = 0;
  NewUnsignedRanges<uint8_t>("250-255")->Range([&](uint8_t) { return ++n, true; });
  EXPECT_EQ(n, 6);
}

TEST(Ranges, SingleRange) {
  auto r = NewUnsignedRange<uint64_t>("  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Range<uint64_t>{0, 0}));
  EXPECT_EQ(NewUnsignedRange<uint64_t>("10-5")->String(), "5-10");
  auto bad = NewUnsignedRange<uint64_t>(" 1,2 ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid range: 1,2");
}

}  // namespace
}  // namespace veltrane::utils
