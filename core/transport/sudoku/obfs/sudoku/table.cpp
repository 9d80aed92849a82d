#include "core/transport/sudoku/obfs/sudoku/table.h"

#include "core/common/crypto/cipher.h"
#include "core/common/crypto/hash.h"
#include "core/common/utils/utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltrane::sudoku::obfs {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A byte as a quoted character literal: 'a', '\'', '\x01'.
std::string QuoteChar(uint8_t c) {
  if (c == '\'' || c == '\\') return std::string("'\\") + static_cast<char>(c) + "'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return fmt::format("'\\x{:02x}'", c);
}

bool Fits(const Grid& g, int cell, uint8_t d) {
  int r = cell / 4, c = cell % 4;
  for (int i = 0; i < 4; ++i) {
    if (i != c && r * 4 + i < cell && g[r * 4 + i] == d) return false;
    if (i != r && i * 4 + c < cell && g[i * 4 + c] == d) return false;
  }
  int br = r / 2 * 2, bc = c / 2 * 2;
  for (int i = br; i < br + 2; ++i) {
    for (int j = bc; j < bc + 2; ++j) {
      if (i * 4 + j < cell && g[i * 4 + j] == d) return false;
    }
  }
  return true;
}

void Enumerate(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  for (uint8_t d = 1; d <= 4; ++d) {
    if (!Fits(g, cell, d)) continue;
    g[cell] = d;
    Enumerate(g, cell + 1, out);
  }
  g[cell] = 0;
}

constexpr int64_t kM = 2147483647;  // 2^31 - 1
constexpr int64_t kParkMillerZeroSeed = 89482311;

int64_t ParkMiller(int64_t x) {
  constexpr int64_t a = 48271, q = 44488, r = 3399;
  int64_t hi = x / q, lo = x % q;
  x = a * lo - r * hi;
  if (x < 0) x += kM;
  return x;
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    Enumerate(g, 0, out);
    return out;
  }();
  return grids;
}

const std::vector<std::array<uint8_t, 4>>& AllClueSets() {
  static const std::vector<std::array<uint8_t, 4>> sets = [] {
    std::vector<std::array<uint8_t, 4>> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return sets;
}

const std::vector<std::vector<uint16_t>>& IdentifyingClueSets() {
  static const std::vector<std::vector<uint16_t>> ids = [] {
    const auto& grids = GenerateAllGrids();
    const auto& sets = AllClueSets();
    std::vector<std::vector<uint16_t>> out(grids.size());
    // A clue set identifies a grid when no other grid shows the same four
    // digits there: count the grids per digit combination.
    auto combo = [](const Grid& g, const std::array<uint8_t, 4>& s) {
      return (g[s[0]] - 1) << 6 | (g[s[1]] - 1) << 4 | (g[s[2]] - 1) << 2 | (g[s[3]] - 1);
    };
    for (size_t si = 0; si < sets.size(); ++si) {
      std::array<uint16_t, 256> count{};
      for (const Grid& g : grids) ++count[combo(g, sets[si])];
      for (size_t gi = 0; gi < grids.size(); ++gi) {
        if (count[combo(grids[gi], sets[si])] == 1) out[gi].push_back(static_cast<uint16_t>(si));
      }
    }
    return out;
  }();
  return ids;
}

const std::array<uint64_t, 607>& ShuffleCookedWords() {
  // Word i: the first eight bytes, big-endian, of SHA-256 of the text
  // "sudoku cooked word " followed by i in decimal.
  static const std::array<uint64_t, 607> words = [] {
    std::array<uint64_t, 607> w{};
    for (size_t i = 0; i < w.size(); ++i) {
      auto d = crypto::Digest(crypto::Hash::kSHA256, Bytes(fmt::format("sudoku cooked word {}", i)));
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v = v << 8 | d[j];
      w[i] = v;
    }
    return w;
  }();
  return words;
}

ShuffleRand::ShuffleRand(int64_t seed) {
  tap_ = 0;
  feed_ = 607 - 273;
  seed %= kM;
  if (seed < 0) seed += kM;
  if (seed == 0) seed = kParkMillerZeroSeed;
  int64_t x = seed;
  const auto& cooked = ShuffleCookedWords();
  for (int i = -20; i < 607; ++i) {
    x = ParkMiller(x);
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(x) << 40;
      x = ParkMiller(x);
      u ^= static_cast<uint64_t>(x) << 20;
      x = ParkMiller(x);
      u ^= static_cast<uint64_t>(x);
      u ^= cooked[i];
      vec_[i] = u;
    }
  }
}

uint64_t ShuffleRand::Uint64() {
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  uint64_t v = vec_[feed_] + vec_[tap_];
  vec_[feed_] = v;
  return v;
}

uint32_t ShuffleRand::Below(uint32_t n) {
  uint32_t r = Uint32();
  uint64_t p = static_cast<uint64_t>(r) * n;
  if (static_cast<uint32_t>(p) < n) {
    uint32_t t = static_cast<uint32_t>(-n) % n;
    while (static_cast<uint32_t>(p) < t) {
      r = Uint32();
      p = static_cast<uint64_t>(r) * n;
    }
  }
  return static_cast<uint32_t>(p >> 32);
}

int64_t ShuffleSeed(std::string_view key) {
  auto d = crypto::Digest(crypto::Hash::kSHA256, Bytes(key));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return static_cast<int64_t>(v);
}

std::vector<Grid> ShuffledGrids(std::string_view key) {
  std::vector<Grid> g = GenerateAllGrids();
  ShuffleRand r(ShuffleSeed(key));
  for (uint32_t i = static_cast<uint32_t>(g.size()) - 1; i >= 1; --i) {
    uint32_t j = r.Below(i + 1);
    std::swap(g[i], g[j]);
  }
  return g;
}

SudokuRand::SudokuRand() {
  std::array<uint8_t, 8> b{};
  uint64_t seed = 0;
  crypto::RandomBytes(b);
  for (uint8_t x : b) seed = seed << 8 | x;
  if (seed == 0) {
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  state_ = seed ? seed : kSudokuRandZeroSeed;
}

SudokuRand::SudokuRand(uint64_t seed) : state_(seed ? seed : kSudokuRandZeroSeed) {}

namespace {

// kRun state steps at once are a 64x64 bit matrix, kept as the image of
// every nibble value at every nibble position.

template <size_t kRun>
struct XorshiftJump {
  std::array<std::array<uint64_t, 16>, 16> t{};
  constexpr XorshiftJump() {
    for (size_t p = 0; p < 16; ++p) {
      for (uint64_t v = 0; v < 16; ++v) {
        uint64_t x = v << (4 * p);
        for (size_t k = 0; k < kRun; ++k) x = SudokuRand::NextState(x);
        t[p][v] = x;
      }
    }
  }
  // The state kRun steps after s.
  uint64_t operator()(uint64_t s) const {
    uint64_t a = 0, b = 0;
    for (size_t p = 0; p < 16; p += 2) {
      a ^= t[p][(s >> (4 * p)) & 15];
      b ^= t[p + 1][(s >> (4 * p + 4)) & 15];
    }
    return a ^ b;
  }
};

}  // namespace

namespace {

constexpr size_t kLanes = 4, kRun = SudokuRandAhead::kSteps / kLanes;

// One block's steps, kRun per lane from the lanes' start states s: the
// state after each step into states (step k of lane l at k * kLanes + l),
// each step's two draws (high half first) into draws at 2 * (l * kRun + k).
void RunLanesPortable(const uint64_t* s0, uint64_t* states, uint32_t* draws) {
  uint64_t s[kLanes];
  std::memcpy(s, s0, sizeof s);
  for (size_t k = 0; k < kRun; ++k) {
    for (size_t l = 0; l < kLanes; ++l) {
      s[l] = SudokuRand::NextState(s[l]);
      const uint64_t v = s[l] * kSudokuRandMultiplier;
      states[k * kLanes + l] = s[l];
      draws[2 * (l * kRun + k)] = static_cast<uint32_t>(v >> 32);
      draws[2 * (l * kRun + k) + 1] = static_cast<uint32_t>(v);
    }
  }
}

#if defined(__x86_64__)
bool CpuHasAVX2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The four lanes in one register: AVX2 has 64-bit shifts but no 64-bit
// multiply, so the product is built from three 32-bit ones.
__attribute__((target("avx2"))) void RunLanesAVX2(const uint64_t* s0, uint64_t* states, uint32_t* draws) {
  static_assert(kLanes == 4);
  __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0));
  const __m256i mulLo = _mm256_set1_epi64x(static_cast<int64_t>(kSudokuRandMultiplier & 0xFFFFFFFFu));
  const __m256i mulHi = _mm256_set1_epi64x(static_cast<int64_t>(kSudokuRandMultiplier >> 32));
  for (size_t k = 0; k < kRun; ++k) {
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
    s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
    s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + k * kLanes), s);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(s, 32), mulLo), _mm256_mul_epu32(s, mulHi));
    const __m256i v = _mm256_add_epi64(_mm256_mul_epu32(s, mulLo), _mm256_slli_epi64(cross, 32));
    // Each step's word with its halves swapped is its two draws in order.
    const __m256i w = _mm256_shuffle_epi32(v, 0xB1);
    const __m128i w01 = _mm256_castsi256_si128(w), w23 = _mm256_extracti128_si256(w, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(draws + 2 * k), w01);
    _mm_storeh_pd(reinterpret_cast<double*>(draws + 2 * (kRun + k)), _mm_castsi128_pd(w01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(draws + 2 * (2 * kRun + k)), w23);
    _mm_storeh_pd(reinterpret_cast<double*>(draws + 2 * (3 * kRun + k)), _mm_castsi128_pd(w23));
  }
}

std::atomic<bool> portableLanes{!CpuHasAVX2()};
#else
bool CpuHasAVX2() { return false; }
std::atomic<bool> portableLanes{true};
#endif

}  // namespace

bool SudokuLanesUseAVX2() { return !portableLanes.load(std::memory_order_relaxed); }
void SetSudokuLanesPortable(bool portable) {
  portableLanes.store(portable || !CpuHasAVX2(), std::memory_order_relaxed);
}

void SudokuRandAhead::Fill() {
  pos_ = 0;
  fromCache_ = r_.have_cached_;
  const size_t j0 = fromCache_ ? 1 : 0;
  if (fromCache_) draws_[0] = r_.cached_;
  // Four runs of the block's steps side by side, each started from the
  // state a jump ahead of the one before: one serial run would wait on the
  // shift/xor chain at every step.
  static_assert(kSteps == kLanes * kRun);
  static constexpr XorshiftJump<kRun> jump;
  uint64_t s[kLanes];
  s[0] = r_.state_;
  for (size_t l = 1; l < kLanes; ++l) s[l] = jump(s[l - 1]);
#if defined(__x86_64__)
  if (!portableLanes.load(std::memory_order_relaxed)) {
    RunLanesAVX2(s, states_, draws_ + j0);
  } else {
    RunLanesPortable(s, states_, draws_ + j0);
  }
#else
  RunLanesPortable(s, states_, draws_ + j0);
#endif
  avail_ = j0 + 2 * kSteps;
}

void SudokuRandAhead::Commit() {
  size_t p = pos_;
  if (fromCache_ && p > 0) {
    // The cached half alone was taken: the generator holds none now.
    r_.have_cached_ = false;
    --p;
  }
  if (p > 0) {
    size_t steps = (p + 1) / 2;
    r_.state_ = states_[(steps - 1) % kRun * kLanes + (steps - 1) / kRun];
    r_.have_cached_ = p % 2 == 1;
    if (r_.have_cached_) r_.cached_ = draws_[(fromCache_ ? 1 : 0) + 2 * (steps - 1) + 1];
  }
  // What is left was never handed out: a second Commit changes nothing.
  fromCache_ = r_.have_cached_;
  avail_ = pos_ = 0;
}

const std::array<uint32_t, 64>& GroupWeights() {
  // Bose and Chowla's set for sums of four: with theta a root of the
  // primitive x^24 + x^7 + x^2 + x + 1 and GF(64) inside GF(2^24), weight i
  // is log_theta(theta + c_i) + 1 for the i-th element c_i of GF(64) (0,
  // then the powers of theta^((2^24 - 1) / 63)). The +1 keeps every sum of
  // four off 0 mod 2^24 - 1. SudokuTable.GroupKeysNameTheMultiset checks
  // the property over every multiset.
  static constexpr std::array<uint32_t, 64> w{
      0x000002, 0xF63254, 0x7CEC22, 0x0622C4, 0x085921, 0x996D7D, 0x9C15DA, 0xAB7D63,
      0xDB6035, 0x5745BE, 0x2E69CD, 0x12C43E, 0x5D5949, 0x0F8A55, 0x09E784, 0x2072DC,
      0xB79AC8, 0x5B88B9, 0x793354, 0x14D589, 0x08BA8F, 0x502F59, 0x041FCA, 0x055F1E,
      0x050A99, 0x301F93, 0x323489, 0x571D46, 0xBE3602, 0xBB7856, 0x3A86E7, 0xD7BB06,
      0xE86119, 0xF9C321, 0x383719, 0x4A3A25, 0x0B2414, 0xD441AB, 0x9CCDC2, 0x4BFDF7,
      0x493B31, 0x25A39A, 0xF5AA28, 0x057EA4, 0x7DE4C2, 0x3AFED6, 0x37928C, 0x9D1FE4,
      0xFC3C8B, 0xD3054F, 0x079812, 0xC97B90, 0xBCC0D0, 0x0E9492, 0x7DBFCA, 0xA8F1EE,
      0x2D26A8, 0xC06F58, 0xF75942, 0x263013, 0xB530FA, 0xC17DFA, 0x5689EE, 0x281F9C
  };
  return w;
}

namespace {

void FillEncodeGroup(ByteLayout& l) {
  l.keyWeight.fill(kNoWeight);
  for (int g = 0; g < 64; ++g) {
    l.encodeGroup[g] = l.encodeHint[g >> 4][g & 15];
    l.keyWeight[l.encodeGroup[g]] = GroupWeights()[g];
  }
}

// Each high nibble's set of low nibbles that make a hint gets a bit of its
// own; a byte is a hint when its low nibble is in its high nibble's set.
void FillHintClasses(ByteLayout& l) {
  l.hintLo.fill(0);
  l.hintHi.fill(0);
  std::array<uint16_t, 8> sets{};
  size_t used = 0;
  for (int h = 0; h < 16; ++h) {
    uint16_t set = 0;
    for (int lo = 0; lo < 16; ++lo) set |= static_cast<uint16_t>(l.hintTable[h << 4 | lo] ? 1u << lo : 0u);
    if (set == 0) continue;
    size_t k = 0;
    while (k < used && sets[k] != set) ++k;
    if (k == used) {
      if (used == sets.size()) {
        l.hintNibbles = false;
        return;
      }
      sets[used++] = set;
    }
    l.hintHi[h] |= static_cast<uint8_t>(1u << k);
    for (int lo = 0; lo < 16; ++lo) {
      if (set & (1u << lo)) l.hintLo[lo] |= static_cast<uint8_t>(1u << k);
    }
  }
  l.hintNibbles = true;
}

}  // namespace

std::shared_ptr<const ByteLayout> ASCIILayout() {
  static const std::shared_ptr<const ByteLayout> l = [] {
    auto out = std::make_shared<ByteLayout>();
    out->name = "ascii";
    out->hintMask = 0x40;
    out->hintValue = 0x40;
    for (int g = 0; g < 64; ++g) {
      uint8_t code = static_cast<uint8_t>(0x40 | g);
      if (code == 0x7F) code = '\n';
      out->encodeHint[g >> 4][g & 15] = code;
    }
    FillEncodeGroup(*out);
    for (int b = 0; b < 256; ++b) {
      if (b & 0x40) {
        out->hintTable[b] = true;
        out->decodeGroup[b] = static_cast<uint8_t>(b & 63);
      }
    }
    out->hintTable['\n'] = true;
    out->decodeGroup['\n'] = 63;
    for (int b = 0x20; b < 0x40; ++b) out->paddingPool.push_back(static_cast<uint8_t>(b));
    out->padMarker = 0x3F;
    FillHintClasses(*out);
    return out;
  }();
  return l;
}

std::shared_ptr<const ByteLayout> EntropyLayout() {
  static const std::shared_ptr<const ByteLayout> l = [] {
    auto out = std::make_shared<ByteLayout>();
    out->name = "entropy";
    out->hintMask = 0x90;
    out->hintValue = 0x00;
    for (int d = 0; d < 4; ++d) {
      for (int c = 0; c < 16; ++c) out->encodeHint[d][c] = static_cast<uint8_t>(d << 5 | c);
    }
    FillEncodeGroup(*out);
    for (int b = 0; b < 256; ++b) {
      if ((b & 0x90) == 0) {
        out->hintTable[b] = true;
        out->decodeGroup[b] = static_cast<uint8_t>(((b >> 5) & 3) * 16 + (b & 15));
      }
    }
    for (uint8_t i = 0; i < 8; ++i) {
      out->paddingPool.push_back(static_cast<uint8_t>(0x80 | i));
      out->paddingPool.push_back(static_cast<uint8_t>(0x10 | i));
    }
    out->padMarker = out->paddingPool[0];
    FillHintClasses(*out);
    return out;
  }();
  return l;
}

Result<std::shared_ptr<const ByteLayout>> NewCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : utils::TrimSpace(pattern)) {
    if (c != ' ') p += c;
  }
  p = Lower(p);
  if (p.size() != 8) return Error::Format("custom table must have {} symbols, got {}", 8, p.size());
  int nx = 0, np = 0, nv = 0;
  for (char c : p) {
    if (c == 'x') {
      ++nx;
    } else if (c == 'p') {
      ++np;
    } else if (c == 'v') {
      ++nv;
    } else {
      return Error::Format("invalid char {} in custom table", QuoteChar(static_cast<uint8_t>(c)));
    }
  }
  if (nx != 2 || np != 2 || nv != 4) return Error::New("custom table must contain exactly 2 x, 2 p, 4 v");
  uint8_t xbits[2]{}, pbits[2]{}, vbits[4]{};
  int xi = 0, pi = 0, vi = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t bit = static_cast<uint8_t>(1u << (7 - i));
    if (p[i] == 'x') xbits[xi++] = bit;
    if (p[i] == 'p') pbits[pi++] = bit;
    if (p[i] == 'v') vbits[vi++] = bit;
  }
  auto out = std::make_shared<ByteLayout>();
  out->name = "custom(" + p + ")";
  uint8_t xmask = xbits[0] | xbits[1];
  out->hintMask = xmask;
  out->hintValue = xmask;
  for (int d = 0; d < 4; ++d) {
    for (int c = 0; c < 16; ++c) {
      uint8_t code = xmask;
      if (d & 2) code |= pbits[0];
      if (d & 1) code |= pbits[1];
      for (int k = 0; k < 4; ++k) {
        if (c & (8 >> k)) code |= vbits[k];
      }
      out->encodeHint[d][c] = code;
      out->hintTable[code] = true;
      out->decodeGroup[code] = static_cast<uint8_t>(d * 16 + c);
    }
  }
  FillEncodeGroup(*out);
  for (int b = 0; b < 256; ++b) {
    bool one = ((b & xbits[0]) != 0) != ((b & xbits[1]) != 0);
    if (one && __builtin_popcount(static_cast<unsigned>(b)) >= 5) out->paddingPool.push_back(static_cast<uint8_t>(b));
  }
  if (out->paddingPool.empty()) return Error::New("custom table produced empty padding pool");
  out->padMarker = out->paddingPool[0];
  FillHintClasses(*out);
  return std::shared_ptr<const ByteLayout>(std::move(out));
}

DecodeMap::DecodeMap() : slots_(size_t{2} << kBucketBits, kEmpty) {}

uint32_t* DecodeMap::Find(uint32_t key) {
  for (uint32_t mul : {kMul1, kMul2}) {
    uint32_t* b = &slots_[Bucket(key, mul) * 2];
    for (int i = 0; i < 2; ++i) {
      if (b[i] != kEmpty && b[i] >> 8 == key) return &b[i];
    }
  }
  for (uint32_t& e : stash_) {
    if (e >> 8 == key) return &e;
  }
  return nullptr;
}

int DecodeMap::StashGet(uint32_t key) const {
  for (uint32_t e : stash_) {
    if (e >> 8 == key) return static_cast<int>(e & 0xFF);
  }
  return -1;
}

void DecodeMap::Put(uint32_t key, uint8_t v) {
  if (uint32_t* e = Find(key)) {
    *e = key << 8 | v;
    return;
  }
  ++size_;
  uint32_t entry = key << 8 | v;
  // The eviction walk alternates buckets and slots, so a table builds the
  // same way every time.
  for (int kick = 0; kick < 512; ++kick) {
    uint32_t k = entry >> 8;
    uint32_t* b1 = &slots_[Bucket(k, kMul1) * 2];
    uint32_t* b2 = &slots_[Bucket(k, kMul2) * 2];
    for (uint32_t* slot : {b1, b1 + 1, b2, b2 + 1}) {
      if (*slot == kEmpty) {
        *slot = entry;
        return;
      }
    }
    uint32_t* victim = (kick & 1 ? b2 : b1) + ((kick >> 1) & 1);
    std::swap(entry, *victim);
  }
  stash_.push_back(entry);
}

namespace {

// One direction's layout token of a table type.
bool LayoutToken(std::string_view tok, std::string& out) {
  std::string t = Lower(utils::TrimSpace(tok));
  if (t == "ascii" || t == "prefer_ascii") {
    out = "ascii";
    return true;
  }
  if (t.empty() || t == "entropy" || t == "prefer_entropy") {
    out = "entropy";
    return true;
  }
  return false;
}

Error BadMode(std::string_view mode) { return Error::Format("invalid ascii mode: {}", mode); }

}  // namespace

Result<ASCIIMode> ParseASCIIMode(std::string_view mode) {
  std::string t = Lower(utils::TrimSpace(mode));
  if (t == "ascii" || t == "prefer_ascii") return ASCIIMode{"ascii", "ascii"};
  if (t.empty() || t == "entropy" || t == "prefer_entropy") return ASCIIMode{"entropy", "entropy"};
  if (t.starts_with("up_")) {
    std::string_view rest = std::string_view(t).substr(3);
    size_t at = rest.find("_down_");
    if (at == std::string_view::npos) return BadMode(mode);
    ASCIIMode m;
    if (!LayoutToken(rest.substr(0, at), m.up) || !LayoutToken(rest.substr(at + 6), m.down)) return BadMode(mode);
    return m;
  }
  return BadMode(mode);
}

Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto m = ParseASCIIMode(mode);
  if (!m) return m.error();
  if (m->up == "ascii" && m->down == "ascii") return std::string("prefer_ascii");
  if (m->up == "entropy" && m->down == "entropy") return std::string("prefer_entropy");
  return "up_" + m->up + "_down_" + m->down;
}

uint32_t TableHintFingerprint(std::string_view key, std::string_view modeName, std::string_view upPattern,
                              std::string_view downPattern) {
  std::string in(kTableHintLabel);
  for (std::string_view f : {key, modeName}) {
    in += '\0';
    in += f;
  }
  for (std::string_view f : {upPattern, downPattern}) {
    in += '\0';
    in += Lower(utils::TrimSpace(f));
  }
  auto d = crypto::Digest(crypto::Hash::kSHA256, Bytes(in));
  return static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 | static_cast<uint32_t>(d[2]) << 8 | d[3];
}

struct TablePairBuilder {
  struct Pair {
    Table up, down;
  };

  static Result<std::shared_ptr<const ByteLayout>> Resolve(std::string_view layout, std::string_view pattern) {
    if (layout == "ascii") return ASCIILayout();
    if (!utils::TrimSpace(pattern).empty()) return NewCustomLayout(pattern);
    return EntropyLayout();
  }

  static void Fill(Table& t, const std::vector<Grid>& shuffled, std::shared_ptr<const ByteLayout> layout) {
    const auto& grids = GenerateAllGrids();
    const auto& sets = AllClueSets();
    const auto& ids = IdentifyingClueSets();
    for (int b = 0; b < 256; ++b) {
      const Grid& g = shuffled[b];
      size_t gi = static_cast<size_t>(std::lower_bound(grids.begin(), grids.end(), g) - grids.begin());
      for (uint16_t si : ids[gi]) {
        const auto& s = sets[si];
        std::array<uint8_t, 4> codes{};
        for (int k = 0; k < 4; ++k) codes[k] = layout->encodeHint[g[s[k]] - 1][s[k]];
        t.EncodeTable[b].push_back(codes);
        const auto& kw = layout->keyWeight;
        t.Map.Put(GroupKeyOfSum(kw[codes[0]] + kw[codes[1]] + kw[codes[2]] + kw[codes[3]]), static_cast<uint8_t>(b));
      }
    }
    t.PaddingPool = layout->paddingPool;
    t.IsASCII = layout->name == "ascii";
    t.layout = std::move(layout);
  }

  static Result<TablePtr> Build(std::string_view key, std::string_view tableType, std::string_view pattern) {
    auto mode = ParseASCIIMode(tableType);
    if (!mode) return mode.error();
    std::string upPattern, downPattern;
    if (mode->up == "entropy") upPattern = pattern;
    if (mode->down == "entropy") downPattern = pattern;
    auto name = NormalizeASCIIMode(tableType);
    if (!name) return name.error();
    uint32_t hint = TableHintFingerprint(key, *name, upPattern, downPattern);
    auto upLayout = Resolve(mode->up, upPattern);
    if (!upLayout) return upLayout.error();
    auto pair = std::make_shared<Pair>();
    auto shuffled = ShuffledGrids(key);
    Fill(pair->up, shuffled, *upLayout);
    pair->up.hint = hint;
    if (mode->up != mode->down) {
      auto downLayout = Resolve(mode->down, downPattern);
      if (!downLayout) return downLayout.error();
      Fill(pair->down, shuffled, *downLayout);
      pair->down.hint = hint;
      pair->up.opposite_ = &pair->down;
      pair->down.opposite_ = &pair->up;
    }
    return TablePtr(pair, &pair->up);
  }
};

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view tableType, std::string_view pattern) {
  return TablePairBuilder::Build(key, tableType, pattern);
}

}  // namespace veltrane::sudoku::obfs
