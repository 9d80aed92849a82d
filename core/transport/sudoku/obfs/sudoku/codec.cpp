#include "core/transport/sudoku/obfs/sudoku/codec.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltrane::sudoku::obfs {

namespace {

class CodecCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sudoku-codec"; }
  std::string message(int) const override { return std::string(kMapMissText); }
};
const CodecCategory& Category() {
  static const CodecCategory c;
  return c;
}
std::error_code MapMissCode() { return {1, Category()}; }

constexpr uint64_t kAlways = 1ull << 32;

}  // namespace

Error MapMissError() { return Error(MapMissCode()); }
bool IsMapMiss(const Error& e) { return e.Is(MapMissCode()); }

uint64_t PickPaddingThreshold(SudokuRand& rng, int paddingMin, int paddingMax) {
  int mn = std::max(paddingMin, 0);
  int mx = std::max(paddingMax, mn);
  mn = std::min(mn, 100);
  mx = std::min(mx, 100);
  uint64_t lo = static_cast<uint64_t>(mn) * (1ull << 31) / 50;
  uint64_t hi = static_cast<uint64_t>(mx) * (1ull << 31) / 50;
  if (hi <= lo) return lo;
  uint64_t r = rng.Uint32();
  return lo + (((hi - lo) * r) >> 32);
}

const std::array<std::array<uint8_t, 4>, 24>& GroupOrders() {
  static const std::array<std::array<uint8_t, 4>, 24> orders = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    std::array<uint8_t, 4> p{0, 1, 2, 3};
    size_t i = 0;
    do {
      out[i++] = p;
    } while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return orders;
}

namespace {

// Intn(n) on a draw; Intn takes no draw when n < 2.
inline uint32_t Below(uint32_t draw, uint32_t n) { return static_cast<uint32_t>((uint64_t{draw} * n) >> 32); }

// Padding never or always; EncodeSometimes does the rest.
enum class PadMode { kNever, kAlways };

// A padding slot on the draws at d; d moves past the draws taken.
template <PadMode kMode>
inline uint8_t* Slot(uint8_t* o, const uint32_t*& d, const uint8_t* pool, uint32_t np, uint32_t poolDraw) {
  if constexpr (kMode == PadMode::kAlways) {
    *o++ = pool[Below(d[0], np)];
    d += poolDraw;
  }
  return o;
}

template <PadMode kMode>
uint8_t* EncodeAll(uint8_t* o, const Table& t, SudokuRand& rng, std::span<const uint8_t> in) {
  const uint8_t* pool = t.PaddingPool.data();
  const uint32_t np = static_cast<uint32_t>(t.PaddingPool.size());
  const uint32_t poolDraw = np >= 2 ? 1 : 0;
  const auto& orders = GroupOrders();
  {
    SudokuRandAhead ahead(rng);
    const uint32_t* d = ahead.at();
    const uint32_t* dEnd = ahead.end();
    // A byte takes at most 2 draws per slot (5) and 2 for its group.
    constexpr ptrdiff_t kMaxDraws = 12;
    for (uint8_t b : in) {
      if (dEnd - d < kMaxDraws) {
        ahead.TakeTo(d);
        ahead.Ensure(kMaxDraws);
        d = ahead.at();
        dEnd = ahead.end();
      }
      o = Slot<kMode>(o, d, pool, np, poolDraw);
      const auto& groups = t.EncodeTable[b];
      const auto& g = groups[Below(d[0], static_cast<uint32_t>(groups.size()))];
      const auto& ord = orders[Below(d[1], 24)];
      d += 2;
      for (int j = 0; j < 4; ++j) {
        o = Slot<kMode>(o, d, pool, np, poolDraw);
        *o++ = g[ord[j]];
      }
    }
    if (dEnd - d < 2) {
      ahead.TakeTo(d);
      ahead.Ensure(2);
      d = ahead.at();
    }
    o = Slot<kMode>(o, d, pool, np, poolDraw);
    ahead.TakeTo(d);
  }
  return o;
}

// Bit i is set when draw i falls below the threshold, for the n (<= 64)
// draws at d.
inline uint64_t BelowMask(const uint32_t* d, size_t n, uint32_t threshold) {
  uint64_t m = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Unsigned compare through the signed one: both sides biased by 2^31.
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i thr = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(threshold)), bias);
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), bias);
    m |= static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v, thr)))) << i;
  }
#endif
  for (; i < n; ++i) m |= static_cast<uint64_t>(d[i] < threshold) << i;
  return m;
}

// What a byte's draws do in the padded form, for the pad decisions of its
// next draws (bit i: draw i falls below the threshold; 11 bits reach the
// fifth slot's decision). A byte is a slot, its two group draws, then four
// slots each before a code; a slot is a decision and, when it pads and the
// pool has more than one code, the pool draw after it. Bits 0-5: the draws
// the byte takes (7 to 12); 6-10: which slots pad; 11-14: where the group
// draws start; 15-30: the pool draws of slots 1 to 4 (slot 0's is draw 1).
struct PadStep {
  static constexpr uint32_t Of(uint32_t bits, uint32_t poolDraw) {
    uint32_t pos = 0, pads = 0, e = 0;
    for (uint32_t j = 0; j < 5; ++j) {
      uint32_t pad = (bits >> pos) & 1;
      pads |= pad << j;
      if (j > 0) e |= (pos + 1) << (15 + 4 * (j - 1));
      pos += 1 + (pad & poolDraw);
      if (j == 0) {
        e |= pos << 11;
        pos += 2;
      }
    }
    return e | pads << 6 | pos;
  }
  static constexpr size_t kBits = 11;
  using Steps = std::array<uint32_t, size_t{1} << kBits>;
  static constexpr Steps Make(uint32_t poolDraw) {
    Steps s{};
    for (uint32_t b = 0; b < s.size(); ++b) s[b] = Of(b, poolDraw);
    return s;
  }
};
constexpr PadStep::Steps kPadSteps[2] = {PadStep::Make(0), PadStep::Make(1)};

// The pad decisions of a padded write: the generator's blocks compared a
// block at a time into bit words, and m, the decisions from the draw at d
// on (the mask at any draw is a funnel shift of two words), so a refill
// compares nothing again.
struct PadDecisions {
  PadDecisions(SudokuRand& rng, uint32_t threshold) : ahead(rng), threshold(threshold) {
    Block();
    d = base;
  }
  void Block() {
    base = ahead.at();
    end = ahead.end();
    const size_t n = static_cast<size_t>(end - base);
    for (size_t w = 0; w < kWords; ++w) {
      words[w] = w * 64 < n ? BelowMask(base + w * 64, std::min<size_t>(64, n - w * 64), threshold) : 0;
    }
  }
  // m from the words at d, with the draws left up to a whole word.
  void Load() {
    const size_t pos = static_cast<size_t>(d - base), w = pos / 64, sh = pos % 64;
    m = words[w] >> sh;
    if (sh != 0) m |= words[w + 1] << (64 - sh);
    lim = d + std::min<ptrdiff_t>(64, end - d);
  }
  // At least need draws in m; true when that took a fresh block.
  bool Refill(ptrdiff_t need) {
    bool fresh = false;
    if (end - d < need) {
      ahead.TakeTo(d);
      ahead.Next();
      Block();
      d = base;
      fresh = true;
    }
    Load();
    return fresh;
  }
  // One block's words and one past it, zero for the shifts that reach over
  // its end.
  static constexpr size_t kWords = (SudokuRandAhead::kMaxDraws + 63) / 64 + 1;
  SudokuRandAhead ahead;
  const uint32_t threshold;
  uint64_t words[kWords];
  const uint32_t* base = nullptr;
  const uint32_t* end = nullptr;
  const uint32_t* d = nullptr;
  const uint32_t* lim = nullptr;  // the end of the draws in m
  uint64_t m = 0;                 // bit 0: the decision of the draw at d
};

// A byte takes at most 12 draws.
constexpr ptrdiff_t kByteDraws = 12;

// The slot after the last byte; the draws taken go back to the generator.
uint8_t* FinishPadded(uint8_t* o, PadDecisions& p, const uint8_t* pool, uint32_t np, uint32_t poolDraw) {
  if (p.lim - p.d < 2) p.Refill(2);
  const uint32_t pad = static_cast<uint32_t>(p.m & 1);
  *o = pool[Below(p.d[1], np)];
  o += pad;
  p.ahead.TakeTo(p.d + 1 + (pad & poolDraw));
  return o;
}

// The padded form. Where a byte's draws lie depends on whether the slots
// before it padded; one table step per byte (from the decisions of its next
// draws) tells where its draws are and how many it takes, so the only chain
// from byte to byte is a lookup and a shift.
uint8_t* EncodeSometimes(uint8_t* o, const Table& t, SudokuRand& rng, uint32_t threshold, std::span<const uint8_t> in) {
  const uint8_t* pool = t.PaddingPool.data();
  const uint32_t np = static_cast<uint32_t>(t.PaddingPool.size());
  const uint32_t poolDraw = np >= 2 ? 1 : 0;
  const uint32_t* steps = kPadSteps[poolDraw].data();
  const auto& orders = GroupOrders();
  PadDecisions p(rng, threshold);
  // The chain from byte to byte in registers, back in p around a refill.
  const uint32_t* d = p.d;
  const uint32_t* lim = p.lim;
  uint64_t m = p.m;
  for (uint8_t b : in) {
    if (lim - d < kByteDraws) {
      p.d = d;
      p.Refill(kByteDraws);
      d = p.d;
      lim = p.lim;
      m = p.m;
    }
    const uint32_t e = steps[m & ((1u << PadStep::kBits) - 1)];
    const uint32_t* g0 = d + ((e >> 11) & 15);
    const auto& groups = t.EncodeTable[b];
    const auto& g = groups[Below(g0[0], static_cast<uint32_t>(groups.size()))];
    const auto& ord = orders[Below(g0[1], 24)];
    *o = pool[Below(d[1], np)];
    o += (e >> 6) & 1;
    for (int j = 0; j < 4; ++j) {
      *o = pool[Below(d[(e >> (15 + 4 * j)) & 15], np)];
      o += (e >> (7 + j)) & 1;
      *o++ = g[ord[j]];
    }
    const uint32_t took = e & 63;
    d += took;
    m >>= took;
  }
  p.d = d;
  p.m = m;
  return FinishPadded(o, p, pool, np, poolDraw);
}

#if defined(__x86_64__)
// Where a byte's bytes go in the padded form, by which of its five slots
// pad: a shuffle of a register that holds the pool bytes of the byte's
// next twelve draws (0-11) and its four codes in order (12-15), and the
// count it writes. Pad slot j takes the pool draw after its decision (any
// draw when the pool has one code: every draw picks it).
struct PadShuffles {
  uint8_t mask[32][16];
  uint8_t len[32];
};
constexpr PadShuffles MakePadShuffles(uint32_t poolDraw) {
  PadShuffles s{};
  for (uint32_t p = 0; p < 32; ++p) {
    for (auto& b : s.mask[p]) b = 0x80;
    uint32_t pos = 0, k = 0;
    for (uint32_t j = 0; j < 5; ++j) {
      const uint32_t pad = (p >> j) & 1;
      if (pad) s.mask[p][k++] = static_cast<uint8_t>(pos + 1);
      pos += 1 + (pad & poolDraw);
      if (j == 0) {
        pos += 2;
      } else {
        s.mask[p][k++] = static_cast<uint8_t>(12 + j - 1);
      }
    }
    s.len[p] = static_cast<uint8_t>(k);
  }
  return s;
}
constexpr PadShuffles kPadShuffles[2] = {MakePadShuffles(0), MakePadShuffles(1)};

// The 24 orders as shuffles that put a group's codes (bytes 0-3) in order
// at bytes 12-15.
struct OrderShuffles {
  uint8_t mask[24][16];
};
const OrderShuffles& GroupOrderShuffles() {
  static const OrderShuffles s = [] {
    OrderShuffles out{};
    const auto& orders = GroupOrders();
    for (size_t o = 0; o < 24; ++o) {
      for (auto& b : out.mask[o]) b = 0x80;
      for (size_t j = 0; j < 4; ++j) out.mask[o][12 + j] = orders[o][j];
    }
    return out;
  }();
  return s;
}

// The pool byte each of the n draws at d picks, into out (room for n + 32);
// the pool (at most 64 codes) padded to 64 bytes in pool64. The picks are
// four 16-byte table shuffles chosen between by the pick's bits 4 and 5.
__attribute__((target("avx2"))) void PoolBytesAVX2(const uint32_t* d, size_t n, const uint8_t* pool64, uint32_t np,
                                                   uint8_t* out) {
  const __m256i npv = _mm256_set1_epi64x(np);
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i part[4];
  for (size_t q = 0; q < 4; ++q) {
    part[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pool64 + 16 * q)));
  }
  for (size_t i = 0; i < n; i += 32) {
    __m256i idx[4];
    const bool whole = n - i >= 32;
    for (size_t q = 0; q < 4; ++q) {
      const int* at = reinterpret_cast<const int*>(d + i + 8 * q);
      __m256i v;
      if (whole) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      } else {
        const int left = static_cast<int>(n - i) - static_cast<int>(8 * q);
        v = _mm256_maskload_epi32(at, _mm256_cmpgt_epi32(_mm256_set1_epi32(left), iota));
      }
      // Below(v, np): the high halves of the products.
      const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(v, npv), 32);
      const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(v, 32), npv);
      idx[q] = _mm256_blend_epi32(even, odd, 0xAA);
    }
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packus_epi32(idx[0], idx[1]), _mm256_packus_epi32(idx[2], idx[3])), order);
    const __m256i b4 = _mm256_slli_epi16(w, 3), b5 = _mm256_slli_epi16(w, 2);
    const __m256i lo = _mm256_blendv_epi8(_mm256_shuffle_epi8(part[0], w), _mm256_shuffle_epi8(part[1], w), b4);
    const __m256i hi = _mm256_blendv_epi8(_mm256_shuffle_epi8(part[2], w), _mm256_shuffle_epi8(part[3], w), b4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(lo, hi, b5));
  }
}

// The padded form with the byte's bytes put in place by two shuffles: the
// pool bytes of a block's draws are picked for the whole block first, and a
// byte's group codes are ordered into the register that holds the pool
// bytes of its draws.
__attribute__((target("avx2"))) uint8_t* EncodeSometimesAVX2(uint8_t* o, const Table& t, SudokuRand& rng,
                                                             uint32_t threshold, std::span<const uint8_t> in) {
  const uint8_t* pool = t.PaddingPool.data();
  const uint32_t np = static_cast<uint32_t>(t.PaddingPool.size());
  const uint32_t poolDraw = np >= 2 ? 1 : 0;
  const uint32_t* steps = kPadSteps[poolDraw].data();
  const PadShuffles& sh = kPadShuffles[poolDraw];
  const OrderShuffles& ords = GroupOrderShuffles();
  uint8_t pool64[64] = {};
  std::memcpy(pool64, pool, np);
  const std::array<uint8_t, 4>* gp[256];
  uint32_t gn[256];
  for (size_t b = 0; b < 256; ++b) {
    gp[b] = t.EncodeTable[b].data();
    gn[b] = static_cast<uint32_t>(t.EncodeTable[b].size());
  }
  PadDecisions p(rng, threshold);
  uint8_t picks[SudokuRandAhead::kMaxDraws + 32] = {};
  auto pick = [&] { PoolBytesAVX2(p.base, static_cast<size_t>(p.end - p.base), pool64, np, picks); };
  pick();
  const uint8_t(*masks)[16] = sh.mask;
  const uint8_t* lens = sh.len;
  // The chain from byte to byte in registers, back in p around a refill;
  // pk: the pool picks of the draws at d.
  const uint32_t* d = p.d;
  const uint32_t* lim = p.lim;
  uint64_t m = p.m;
  const uint8_t* pk = picks;
  for (uint8_t b : in) {
    if (lim - d < kByteDraws) {
      p.d = d;
      if (p.Refill(kByteDraws)) pick();
      d = p.d;
      lim = p.lim;
      m = p.m;
      pk = picks + (d - p.base);
    }
    const uint32_t e = steps[m & ((1u << PadStep::kBits) - 1)];
    const uint32_t* g0 = d + ((e >> 11) & 15);
    uint32_t gw;
    std::memcpy(&gw, gp[b][Below(g0[0], gn[b])].data(), 4);
    const __m128i codes = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(gw)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(ords.mask[Below(g0[1], 24)])));
    const __m128i v = _mm_blend_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pk)), codes, 0x8);
    const uint32_t pads = (e >> 6) & 31;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks[pads]))));
    o += lens[pads];
    const uint32_t took = e & 63;
    d += took;
    pk += took;
    m >>= took;
  }
  p.d = d;
  p.m = m;
  return FinishPadded(o, p, pool, np, poolDraw);
}
#endif

}  // namespace

size_t EncodeSudokuPayload(uint8_t* out, const Table& t, SudokuRand& rng, uint64_t threshold,
                           std::span<const uint8_t> in) {
  uint8_t* o;
  if (threshold == 0) {
    o = EncodeAll<PadMode::kNever>(out, t, rng, in);
  } else if (threshold >= kAlways) {
    o = EncodeAll<PadMode::kAlways>(out, t, rng, in);
  } else {
#if defined(__x86_64__)
    if (SudokuLanesUseAVX2() && t.PaddingPool.size() <= 64) {
      o = EncodeSometimesAVX2(out, t, rng, static_cast<uint32_t>(threshold), in);
    } else {
      o = EncodeSometimes(out, t, rng, static_cast<uint32_t>(threshold), in);
    }
#else
    o = EncodeSometimes(out, t, rng, static_cast<uint32_t>(threshold), in);
#endif
  }
  return static_cast<size_t>(o - out);
}

void EncodeSudokuPayload(std::vector<uint8_t>& out, const Table& t, SudokuRand& rng, uint64_t threshold,
                         std::span<const uint8_t> in) {
  const size_t start = out.size();
  out.resize(start + SudokuPayloadBound(in.size()));
  out.resize(start + EncodeSudokuPayload(out.data() + start, t, rng, threshold, in));
}

size_t PendingBuffer::Take(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), size());
  if (n > 0) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Clear();
  return n;
}

namespace {

// The hint codes of raw[0, n) in order to out, padding dropped, one byte at
// a time with no branch on what it is; the count written.
size_t CompactHintsPortable(const uint8_t* in, size_t n, uint8_t* out, const ByteLayout& l) {
  const bool* isHint = l.hintTable.data();
  // Eight bytes that all pass the layout's mask are all hints.
  const uint64_t mask8 = 0x0101010101010101ull * l.hintMask, value8 = 0x0101010101010101ull * l.hintValue;
  size_t m = 0, i = 0;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if ((w & mask8) == value8) {
      std::memcpy(out + m, &w, 8);
      m += 8;
      i += 8;
      continue;
    }
    for (const size_t e8 = i + 8; i < e8; ++i) {
      out[m] = in[i];
      m += isHint[in[i]];
    }
  }
  for (; i < n; ++i) {
    out[m] = in[i];
    m += isHint[in[i]];
  }
  return m;
}

#if defined(__x86_64__)
bool CpuHasCompress() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi2");
}

// 64 bytes a step: the nibble lookups mark the hints, a compress packs them
// to the front of a register, a whole-register store writes them (the
// memory form of the compress is slow on some CPUs). out needs 64 bytes of
// room past the count.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) size_t CompactHintsAVX512(const uint8_t* in, size_t n,
                                                                                          uint8_t* out,
                                                                                          const ByteLayout& l) {
  // (The zero-masked broadcast: g++ 12 warns on the plain one's undefined source.)
  const __m512i lo =
      _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.hintLo.data())));
  const __m512i hi =
      _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.hintHi.data())));
  const __m512i nib = _mm512_set1_epi8(0x0F);
  size_t m = 0;
  for (size_t i = 0; i < n; i += 64) {
    const __mmask64 live = n - i >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - i)) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(live, in + i);
    const __m512i a = _mm512_shuffle_epi8(lo, _mm512_and_si512(v, nib));
    const __m512i b = _mm512_shuffle_epi8(hi, _mm512_and_si512(_mm512_srli_epi16(v, 4), nib));
    const __mmask64 k = _mm512_mask_test_epi8_mask(live, a, b);
    _mm512_storeu_si512(out + m, _mm512_maskz_compress_epi8(k, v));
    m += static_cast<size_t>(__builtin_popcountll(k));
  }
  return m;
}

std::atomic<bool> portableCompact{!CpuHasCompress()};
#else
bool CpuHasCompress() { return false; }
std::atomic<bool> portableCompact{true};
#endif

}  // namespace

bool SudokuDecodeUsesAVX512() { return !portableCompact.load(std::memory_order_relaxed); }
void SetSudokuDecodePortable(bool portable) {
  portableCompact.store(portable || !CpuHasCompress(), std::memory_order_relaxed);
}

Result<size_t> SudokuDecoder::Decode(std::span<const uint8_t> raw, std::span<uint8_t> out, PendingBuffer& pending) {
  const ByteLayout& l = *t_->layout;
  const GroupDecoder group(*t_);
#if defined(__x86_64__)
  const bool simd = l.hintNibbles && !portableCompact.load(std::memory_order_relaxed);
#endif
  const uint8_t* in = raw.data();
  uint8_t* o = out.data();
  const size_t cap = out.size();
  size_t n = 0;
  // Chunk by chunk: first the hint codes without the padding between them
  // (no branch per byte, padding comes at random), then whole groups.
  constexpr size_t kChunk = 1024;
  uint8_t codes[4 + kChunk + 64];
  size_t i = 0;
  while (i < raw.size()) {
    std::memcpy(codes, hint_.data(), hint_.size());
    size_t m = static_cast<size_t>(count_);
    const size_t len = std::min(raw.size() - i, kChunk);
#if defined(__x86_64__)
    if (simd) {
      m += CompactHintsAVX512(in + i, len, codes + m, l);
    } else {
      m += CompactHintsPortable(in + i, len, codes + m, l);
    }
#else
    m += CompactHintsPortable(in + i, len, codes + m, l);
#endif
    i += len;
    // Keys first, their buckets asked for, then the lookups: the misses of
    // a chunk's groups overlap instead of coming one after another.
    uint32_t keys[(kChunk + 4) / 4];
    const size_t groups = m / 4;
    for (size_t g = 0; g < groups; ++g) {
      keys[g] = group.Key(codes + 4 * g);
      group.Prefetch(keys[g]);
    }
    // The groups out has room for, then the rest into pending at once.
    const size_t direct = std::min(groups, cap - n);
    size_t g = 0;
    for (; g < direct; ++g) {
      const int v = group.Lookup(keys[g]);
      if (v < 0) {
        count_ = 0;
        return MapMissError();
      }
      o[n++] = static_cast<uint8_t>(v);
    }
    if (g < groups) {
      uint8_t spill[(kChunk + 4) / 4];
      size_t k = 0;
      for (; g < groups; ++g) {
        const int v = group.Lookup(keys[g]);
        if (v < 0) {
          pending.Append(std::span<const uint8_t>(spill, k));
          count_ = 0;
          return MapMissError();
        }
        spill[k++] = static_cast<uint8_t>(v);
      }
      pending.Append(std::span<const uint8_t>(spill, k));
    }
    const size_t k = 4 * groups;
    count_ = static_cast<int>(m - k);
    std::memcpy(hint_.data(), codes + k, static_cast<size_t>(count_));
  }
  return n;
}

PackedEncoder::PackedEncoder(TablePtr t, int paddingMin, int paddingMax) : t_(std::move(t)) {
  threshold_ = PickPaddingThreshold(rng_, paddingMin, paddingMax);
  for (uint8_t c : t_->PaddingPool) {
    if (c != t_->layout->padMarker) pool_.push_back(c);
  }
}

PackedEncoder::PackedEncoder(TablePtr t, int paddingMin, int paddingMax, uint64_t seed) : t_(std::move(t)), rng_(seed) {
  threshold_ = PickPaddingThreshold(rng_, paddingMin, paddingMax);
  for (uint8_t c : t_->PaddingPool) {
    if (c != t_->layout->padMarker) pool_.push_back(c);
  }
}

void PackedEncoder::Pad(std::vector<uint8_t>& out) {
  if (threshold_ == 0 || rng_.Uint32() >= threshold_) return;
  uint64_t r = rng_.Uint32();
  out.push_back(pool_[(pool_.size() * r) >> 32]);
}

void PackedEncoder::Emit(std::vector<uint8_t>& out, uint8_t g) {
  Pad(out);
  out.push_back(t_->layout->encodeGroup[g & 63]);
}

void PackedEncoder::Push(std::vector<uint8_t>& out, uint8_t b) {
  bitBuf_ = bitBuf_ << 8 | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    uint8_t g = static_cast<uint8_t>(bitBuf_ >> bitCount_);
    bitBuf_ &= (1ull << bitCount_) - 1;
    Emit(out, g);
  }
}

void PackedEncoder::Encode(std::vector<uint8_t>& out, std::span<const uint8_t> in) {
  if (in.empty()) return;
  uint32_t np = static_cast<uint32_t>(pool_.size());
  if (threshold_ != 0) {
    out.reserve(out.size() + 3 * in.size() / 2 + 32);
  } else {
    out.reserve(out.size() + (in.size() + 2) / 3 * 4 + 32);
  }
  // A prefix with padding that is always there, so short writes are not
  // bare group codes.
  out.push_back(pool_[rng_.Intn(np)]);
  if (rng_.Intn(2) == 0) out.push_back(pool_[rng_.Intn(np)]);
  size_t prefix = std::min<size_t>(in.size(), 14);
  uint32_t gap = rng_.Intn(2) + 1, since = 0;
  size_t i = 0;
  for (; i < prefix; ++i) {
    Push(out, in[i]);
    if (++since == gap) {
      out.push_back(pool_[rng_.Intn(np)]);
      since = 0;
      gap = rng_.Intn(2) + 1;
    }
  }
  while (bitCount_ != 0 && i < in.size()) Push(out, in[i++]);
  if (size_t blocks = (in.size() - i) / 3; blocks > 0) {
    // Three bytes in four codes, each after an optional padding code: the
    // pad draws are read ahead so no branch depends on them.
    const size_t start = out.size();
    out.resize(start + 8 * blocks);
    uint8_t* o = out.data() + start;
    const uint8_t* enc = t_->layout->encodeGroup.data();
    const uint8_t* pool = pool_.data();
    const uint64_t npool = pool_.size(), threshold = threshold_;
    const uint8_t* p = in.data() + i;
    i += 3 * blocks;
    if (threshold == 0) {
      for (; blocks > 0; --blocks, p += 3) {
        o[0] = enc[p[0] >> 2];
        o[1] = enc[(p[0] & 3) << 4 | p[1] >> 4];
        o[2] = enc[(p[1] & 15) << 2 | p[2] >> 6];
        o[3] = enc[p[2] & 63];
        o += 4;
      }
    } else {
      // The pad decisions as a mask, as in EncodeSometimes.
      SudokuRandAhead ahead(rng_);
      const uint32_t* d = ahead.at();
      const uint32_t* lim = d;
      uint64_t m = 0;
      auto emit = [&](uint32_t g) {
        uint32_t pad = static_cast<uint32_t>(m & 1);
        *o = pool[(npool * d[1]) >> 32];
        o += pad;
        d += 1 + pad;
        m >>= 1 + pad;
        *o++ = enc[g];
      };
      for (; blocks > 0; --blocks, p += 3) {
        if (lim - d < 8) {
          ahead.TakeTo(d);
          ahead.Ensure(8);
          d = ahead.at();
          size_t n = std::min<size_t>(64, static_cast<size_t>(ahead.end() - d));
          m = threshold >= kAlways ? ~uint64_t{0} : BelowMask(d, n, static_cast<uint32_t>(threshold));
          lim = d + n;
        }
        emit(p[0] >> 2);
        emit((p[0] & 3) << 4 | p[1] >> 4);
        emit((p[1] & 15) << 2 | p[2] >> 6);
        emit(p[2] & 63);
      }
      ahead.TakeTo(d);
    }
    out.resize(static_cast<size_t>(o - out.data()));
  }
  while (i < in.size()) Push(out, in[i++]);
  if (bitCount_ > 0) {
    Emit(out, static_cast<uint8_t>(bitBuf_ << (6 - bitCount_)));
    bitBuf_ = 0;
    bitCount_ = 0;
    out.push_back(t_->layout->padMarker);
  }
  Pad(out);
}

void PackedEncoder::Flush(std::vector<uint8_t>& out) {
  if (bitCount_ >= 1) {
    out.push_back(t_->layout->encodeGroup[(bitBuf_ << (6 - bitCount_)) & 63]);
    out.push_back(t_->layout->padMarker);
    bitBuf_ = 0;
    bitCount_ = 0;
  }
  Pad(out);
}

PackedDecoder::PackedDecoder(TablePtr t) : t_(std::move(t)) {
  const ByteLayout& l = *t_->layout;
  values_.fill(kSkip);
  values_[l.padMarker] = kMarker;
  for (int b = 0; b < 256; ++b) {
    if (l.hintTable[b]) values_[b] = l.decodeGroup[b];
  }
}

size_t PackedDecoder::Decode(std::span<const uint8_t> raw, std::span<uint8_t> out, PendingBuffer& pending) {
  const uint8_t* values = values_.data();
  const uint8_t* in = raw.data();
  uint8_t* o = out.data();
  const size_t cap = out.size();
  size_t n = 0;
  // Chunk by chunk: the group values and markers without the padding (no
  // branch per byte), then four values to three bytes where they line up.
  constexpr size_t kChunk = 1024;
  uint8_t vals[kChunk];
  auto one = [&](uint8_t v) {
    if (v == kMarker) {
      Reset();
      return;
    }
    bits_ = bits_ << 6 | v;
    count_ += 6;
    if (count_ >= 8) {
      count_ -= 8;
      uint8_t b = static_cast<uint8_t>(bits_ >> count_);
      bits_ &= (1ull << count_) - 1;
      if (n < cap) {
        o[n++] = b;
      } else {
        pending.Push(b);
      }
    }
  };
  size_t i = 0;
  while (i < raw.size()) {
    // Single bytes until the bits line up again (a chunk ends anywhere).
    for (; count_ != 0 && i < raw.size(); ++i) {
      if (values[in[i]] != kSkip) one(values[in[i]]);
    }
    // Whole groups straight from raw while they line up (no padding).
    if (count_ == 0) {
      for (; i + 4 <= raw.size() && n + 3 <= cap; i += 4) {
        uint32_t g0 = values[in[i]], g1 = values[in[i + 1]], g2 = values[in[i + 2]], g3 = values[in[i + 3]];
        if ((g0 | g1 | g2 | g3) & (kMarker | kSkip)) break;
        o[n++] = static_cast<uint8_t>(g0 << 2 | g1 >> 4);
        o[n++] = static_cast<uint8_t>((g1 & 15) << 4 | g2 >> 2);
        o[n++] = static_cast<uint8_t>((g2 & 3) << 6 | g3);
      }
      if (i == raw.size()) break;
    }
    const size_t end = std::min(raw.size(), i + kChunk);
    size_t m = 0;
    for (; i < end; ++i) {
      uint8_t v = values[in[i]];
      vals[m] = v;
      m += v != kSkip;
    }
    size_t k = 0;
    while (k < m) {
      if (count_ == 0 && k + 4 <= m && n + 3 <= cap) {
        uint32_t g0 = vals[k], g1 = vals[k + 1], g2 = vals[k + 2], g3 = vals[k + 3];
        if (((g0 | g1 | g2 | g3) & kMarker) == 0) {
          o[n++] = static_cast<uint8_t>(g0 << 2 | g1 >> 4);
          o[n++] = static_cast<uint8_t>((g1 & 15) << 4 | g2 >> 2);
          o[n++] = static_cast<uint8_t>((g2 & 3) << 6 | g3);
          k += 4;
          continue;
        }
      }
      one(vals[k++]);
    }
  }
  return n;
}

CodecConnBase::CodecConnBase(net::ConnPtr c, std::vector<uint8_t> preread, bool record)
    : net::WrapperConn(std::move(c)), raw_(kRawBufferSize), recording_(record), preread_(std::move(preread)) {}

void CodecConnBase::StopRecording() {
  std::lock_guard lk(recordLock_);
  recording_ = false;
  recorder_ = {};
}

std::vector<uint8_t> CodecConnBase::GetBufferedAndRecorded() {
  std::lock_guard lk(recordLock_);
  std::vector<uint8_t> out = recorder_;
  out.insert(out.end(), preread_.begin() + static_cast<ptrdiff_t>(prereadOff_), preread_.end());
  return out;
}

asio::awaitable<net::IoResult> CodecConnBase::ReadRaw(size_t limit) {
  limit = std::min(limit, raw_.size());
  net::IoResult r;
  if (prereadOff_ < preread_.size()) {
    std::lock_guard lk(recordLock_);
    r.n = std::min(limit, preread_.size() - prereadOff_);
    std::memcpy(raw_.data(), preread_.data() + prereadOff_, r.n);
    prereadOff_ += r.n;
    if (prereadOff_ == preread_.size()) {
      preread_ = {};
      prereadOff_ = 0;
    }
  } else {
    r = co_await conn_->Read(std::span<uint8_t>(raw_.data(), limit));
  }
  if (r.n > 0 && recording_.load(std::memory_order_acquire)) {
    std::lock_guard lk(recordLock_);
    if (recording_) recorder_.insert(recorder_.end(), raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(r.n));
  }
  co_return r;
}

asio::awaitable<net::IoResult> CodecConnBase::ReadDecoded(std::span<uint8_t> b, size_t perByte, DecodeFn decode,
                                                          std::function<void()> atEOF) {
  if (b.empty()) co_return net::IoResult{};
  if (!pending_.empty()) co_return net::IoResult{pending_.Take(b), {}};
  size_t produced = 0;
  std::error_code err;
  for (;;) {
    // Raw reads stay close to what was asked for, so pending bytes stay few.
    size_t w = b.size() - produced;
    size_t limit = kRawBufferSize;
    if (w > 0 && perByte * w + 64 <= kRawBufferSize) limit = perByte * w + 64;
    auto r = co_await ReadRaw(limit);
    if (r.n > 0) {
      auto d = decode(std::span<const uint8_t>(raw_.data(), r.n), b.subspan(produced));
      if (!d) co_return net::IoResult{0, d.error().Code()};
      produced += *d;
    }
    if (r.ec) {
      err = r.ec;
      if (IsEOFCode(err)) atEOF();
      break;
    }
    if (produced > 0) co_return net::IoResult{produced, {}};
    if (!pending_.empty()) co_return net::IoResult{pending_.Take(b), {}};
  }
  // Bytes decoded before an error go out first; the error comes next time.
  if (produced > 0) co_return net::IoResult{produced, {}};
  if (!pending_.empty()) co_return net::IoResult{pending_.Take(b), {}};
  co_return net::IoResult{0, err};
}

Conn::Conn(net::ConnPtr c, TablePtr t, int paddingMin, int paddingMax, bool record, std::vector<uint8_t> preread,
           std::optional<uint64_t> seed)
    : CodecConnBase(std::move(c), std::move(preread), record), t_(t), dec_(t) {
  if (seed) rng_ = SudokuRand(*seed);
  threshold_ = PickPaddingThreshold(rng_, paddingMin, paddingMax);
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  auto decode = [this](std::span<const uint8_t> raw, std::span<uint8_t> out) -> Result<size_t> {
    auto d = dec_.Decode(raw, out, pending_);
    if (!d) mapMissed_ = true;
    return d;
  };
  return ReadDecoded(b, 9, decode, [] {});
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard guard(writeMu_);
  // The encoder writes every byte it hands out: the room is not cleared.
  const size_t need = SudokuPayloadBound(b.size());
  if (writeBuf_.Cap() < need) writeBuf_ = buf::Buffer::NewSize(need);
  const std::span<const uint8_t> wire(writeBuf_.FreeBytes().data(),
                                      EncodeSudokuPayload(writeBuf_.FreeBytes().data(), *t_, rng_, threshold_, b));
  auto r = co_await conn_->Write(wire);
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{b.size(), {}};
}

PackedConn::PackedConn(net::ConnPtr c, TablePtr t, int paddingMin, int paddingMax, std::vector<uint8_t> preread,
                       std::optional<uint64_t> seed)
    : CodecConnBase(std::move(c), std::move(preread), false), enc_(t, paddingMin, paddingMax, seed), dec_(t) {
  writeBuf_.reserve(4096);
}

asio::awaitable<net::IoResult> PackedConn::Read(std::span<uint8_t> b) {
  auto decode = [this](std::span<const uint8_t> raw, std::span<uint8_t> out) -> Result<size_t> {
    return dec_.Decode(raw, out, pending_);
  };
  return ReadDecoded(b, 2, decode, [this] { dec_.Reset(); });
}

asio::awaitable<net::IoResult> PackedConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (auto ec = co_await writeMu_.Lock()) co_return net::IoResult{0, ec};
  runtime::AsyncLockGuard guard(writeMu_);
  writeBuf_.clear();
  enc_.Encode(writeBuf_, b);
  auto r = co_await conn_->Write(writeBuf_);
  if (r.ec) co_return net::IoResult{0, r.ec};
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<std::error_code> PackedConn::Flush() {
  if (auto ec = co_await writeMu_.Lock()) co_return ec;
  runtime::AsyncLockGuard guard(writeMu_);
  writeBuf_.clear();
  enc_.Flush(writeBuf_);
  if (writeBuf_.empty()) co_return std::error_code{};
  auto r = co_await conn_->Write(writeBuf_);
  co_return r.ec;
}

}  // namespace veltrane::sudoku::obfs
