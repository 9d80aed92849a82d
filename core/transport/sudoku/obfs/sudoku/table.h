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

 private:
  uint64_t Step() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};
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
};
std::shared_ptr<const ByteLayout> ASCIILayout();
std::shared_ptr<const ByteLayout> EntropyLayout();
Result<std::shared_ptr<const ByteLayout>> NewCustomLayout(std::string_view pattern);

// Decode key of four codes: sorted ascending, packed big-endian.
uint32_t DecodeKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// A flat open-addressing map from decode key to byte (at most 32,768 keys).
class DecodeMap {
 public:
  DecodeMap();
  void Put(uint32_t key, uint8_t v);
  // -1 when absent.
  int Get(uint32_t key) const {
    for (uint32_t i = Slot(key);; i = (i + 1) & kMask) {
      uint32_t k = keys_[i];
      if (k == key) return vals_[i];
      if (k == 0) return -1;
    }
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kSlots = 1u << 16, kMask = kSlots - 1;
  static uint32_t Slot(uint32_t key) { return (key * 0x9E3779B1u) >> 16; }
  std::vector<uint32_t> keys_;  // 0 = empty (no group has key 0)
  std::vector<uint8_t> vals_;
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
  // The table of the other direction (this one when both use one layout).
  const Table* Opposite() const { return opposite_ ? opposite_ : this; }

 private:
  friend struct TablePairBuilder;
  const Table* opposite_ = nullptr;
};
using TablePtr = std::shared_ptr<const Table>;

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
