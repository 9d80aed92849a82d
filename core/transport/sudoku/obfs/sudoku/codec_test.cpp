#include "core/transport/sudoku/obfs/sudoku/codec.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <gtest/gtest.h>

namespace veltrane::sudoku::obfs {
namespace {

using testvec::B;
using testvec::Vec;

const std::string kKey = "sudoku fixture key";
const std::string kData = std::string("hello, sudoku codec: 0123456789 \x00\xff\x7f\x0a", 36);
constexpr uint64_t kSeed = 0x0123456789ABCDEFull;

std::vector<uint8_t> EncodeWith(const Table& t, uint64_t seed, int mn, int mx, std::string_view data) {
  SudokuRand rng(seed);
  uint64_t th = PickPaddingThreshold(rng, mn, mx);
  std::vector<uint8_t> out;
  EncodeSudokuPayload(out, t, rng, th, B(data));
  return out;
}

std::string DecodeAll(const TablePtr& t, std::span<const uint8_t> raw) {
  SudokuDecoder d(t);
  PendingBuffer p;
  std::vector<uint8_t> out(raw.size());
  auto n = d.Decode(raw, out, p);
  if (!n) return "<" + n.error().Message() + ">";
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(*n));
}

std::string UnpackAll(const TablePtr& t, std::span<const uint8_t> raw) {
  PackedDecoder d(t);
  PendingBuffer p;
  std::vector<uint8_t> out(raw.size());
  size_t n = d.Decode(raw, out, p);
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
}

// Runs body with each code of the generator's blocks and of the decoder's
// padding drop: the portable ones, then AVX2 lanes and the AVX-512 drop
// where the CPU has them.
template <typename F>
void WithEachSimdCode(F body) {
  const bool avx2 = SudokuLanesUseAVX2(), avx512 = SudokuDecodeUsesAVX512();
  for (bool portable : {true, false}) {
    if (!portable && !avx2 && !avx512) continue;
    SetSudokuLanesPortable(portable);
    SetSudokuDecodePortable(portable);
    SCOPED_TRACE(portable ? "portable" : "SIMD");
    body();
  }
  SetSudokuLanesPortable(!avx2);
  SetSudokuDecodePortable(!avx512);
}

TEST(SudokuCodec, BytesMatchTheFixtureBothWays) {
  WithEachSimdCode([] {
    struct Case {
      std::string type, pattern;
    } cases[] = {{"prefer_entropy", ""},        {"prefer_ascii", ""},
                 {"up_ascii_down_entropy", ""}, {"up_entropy_down_ascii", ""},
                 {"prefer_entropy", "xpxvvpvv"}, {"up_ascii_down_entropy", "xpxvvpvv"}};
    std::pair<int, int> paddings[] = {{0, 0}, {10, 30}, {100, 100}};
    for (const auto& c : cases) {
      auto t = NewTableWithCustom(kKey, c.type, c.pattern);
      ASSERT_TRUE(t);
      TablePtr up = *t;
      TablePtr down(up, up->Opposite());
      std::string name = c.type + "/" + (c.pattern.empty() ? "-" : c.pattern);
      for (auto [mn, mx] : paddings) {
        std::string suffix = name + "." + std::to_string(mn) + "-" + std::to_string(mx);
        SCOPED_TRACE(suffix);
        auto want = Vec("codec." + suffix);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(EncodeWith(*up, kSeed, mn, mx, kData), want);
        EXPECT_EQ(DecodeAll(up, want), kData);
        auto packedWant = Vec("packed." + suffix);
        PackedEncoder enc(down, mn, mx, kSeed);
        std::vector<uint8_t> packed;
        enc.Encode(packed, B(kData));
        EXPECT_EQ(packed, packedWant);
        EXPECT_EQ(UnpackAll(down, packedWant), kData);
      }
    }
  });
}

// The encoder on the generator's draws one by one, in the order the
// fixture defines: a padding slot is a decision draw (none at padding 0 or
// 100) and, when it pads, a pool draw; a byte is a slot, its group and order
// draws, then four slots each before a code; a write ends with a slot.
std::vector<uint8_t> EncodeOneByOne(const Table& t, SudokuRand& rng, uint64_t th, std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  const uint32_t np = static_cast<uint32_t>(t.PaddingPool.size());
  auto below = [](uint32_t draw, size_t n) { return static_cast<size_t>((uint64_t{draw} * n) >> 32); };
  auto slot = [&] {
    if (th == 0) return;
    if (th < (1ull << 32) && rng.Uint32() >= th) return;
    out.push_back(t.PaddingPool[rng.Intn(np)]);
  };
  for (uint8_t b : in) {
    slot();
    const auto& groups = t.EncodeTable[b];
    const auto& g = groups[below(rng.Uint32(), groups.size())];
    const auto& ord = GroupOrders()[below(rng.Uint32(), 24)];
    for (int j = 0; j < 4; ++j) {
      slot();
      out.push_back(g[ord[j]]);
    }
  }
  slot();
  return out;
}

// Long writes of random sizes give the bytes of the draws one by one, and
// leave the generator where those leave it: every padding form, the
// generator's cached half there or not, a pool of one code (no pool draws)
// and of many: the entropy, ascii and custom pools (16, 32 and 44 codes)
// and one of 70, more than the SIMD encoder takes.
TEST(SudokuCodec, LongWritesAreTheDrawsOneByOne) {
  auto t = NewTableWithCustom(kKey, "prefer_entropy", "");
  ASSERT_TRUE(t);
  auto ascii = NewTableWithCustom(kKey, "prefer_ascii", "");
  ASSERT_TRUE(ascii);
  auto custom = NewTableWithCustom(kKey, "prefer_entropy", "xpxvvpvv");
  ASSERT_TRUE(custom);
  Table onePool = **t;
  onePool.PaddingPool.resize(1);
  Table widePool = **t;
  for (int k = 0; widePool.PaddingPool.size() < 70; ++k) widePool.PaddingPool.push_back(static_cast<uint8_t>(0x80 | k));
  SudokuRand r(17);
  std::vector<uint8_t> data(40000);
  for (auto& b : data) b = static_cast<uint8_t>(r.Uint32());
  const uint64_t thresholds[] = {0, 1, 429496729, 858993459, 2147483648u, 4294967295u, 1ull << 32};
  WithEachSimdCode([&] {
    for (const Table* table : {t->get(), ascii->get(), custom->get(), static_cast<const Table*>(&onePool),
                               static_cast<const Table*>(&widePool)}) {
      for (uint64_t th : thresholds) {
        for (bool cached : {false, true}) {
          SCOPED_TRACE(::testing::Message() << table->PaddingPool.size() << " " << th << " " << cached);
          SudokuRand fast(99), slow(99);
          if (cached) {
            ASSERT_EQ(fast.Uint32(), slow.Uint32());
          }
          for (size_t at = 0; at < data.size();) {
            size_t n = std::min<size_t>(data.size() - at, r.Intn(3000));
            auto piece = std::span<const uint8_t>(data).subspan(at, n);
            std::vector<uint8_t> got;
            EncodeSudokuPayload(got, *table, fast, th, piece);
            if (got != EncodeOneByOne(*table, slow, th, piece)) {
              ADD_FAILURE() << "write of " << n << " at " << at;
              break;
            }
            at += n;
          }
          EXPECT_EQ(fast.Uint32(), slow.Uint32());
          EXPECT_EQ(fast.Uint64(), slow.Uint64());
        }
      }
    }
  });
}

TEST(SudokuCodec, PaddingBounds) {
  auto t = NewTableWithCustom(kKey, "prefer_entropy", "");
  ASSERT_TRUE(t);
  std::string data(200, 'z');
  EXPECT_EQ(EncodeWith(**t, 5, 0, 0, data).size(), 800u);
  EXPECT_EQ(EncodeWith(**t, 5, 100, 100, data).size(), 1801u);
  struct Case {
    int mn, mx;
    uint64_t lo, hi;
  } cases[] = {{10, 10, 429496729, 429496729},   {30, 30, 1288490188, 1288490188}, {100, 100, 1ull << 32, 1ull << 32},
               {40, 10, 1717986918, 1717986918}, {-5, 0, 0, 0},                    {100, 250, 1ull << 32, 1ull << 32},
               {10, 30, 429496729, 1288490188}};
  for (const auto& c : cases) {
    SudokuRand r(11);
    uint64_t th = PickPaddingThreshold(r, c.mn, c.mx);
    EXPECT_GE(th, c.lo) << c.mn << " " << c.mx;
    EXPECT_LE(th, c.hi) << c.mn << " " << c.mx;
  }
  // The same byte goes out in many forms, all of which decode to it.
  std::set<std::vector<uint8_t>> forms;
  for (uint64_t s = 1; s <= 50; ++s) {
    auto enc = EncodeWith(**t, s, 0, 0, "A");
    forms.insert(enc);
    EXPECT_EQ(DecodeAll(*t, enc), "A");
  }
  EXPECT_GT(forms.size(), 40u);
}

void GroupsSpanChunksAndUnknownGroupsFail() {
  auto t = NewTableWithCustom(kKey, "prefer_ascii", "");
  ASSERT_TRUE(t);
  auto enc = EncodeWith(**t, 3, 50, 50, kData);
  // One byte at a time through one decoder: the partial group carries over.
  SudokuDecoder d(*t);
  PendingBuffer p;
  std::string got;
  for (uint8_t c : enc) {
    uint8_t out[1];
    auto n = d.Decode(std::span<const uint8_t>(&c, 1), out, p);
    ASSERT_TRUE(n);
    if (*n) got += static_cast<char>(out[0]);
  }
  EXPECT_EQ(got, kData);
  // Four hint codes no group produced.
  const auto& l = *(*t)->layout;
  std::vector<uint8_t> bad = {l.encodeGroup[0], l.encodeGroup[16], l.encodeGroup[32], l.encodeGroup[48]};
  EXPECT_EQ(DecodeAll(*t, bad), "<INVALID_SUDOKU_MAP_MISS>");
}

TEST(SudokuCodec, GroupsSpanChunksAndUnknownGroupsFail) {
  WithEachSimdCode([] { GroupsSpanChunksAndUnknownGroupsFail(); });
}

// Long streams in random pieces into random-sized reads: groups and bits
// cross the decoders' internal chunks and the pieces, bytes past a read's
// room wait in the pending buffer, and stray non-hint bytes between codes
// are skipped. Every layout, both stream forms, padding 0, 20 and 100;
// each decoder code.
void LongStreamsInRandomPiecesDecodeWhole() {
  struct Case {
    std::string type, pattern;
  } cases[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xpxvvpvv"}};
  SudokuRand r(11);
  std::vector<uint8_t> data(50000);
  for (auto& b : data) b = static_cast<uint8_t>(r.Uint32());
  for (const auto& c : cases) {
    auto t = NewTableWithCustom(kKey, c.type, c.pattern);
    ASSERT_TRUE(t);
    const ByteLayout& l = *(*t)->layout;
    std::vector<uint8_t> strays;
    for (int b = 0; b < 256; ++b) {
      if (!l.hintTable[b] && b != l.padMarker) strays.push_back(static_cast<uint8_t>(b));
    }
    for (bool packed : {false, true}) {
      for (int pad : {0, 20, 100}) {
        SCOPED_TRACE(c.type + "/" + c.pattern + (packed ? " packed " : " hint ") + std::to_string(pad));
        std::vector<uint8_t> wire;
        if (packed) {
          PackedEncoder e(*t, pad, pad, uint64_t{5});
          // Writes of uneven sizes, so some end with held bits and a marker.
          for (size_t at = 0; at < data.size();) {
            size_t n = std::min<size_t>(data.size() - at, 1 + r.Intn(9000));
            e.Encode(wire, std::span<const uint8_t>(data).subspan(at, n));
            at += n;
          }
          e.Flush(wire);
        } else {
          SudokuRand rng(5);
          EncodeSudokuPayload(wire, **t, rng, PickPaddingThreshold(rng, pad, pad), data);
        }
        std::vector<uint8_t> noisy;
        for (uint8_t b : wire) {
          if (r.Intn(50) == 0) noisy.push_back(strays[r.Intn(static_cast<uint32_t>(strays.size()))]);
          noisy.push_back(b);
        }
        SudokuDecoder hd(*t);
        PackedDecoder pd(*t);
        PendingBuffer pending;
        std::vector<uint8_t> got, out(4000);
        for (size_t at = 0; at < noisy.size();) {
          size_t n = std::min<size_t>(noisy.size() - at, 1 + r.Intn(5000));
          std::span<uint8_t> room(out.data(), 1 + r.Intn(3000));
          std::span<const uint8_t> piece(noisy.data() + at, n);
          size_t k = 0;
          if (packed) {
            k = pd.Decode(piece, room, pending);
          } else {
            auto d = hd.Decode(piece, room, pending);
            ASSERT_TRUE(d) << d.error().Message();
            k = *d;
          }
          got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(k));
          while (!pending.empty()) {
            size_t m = pending.Take(out);
            got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(m));
          }
          at += n;
        }
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
      }
    }
  }
}

TEST(SudokuCodec, LongStreamsInRandomPiecesDecodeWhole) {
  WithEachSimdCode([] { LongStreamsInRandomPiecesDecodeWhole(); });
}

TEST(SudokuPacked, WriteShapes) {
  auto t = NewTableWithCustom(kKey, "prefer_entropy", "");
  ASSERT_TRUE(t);
  uint8_t marker = (*t)->layout->padMarker;
  for (uint64_t s = 1; s < 30; ++s) {
    PackedEncoder e(*t, 0, 0, s);
    std::vector<uint8_t> out;
    e.Encode(out, B("x"));
    EXPECT_EQ(out.back(), marker);  // no padding after it at threshold 0
    size_t groups = 0;
    for (uint8_t c : out) groups += (*t)->layout->hintTable[c];
    EXPECT_EQ(groups, 2u);
    EXPECT_EQ(UnpackAll(*t, out), "x");
    std::vector<uint8_t> fifteen;
    e.Encode(fifteen, B("0123456789abcde"));
    EXPECT_EQ(std::count(fifteen.begin(), fifteen.end(), marker), 0);
    EXPECT_EQ(UnpackAll(*t, fifteen), "0123456789abcde");
    // Two one-byte writes decode to two bytes: the marker drops the fill bits.
    std::vector<uint8_t> two;
    e.Encode(two, B("a"));
    e.Encode(two, B("b"));
    EXPECT_EQ(UnpackAll(*t, two), "ab");
    std::vector<uint8_t> flush;
    e.Flush(flush);
    EXPECT_TRUE(flush.empty());
  }
  // Without padding "abc" is four group codes behind the prefix.
  auto abc = Vec("packed.groups.abc");
  PackedEncoder e(*t, 0, 0, kSeed);
  std::vector<uint8_t> out;
  e.Encode(out, B("abc"));
  EXPECT_EQ(out, abc);
  std::vector<uint8_t> gs;
  for (uint8_t c : out) {
    if ((*t)->layout->hintTable[c]) gs.push_back((*t)->layout->decodeGroup[c]);
  }
  EXPECT_EQ(gs, (std::vector<uint8_t>{24, 22, 9, 35}));
}

TEST(SudokuConn, ReadsThroughAStream) {
  asio::io_context io;
  auto t = NewTableWithCustom(kKey, "prefer_entropy", "");
  ASSERT_TRUE(t);
  auto enc = EncodeWith(**t, 9, 10, 30, kData);
  std::string raw(enc.begin(), enc.end());
  testing::ScriptedConn::Options opt;
  opt.chunks = {1, 2, 3, 5, 7};
  auto inner = testing::ScriptedConn::Make(io.get_executor(), raw, opt);
  auto c = std::make_shared<Conn>(inner, *t, 10, 30, true);
  // One-byte reads: the rest of a raw chunk waits in the pending bytes.
  std::string got;
  for (;;) {
    uint8_t b[1];
    auto r = testing::RunCo(io, c->Read(b));
    if (r.ec) {
      EXPECT_TRUE(IsEOFCode(r.ec));
      break;
    }
    ASSERT_EQ(r.n, 1u);
    got += static_cast<char>(b[0]);
  }
  EXPECT_EQ(got, kData);
  EXPECT_EQ(c->GetBufferedAndRecorded(), enc);
  c->StopRecording();
  EXPECT_TRUE(c->GetBufferedAndRecorded().empty());

  // Written bytes decode back; an empty write writes nothing.
  auto w = testing::RunCo(io, c->Write(B("ping")));
  EXPECT_EQ(w.n, 4u);
  auto w0 = testing::RunCo(io, c->Write({}));
  EXPECT_EQ(w0.n, 0u);
  auto written = inner->Written();
  EXPECT_EQ(DecodeAll(*t, B(written)), "ping");
}

TEST(SudokuConn, EndInsideAGroupAndMapMiss) {
  asio::io_context io;
  auto t = NewTableWithCustom(kKey, "prefer_entropy", "");
  ASSERT_TRUE(t);
  auto enc = EncodeWith(**t, 9, 0, 0, "ab");
  std::string cut(enc.begin(), enc.begin() + 6);
  auto c = std::make_shared<Conn>(testing::ScriptedConn::Make(io.get_executor(), cut), *t, 0, 0, false);
  uint8_t b[8];
  auto r = testing::RunCo(io, c->Read(b));
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(b[0], 'a');
  auto r2 = testing::RunCo(io, c->Read(b));
  EXPECT_TRUE(IsEOFCode(r2.ec));

  const auto& l = *(*t)->layout;
  std::string bad = {char(l.encodeGroup[0]), char(l.encodeGroup[16]), char(l.encodeGroup[32]), char(l.encodeGroup[48])};
  auto m = std::make_shared<Conn>(testing::ScriptedConn::Make(io.get_executor(), bad), *t, 0, 0, true);
  auto r3 = testing::RunCo(io, m->Read(b));
  EXPECT_EQ(r3.n, 0u);
  EXPECT_EQ(r3.ec.message(), "INVALID_SUDOKU_MAP_MISS");
  EXPECT_TRUE(m->MapMissed());
  EXPECT_EQ(m->GetBufferedAndRecorded(), B(bad));
}

TEST(SudokuConn, HandedOverBytesComeFirst) {
  asio::io_context io;
  auto t = NewTableWithCustom(kKey, "prefer_entropy", "");
  ASSERT_TRUE(t);
  auto enc = EncodeWith(**t, 4, 10, 30, "front and back");
  std::vector<uint8_t> front(enc.begin(), enc.begin() + 10);
  std::string back(enc.begin() + 10, enc.end());
  auto c = std::make_shared<Conn>(testing::ScriptedConn::Make(io.get_executor(), back), *t, 0, 0, false, front);
  EXPECT_EQ(c->GetBufferedAndRecorded(), front);
  auto got = testing::RunCo(io, testing::ReadToEnd(*c));
  EXPECT_EQ(got, "front and back");
}

TEST(SudokuPackedConn, RoundTripOverAStream) {
  asio::io_context io;
  auto t = NewTableWithCustom(kKey, "up_entropy_down_ascii", "");
  ASSERT_TRUE(t);
  TablePtr down(*t, (*t)->Opposite());
  auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
  auto w = std::make_shared<PackedConn>(sink, down, 10, 30);
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  auto r = testing::RunCo(io, w->Write(B(big)));
  EXPECT_EQ(r.n, big.size());
  auto r2 = testing::RunCo(io, w->Write(B("tail")));
  EXPECT_EQ(r2.n, 4u);
  auto fe = testing::RunCo(io, w->Flush());
  EXPECT_FALSE(fe);
  testing::ScriptedConn::Options opt;
  opt.chunks = {3, 1000, 17, 5000};
  auto rd = std::make_shared<PackedConn>(testing::ScriptedConn::Make(io.get_executor(), sink->Written(), opt), down, 0, 0);
  auto got = testing::RunCo(io, testing::ReadToEnd(*rd));
  EXPECT_EQ(got, big + "tail");
}

}  // namespace
}  // namespace veltrane::sudoku::obfs
