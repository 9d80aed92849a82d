// Sudoku codec tables: every byte value stands for one 4x4 sudoku grid
// (chosen by a key-seeded shuffle), written as four hints that pin the grid
// down; a layout decides how a hint (digit, cell) looks as a byte.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrane::sudoku::obfs {

using Grid = std::array<uint8_t, 16>;  // digits 1..4, row-major

// The 288 valid grids in enumeration (lexicographic) order.
const std::vector<Grid>& GenerateAllGrids();
// The 1,820 four-cell clue sets in lexicographic order.
const std::vector<std::array<uint8_t, 4>>& AllClueSets();
// For each grid of the enumeration, the indices (into AllClueSets) of the
// clue sets that identify it. They do not depend on any key, so they are
// computed once per process.
const std::vector<std::vector<uint16_t>>& IdentifyingClueSets();

// The key-seeded shuffle generator (additive lagged Fibonacci over 607
// words, seeded through Park-Miller).
class ShuffleRand {
 public:
  explicit ShuffleRand(int64_t seed);
  uint64_t Uint64();
  uint32_t Uint32() { return static_cast<uint32_t>((Uint64() & 0x7FFFFFFFFFFFFFFFull) >> 31); }
  // Uniform below n (n >= 1).
  uint32_t Below(uint32_t n);

 private:
  int tap_ = 0, feed_ = 0;
  std::array<uint64_t, 607> vec_{};
};
// The 607 fixed words mixed into the seeded state.
const std::array<uint64_t, 607>& ShuffleCookedWords();
// The shuffle seed of a key: SHA-256 of it, first 8 bytes big-endian, signed.
int64_t ShuffleSeed(std::string_view key);
// The grid order of a key: entry b is the grid that stands for byte b.
std::vector<Grid> ShuffledGrids(std::string_view key);

class SudokuRandAhead;

// The output multiplier of SudokuRand.
inline constexpr uint64_t kSudokuRandMultiplier = 0x2545F4914F6CDD1Dull;

// The per-stream padding and choice generator (xorshift64*).
class SudokuRand {
 public:
  // Seeded from the system's random source (time as fallback).
  SudokuRand();
  explicit SudokuRand(uint64_t seed);
  uint64_t Uint64() {
    have_cached_ = false;
    return Step();
  }
  uint32_t Uint32() {
    if (have_cached_) {
      have_cached_ = false;
      return cached_;
    }
    uint64_t v = Step();
    cached_ = static_cast<uint32_t>(v);
    have_cached_ = true;
    return static_cast<uint32_t>(v >> 32);
  }
  uint32_t Intn(uint32_t n) {
    if (n < 2) return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(Uint32()) * n) >> 32);
  }
  // The state after one step; linear over GF(2), which is what lets
  // SudokuRandAhead jump ahead.
  static constexpr uint64_t NextState(uint64_t s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s;
  }

 private:
  friend class SudokuRandAhead;
  static uint64_t Step(uint64_t& s) {
    s = NextState(s);
    return s * kSudokuRandMultiplier;
  }
  uint64_t Step() { return Step(state_); }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};

// The draws a SudokuRand's Uint32 would give next, made ahead in blocks,
// for loops whose number of draws depends on the draws: such a loop reads
// them from at() and takes what it used, with no branch per draw. The
// destructor leaves the generator as if only the taken draws had been made,
// one by one.
class SudokuRandAhead {
 public:
  explicit SudokuRandAhead(SudokuRand& r) : r_(r) { Fill(); }
  ~SudokuRandAhead() { Commit(); }
  SudokuRandAhead(const SudokuRandAhead&) = delete;
  SudokuRandAhead& operator=(const SudokuRandAhead&) = delete;
  // At least n (at most kMaxAsk) draws readable at at().
  void Ensure(size_t n) {
    if (avail_ - pos_ < n) {
      Commit();
      Fill();
    }
  }
  const uint32_t* at() const { return draws_ + pos_; }
  const uint32_t* end() const { return draws_ + avail_; }
  void Take(size_t k) { pos_ += k; }
  // A fresh block after the taken draws (what Ensure does when it must).
  void Next() {
    Commit();
    Fill();
  }
  // Takes the draws before p (a position between at() and end()); a hot
  // loop walks a pointer of its own, which stays in a register.
  void TakeTo(const uint32_t* p) { pos_ = static_cast<size_t>(p - draws_); }
  static constexpr size_t kMaxAsk = 64;
  // A block's steps and the most draws it holds. A refill drops the draws a
  // loop left for want of a whole item's worth, and each block pays for the
  // jumps that start its lanes, so a block is long enough that both are
  // few.
  static constexpr size_t kSteps = 256, kMaxDraws = 2 * kSteps + 1;

 private:
  void Fill();
  void Commit();
  SudokuRand& r_;
  uint32_t draws_[kMaxDraws];
  uint64_t states_[kSteps];  // the state after each step, lane by lane (see Fill)
  size_t pos_ = 0, avail_ = 0;
  bool fromCache_ = false;  // draws_[0] is the generator's cached half
};
// SudokuRandAhead makes its blocks with AVX2 where the CPU has it, and the
// padded hint encoder places its bytes with it; tests turn it off to check
// that the portable code gives the same draws and bytes.
bool SudokuLanesUseAVX2();
void SetSudokuLanesPortable(bool portable);
// Replaces a zero seed of SudokuRand.
inline constexpr uint64_t kSudokuRandZeroSeed = 0x9E3779B97F4A7C15ull;

struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0, hintValue = 0, padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  // The group weight of the code encodeGroup gives for it; kNoWeight for
  // every other byte (in the ascii layout more bytes pass as hints than a
  // table writes, and a group holding one of them decodes to nothing).
  std::array<uint32_t, 256> keyWeight{};
  // hintTable as two nibble lookups, for SIMD byte tests: b is a hint when
  // hintLo[b & 15] & hintHi[b >> 4] is not 0. hintNibbles is false when the
  // set has no such form (more than eight distinct low-nibble sets).
  std::array<uint8_t, 16> hintLo{}, hintHi{};
  bool hintNibbles = false;
};
std::shared_ptr<const ByteLayout> ASCIILayout();
std::shared_ptr<const ByteLayout> EntropyLayout();
Result<std::shared_ptr<const ByteLayout>> NewCustomLayout(std::string_view pattern);

// The decode key of a group: the sum of its four codes' weights (one per
// group value, (digit - 1) << 4 | cell) reduced mod 2^24 - 1. Sums of any
// four weights, repeats included, differ mod 2^24 - 1 and none is 0, so the
// key names the codes in any order with no sorting, and it is never 0 or
// 0xFFFFFF (the key bits of an empty slot).
const std::array<uint32_t, 64>& GroupWeights();
// The weight of a byte that is no code of the layout.
inline constexpr uint32_t kNoWeight = 0x80000000u;
inline uint32_t GroupKeyOfSum(uint32_t s) {
  s = (s & 0xFFFFFFu) + (s >> 24);
  return (s & 0xFFFFFFu) + (s >> 24);
}

// A flat map from group key to byte (at most 32,768 keys), key and byte in
// one word: a key lives in one of two two-slot buckets (cuckoo placement),
// so a lookup reads four slots with no branch on what it finds and lookups
// of consecutive groups overlap. A key that finds no place after a bounded
// eviction walk goes to a small stash, read only when the buckets miss.
class DecodeMap {
 public:
  DecodeMap();
  void Put(uint32_t key, uint8_t v);
  // -1 when absent.
  int Get(uint32_t key) const {
    uint32_t e = Probe(slots_.data(), key);
    if (e != kEmpty) return static_cast<int>(e & 0xFF);
    return StashGet(key);
  }
  // The entry of key in its two buckets, kEmpty when not there (it may
  // still be in the stash). Static, so a hot loop passes the slots in a
  // register.
  static uint32_t Probe(const uint32_t* slots, uint32_t key) {
    const uint32_t* a = slots + Bucket(key, kMul1) * 2;
    const uint32_t* b = slots + Bucket(key, kMul2) * 2;
#if defined(__SSE2__)
    // The four slots side by side; no entry is 0 (no key is), so the OR
    // of the matches is the entry.
    __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
    __m128i hit = _mm_cmpeq_epi32(_mm_srli_epi32(v, 8), _mm_set1_epi32(static_cast<int>(key)));
    __m128i m = _mm_and_si128(v, hit);
    m = _mm_or_si128(m, _mm_shuffle_epi32(m, 0x4E));
    m = _mm_or_si128(m, _mm_shuffle_epi32(m, 0xB1));
    uint32_t r = static_cast<uint32_t>(_mm_cvtsi128_si32(m));
    return r != 0 ? r : kEmpty;
#else
    uint32_t e = kEmpty;
    for (uint32_t x : {a[0], a[1], b[0], b[1]}) {
      uint32_t hit = 0u - static_cast<uint32_t>(x >> 8 == key);
      e = (x & hit) | (e & ~hit);
    }
    return e;
#endif
  }
  static void Prefetch(const uint32_t* slots, uint32_t key) {
    __builtin_prefetch(slots + Bucket(key, kMul1) * 2);
    __builtin_prefetch(slots + Bucket(key, kMul2) * 2);
  }
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no key has all 24 bits set
  const uint32_t* data() const { return slots_.data(); }
  int StashGet(uint32_t key) const;
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kBucketBits = 15;
  static constexpr uint32_t kMul1 = 0x9E3779B1u, kMul2 = 0x85EBCA77u;
  static uint32_t Bucket(uint32_t key, uint32_t mul) { return (key * mul) >> (32 - kBucketBits); }
  uint32_t* Find(uint32_t key);
  std::vector<uint32_t> slots_;  // key << 8 | byte, two per bucket
  std::vector<uint32_t> stash_;
  size_t size_ = 0;
};

class Table {
 public:
  std::array<std::vector<std::array<uint8_t, 4>>, 256> EncodeTable;
  DecodeMap Map;
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  std::shared_ptr<const ByteLayout> layout;
  uint32_t hint = 0;
  // The byte of four hint codes in any order, -1 when they are no group of
  // this table.
  int DecodeGroup(const uint8_t* codes) const;
  // The table of the other direction (this one when both use one layout).
  const Table* Opposite() const { return opposite_ ? opposite_ : this; }

 private:
  friend struct TablePairBuilder;
  const Table* opposite_ = nullptr;
};
using TablePtr = std::shared_ptr<const Table>;

// A table's decode path with its pointers copied, so a hot loop keeps them
// in registers (byte stores may alias anything reached through memory).
struct GroupDecoder {
  explicit GroupDecoder(const Table& t) : kw(t.layout->keyWeight.data()), slots(t.Map.data()), map(&t.Map) {}
  int operator()(const uint8_t* codes) const { return Lookup(Key(codes)); }
  // The key of four codes; kNoKey when one is no code of the layout.
  uint32_t Key(const uint8_t* codes) const {
    uint32_t a = kw[codes[0]], b = kw[codes[1]], c = kw[codes[2]], d = kw[codes[3]];
    if ((a | b | c | d) & kNoWeight) return kNoKey;
    return GroupKeyOfSum(a + b + c + d);
  }
  // Asks the cache for the key's buckets ahead of the lookup.
  void Prefetch(uint32_t key) const { DecodeMap::Prefetch(slots, key); }
  int Lookup(uint32_t key) const {
    if (key == kNoKey) return -1;
    uint32_t e = DecodeMap::Probe(slots, key);
    if (e != DecodeMap::kEmpty) return static_cast<int>(e & 0xFF);
    return map->StashGet(key);
  }
  static constexpr uint32_t kNoKey = 0xFFFFFFFFu;  // above every 24-bit key
  const uint32_t* kw;
  const uint32_t* slots;
  const DecodeMap* map;
};
inline int Table::DecodeGroup(const uint8_t* codes) const { return GroupDecoder(*this)(codes); }

// Table type parsing: the layouts ("ascii" or "entropy") of up and down.
struct ASCIIMode {
  std::string up, down;
};
Result<ASCIIMode> ParseASCIIMode(std::string_view mode);
Result<std::string> NormalizeASCIIMode(std::string_view mode);
// The hint fingerprint both tables of a pair carry.
uint32_t TableHintFingerprint(std::string_view key, std::string_view modeName, std::string_view upPattern,
                              std::string_view downPattern);
inline constexpr std::string_view kTableHintLabel = "sudoku-table-hint";

// The uplink table of the pair for a key, a table type and a custom pattern
// (the pattern replaces only entropy layouts). The downlink table is its
// Opposite(); both live as long as the returned pointer.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view tableType, std::string_view pattern);

}  // namespace veltrane::sudoku::obfs
