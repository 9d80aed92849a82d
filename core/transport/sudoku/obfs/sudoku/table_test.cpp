#include "core/transport/sudoku/obfs/sudoku/table.h"

#include "core/common/crypto/hash.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

namespace veltrane::sudoku::obfs {
namespace {

using testvec::B;
using testvec::Vec;

std::vector<uint8_t> BE(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> Digest(const Table& t) {
  std::vector<uint8_t> all;
  for (const auto& groups : t.EncodeTable) {
    for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  }
  all.insert(all.end(), t.PaddingPool.begin(), t.PaddingPool.end());
  return crypto::Digest(crypto::Hash::kSHA256, all);
}

const std::string kKey = "sudoku fixture key";

TEST(SudokuGrids, MatchTheFixture) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(std::vector<uint8_t>(grids.front().begin(), grids.front().end()), Vec("grids.first"));
  EXPECT_EQ(std::vector<uint8_t>(grids.back().begin(), grids.back().end()), Vec("grids.last"));
  const auto& ids = IdentifyingClueSets();
  int n128 = 0, n12 = 0;
  std::vector<uint8_t> all;
  for (const auto& x : ids) {
    n128 += x.size() == 128;
    n12 += x.size() == 12;
    for (uint16_t i : x) {
      auto b = BE(i, 2);
      all.insert(all.end(), b.begin(), b.end());
    }
  }
  EXPECT_EQ(n128, 192);
  EXPECT_EQ(n12, 96);
  EXPECT_EQ(crypto::Digest(crypto::Hash::kSHA256, all), Vec("ids.digest"));
  EXPECT_EQ(AllClueSets().size(), 1820u);
}

TEST(SudokuShuffle, MatchesTheFixture) {
  EXPECT_EQ(BE(ShuffleCookedWords()[0], 8), Vec("cooked.first"));
  EXPECT_EQ(BE(ShuffleCookedWords()[606], 8), Vec("cooked.last"));
  int64_t seed = ShuffleSeed(kKey);
  EXPECT_EQ(BE(static_cast<uint64_t>(seed), 8), Vec("shuffle.seed"));
  ShuffleRand r(seed);
  std::vector<uint8_t> four;
  for (int i = 0; i < 4; ++i) {
    auto b = BE(r.Uint64(), 8);
    four.insert(four.end(), b.begin(), b.end());
  }
  EXPECT_EQ(four, Vec("shuffle.u64x4"));
  ShuffleRand zero(0);
  EXPECT_EQ(BE(zero.Uint64(), 8), Vec("shuffle.zero.u64"));
  const auto& grids = GenerateAllGrids();
  std::vector<uint8_t> perm;
  for (const Grid& g : ShuffledGrids(kKey)) {
    auto b = BE(static_cast<uint64_t>(std::find(grids.begin(), grids.end(), g) - grids.begin()), 2);
    perm.insert(perm.end(), b.begin(), b.end());
  }
  EXPECT_EQ(perm, Vec("shuffle.perm"));
}

TEST(SudokuRandTest, MatchesTheFixtureAndKeepsItsCachedHalf) {
  SudokuRand r(0x0123456789ABCDEFull);
  std::vector<uint8_t> five;
  for (int i = 0; i < 5; ++i) {
    auto b = BE(r.Uint32(), 4);
    five.insert(five.end(), b.begin(), b.end());
  }
  EXPECT_EQ(five, Vec("xrand.u32x5"));
  SudokuRand z(0);
  EXPECT_EQ(BE(z.Uint32(), 4), Vec("xrand.zero.u32"));

  SudokuRand a(7), b(7);
  (void)a.Uint32();
  (void)b.Uint32();
  EXPECT_EQ(a.Intn(1), 0u);
  EXPECT_EQ(a.Intn(0), 0u);
  EXPECT_EQ(a.Uint32(), b.Uint32());  // the cached half was not drawn
}

// Draws made ahead are the draws Uint32 makes one by one, and the generator
// goes on where the taken ones end: cached half or not at the start, takes
// of 0, 1 and 2 per read, blocks refilled in between, one object or many.
// Both lane codes: the portable one and AVX2 where the CPU has it.
TEST(SudokuRandTest, DrawsAheadAreTheDrawsOneByOne) {
  struct Case {
    bool startCached;
    int reads, objects;
  } cases[] = {{false, 0, 1}, {true, 0, 1}, {false, 1, 1}, {true, 1, 1},
               {false, 700, 1}, {true, 700, 1}, {false, 3000, 7}, {true, 3000, 7}};
  const bool avx2 = SudokuLanesUseAVX2();
  for (bool portable : {true, false}) {
    if (!portable && !avx2) continue;
    SetSudokuLanesPortable(portable);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (portable ? "portable " : "AVX2 ") << c.startCached << "/" << c.reads << "/"
                                        << c.objects);
      SudokuRand ahead(42), oneByOne(42), pattern(5);
      if (c.startCached) {
        EXPECT_EQ(ahead.Uint32(), oneByOne.Uint32());
      }
      int done = 0;
      for (int o = 0; o < c.objects; ++o) {
        SudokuRandAhead a(ahead);
        for (; done < c.reads * (o + 1) / c.objects; ++done) {
          a.Ensure(3);
          uint32_t take = pattern.Intn(3);
          for (uint32_t k = 0; k < take; ++k) ASSERT_EQ(a.at()[k], oneByOne.Uint32()) << done;
          a.Take(take);
        }
      }
      EXPECT_EQ(ahead.Uint32(), oneByOne.Uint32());
      EXPECT_EQ(ahead.Uint64(), oneByOne.Uint64());
      EXPECT_EQ(ahead.Uint32(), oneByOne.Uint32());
    }
  }
  SetSudokuLanesPortable(!avx2);
  // A block that starts on the cached half and hands out only that one:
  // the generator holds no cached half after it.
  SudokuRand ahead(8), oneByOne(8);
  EXPECT_EQ(ahead.Uint32(), oneByOne.Uint32());
  {
    SudokuRandAhead a(ahead);
    EXPECT_EQ(a.at()[0], oneByOne.Uint32());
    a.Take(1);
  }
  EXPECT_EQ(ahead.Uint32(), oneByOne.Uint32());
  EXPECT_EQ(ahead.Uint32(), oneByOne.Uint32());
}

TEST(SudokuTable, HintsAndCodesMatchTheFixture) {
  struct Case {
    std::string type, pattern;
  } cases[] = {{"prefer_entropy", ""},        {"prefer_ascii", ""},
               {"up_ascii_down_entropy", ""}, {"up_entropy_down_ascii", ""},
               {"prefer_entropy", "xpxvvpvv"}, {"up_ascii_down_entropy", "xpxvvpvv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.pattern);
    std::string name = c.type + "/" + (c.pattern.empty() ? "-" : c.pattern);
    auto t = NewTableWithCustom(kKey, c.type, c.pattern);
    ASSERT_TRUE(t) << t.error().Message();
    const Table& up = **t;
    const Table& down = *up.Opposite();
    EXPECT_EQ(BE(up.hint, 4), Vec("table." + name + ".hint"));
    EXPECT_EQ(down.hint, up.hint);
    EXPECT_EQ(Digest(up), Vec("table." + name + ".up"));
    EXPECT_EQ(Digest(down), Vec("table." + name + ".down"));
    // Every group decodes back to its byte whatever the order of its codes.
    for (const Table* tab : {&up, &down}) {
      for (int b = 0; b < 256; ++b) {
        ASSERT_GE(tab->EncodeTable[b].size(), 12u);
        for (const auto& g : tab->EncodeTable[b]) {
          uint8_t codes[] = {g[3], g[1], g[0], g[2]};
          ASSERT_EQ(tab->DecodeGroup(codes), b);
        }
      }
    }
  }
}

TEST(SudokuTable, TypeParsingTable) {
  struct Case {
    std::string in, up, down, err;
  } cases[] = {
      {"", "entropy", "entropy", ""},
      {"  ASCII ", "ascii", "ascii", ""},
      {"up_ascii_down_entropy", "ascii", "entropy", ""},
      {"up_prefer_ascii_down_prefer_entropy", "ascii", "entropy", ""},
      {"up__down_ascii", "entropy", "ascii", ""},
      {"up_ascii", "", "", "invalid ascii mode: up_ascii"},
      {" tls ", "", "", "invalid ascii mode:  tls "},
      {"up_ascii_down_x", "", "", "invalid ascii mode: up_ascii_down_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = ParseASCIIMode(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->up, c.up);
    EXPECT_EQ(m->down, c.down);
  }
  EXPECT_EQ(*NormalizeASCIIMode("ascii"), "prefer_ascii");
  EXPECT_EQ(*NormalizeASCIIMode(""), "prefer_entropy");
  EXPECT_EQ(*NormalizeASCIIMode("up_entropy_down_prefer_ascii"), "up_entropy_down_ascii");
}

TEST(SudokuTable, CustomPatternErrors) {
  struct Case {
    std::string pattern, err;
  } cases[] = {
      {"xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"xpxvvpva", "invalid char 'a' in custom table"},
      {"xxxvvpvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
      {"xpxvvpv\x01", "invalid char '\\x01' in custom table"},
  };
  for (const auto& c : cases) {
    auto t = NewTableWithCustom("k", "prefer_entropy", c.pattern);
    ASSERT_FALSE(t) << c.pattern;
    EXPECT_EQ(t.error().Message(), c.err);
  }
  // Upper case and inner spaces build the same codes; the fingerprint keeps
  // inner spaces, so the hints differ.
  auto a = NewTableWithCustom("k", "prefer_entropy", "xpxvvpvv");
  auto b = NewTableWithCustom("k", "prefer_entropy", "XPXVVPVV");
  auto c = NewTableWithCustom("k", "prefer_entropy", "xpxv vpvv");
  auto d = NewTableWithCustom("k", "prefer_entropy", "");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ((*a)->EncodeTable, (*b)->EncodeTable);
  EXPECT_EQ((*a)->EncodeTable, (*c)->EncodeTable);
  EXPECT_NE((*a)->hint, (*c)->hint);
  EXPECT_NE((*a)->hint, (*d)->hint);
  // An ascii uplink ignores the pattern; the downlink takes it.
  auto e = NewTableWithCustom("k", "up_ascii_down_entropy", "xpxvvpvv");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->layout->name, "ascii");
  EXPECT_EQ((*e)->Opposite()->layout->name, "custom(xpxvvpvv)");
}

TEST(SudokuLayout, ShapesOfTheLayouts) {
  auto custom = NewCustomLayout("xpxvvpvv");
  ASSERT_TRUE(custom);
  const ByteLayout& x = **custom;
  EXPECT_EQ(x.encodeGroup[0], 0xA0);
  EXPECT_EQ(x.encodeGroup[63], 0xFF);
  EXPECT_EQ(x.paddingPool.size(), 44u);
  EXPECT_EQ(x.padMarker, 0x2F);
  for (auto l : {ASCIILayout(), EntropyLayout(), *custom}) {
    SCOPED_TRACE(l->name);
    std::set<uint8_t> hints(l->encodeGroup.begin(), l->encodeGroup.end());
    EXPECT_EQ(hints.size(), 64u);
    for (uint8_t h : hints) {
      EXPECT_TRUE(l->hintTable[h]);
      EXPECT_EQ(l->encodeGroup[l->decodeGroup[h]], h);
    }
    for (uint8_t p : l->paddingPool) EXPECT_FALSE(l->hintTable[p]) << int(p);
    // The decoder takes eight bytes that pass the mask as eight hints.
    for (int b = 0; b < 256; ++b) {
      if ((b & l->hintMask) == l->hintValue) EXPECT_TRUE(l->hintTable[b]) << b;
    }
  }
  // The nibble form the SIMD decoder tests bytes with is the hint set, for
  // the built-in layouts and patterns with the x bits in either nibble.
  std::vector<std::shared_ptr<const ByteLayout>> layouts = {ASCIILayout(), EntropyLayout()};
  for (const char* pattern : {"xpxvvpvv", "xxppvvvv", "vvvvppxx", "pvvxvxpv"}) {
    auto l = NewCustomLayout(pattern);
    ASSERT_TRUE(l) << pattern;
    layouts.push_back(*l);
  }
  for (const auto& l : layouts) {
    SCOPED_TRACE(l->name);
    ASSERT_TRUE(l->hintNibbles);
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ((l->hintLo[b & 15] & l->hintHi[b >> 4]) != 0, l->hintTable[b]) << b;
    }
  }
  const auto& a = *ASCIILayout();
  for (uint8_t h : a.encodeGroup) EXPECT_TRUE(h == '\n' || (h >= 0x20 && h < 0x7F)) << int(h);
  EXPECT_EQ(a.padMarker, 0x3F);
  EXPECT_EQ(EntropyLayout()->paddingPool.size(), 16u);
}

// DecodeGroup against the groups EncodeTable holds, keyed here by the raw
// codes sorted: every clue set with every digit combination, random groups
// of any hint codes (repeats and the ascii layout's extra hint bytes
// included), in shuffled orders.
// The decode key is a sum of weights, so it must tell apart every
// multiset of four group values (a group and any stray four codes alike).
TEST(SudokuTable, GroupKeysNameTheMultiset) {
  const auto& w = GroupWeights();
  for (uint32_t x : w) EXPECT_LT(x, 0xFFFFFFu);
  std::vector<uint32_t> keys;
  for (uint32_t a = 0; a < 64; ++a) {
    for (uint32_t b = a; b < 64; ++b) {
      for (uint32_t c = b; c < 64; ++c) {
        for (uint32_t d = c; d < 64; ++d) keys.push_back(GroupKeyOfSum(w[a] + w[b] + w[c] + w[d]));
      }
    }
  }
  ASSERT_EQ(keys.size(), 766480u);  // 67 choose 4
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_GE(keys.front(), 1u);
  EXPECT_LE(keys.back(), 0xFFFFFEu);
}

TEST(SudokuTable, DecodeGroupIsTheInverseOfEncodeTable) {
  auto rawKey = [](std::array<uint8_t, 4> c) {
    std::sort(c.begin(), c.end());
    return uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3];
  };
  struct Case {
    std::string type, pattern;
  } cases[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xpxvvpvv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.pattern);
    auto t = NewTableWithCustom("k", c.type, c.pattern);
    ASSERT_TRUE(t);
    const Table& tab = **t;
    const ByteLayout& l = *tab.layout;
    std::unordered_map<uint32_t, int> known;
    for (int b = 0; b < 256; ++b) {
      for (const auto& g : tab.EncodeTable[b]) known.emplace(rawKey(g), b);
    }
    EXPECT_EQ(tab.Map.size(), known.size());
    auto want = [&](const std::array<uint8_t, 4>& g) {
      auto it = known.find(rawKey(g));
      return it == known.end() ? -1 : it->second;
    };
    SudokuRand r(99);
    int hits = 0;
    for (const auto& set : AllClueSets()) {
      for (int digits = 0; digits < 256; ++digits) {
        std::array<uint8_t, 4> g{};
        for (int k = 0; k < 4; ++k) g[k] = l.encodeHint[(digits >> (2 * k)) & 3][set[k]];
        std::swap(g[0], g[r.Intn(4)]);
        std::swap(g[1], g[3]);
        int w = want(g);
        ASSERT_EQ(tab.DecodeGroup(g.data()), w);
        hits += w >= 0;
      }
    }
    EXPECT_EQ(static_cast<size_t>(hits), known.size());
    std::vector<uint8_t> hints;
    for (int b = 0; b < 256; ++b) {
      if (l.hintTable[b]) hints.push_back(static_cast<uint8_t>(b));
    }
    for (int i = 0; i < 20000; ++i) {
      std::array<uint8_t, 4> g{};
      for (auto& x : g) x = hints[r.Intn(static_cast<uint32_t>(hints.size()))];
      if (i % 4 == 0) g[2] = g[0];
      ASSERT_EQ(tab.DecodeGroup(g.data()), want(g));
    }
    // A known group with one code repeated or swapped for another hint byte
    // of the same group value.
    const auto& g = tab.EncodeTable[7].front();
    std::array<uint8_t, 4> rep{g[0], g[1], g[2], g[2]};
    EXPECT_EQ(tab.DecodeGroup(rep.data()), -1);
    for (int b = 0; b < 256; ++b) {
      if (!l.hintTable[b] || b == g[0] || l.decodeGroup[b] != l.decodeGroup[g[0]]) continue;
      std::array<uint8_t, 4> alias{static_cast<uint8_t>(b), g[1], g[2], g[3]};
      EXPECT_EQ(tab.DecodeGroup(alias.data()), -1) << b;
    }
  }
}

}  // namespace
}  // namespace veltrane::sudoku::obfs
