#include "core/transport/sudoku/obfs/sudoku/codec.h"

#include <algorithm>
#include <cstring>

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

inline void PaddingSlot(std::vector<uint8_t>& out, const Table& t, SudokuRand& rng, uint64_t threshold) {
  if (threshold == 0) return;
  if (threshold < kAlways && rng.Uint32() >= threshold) return;
  out.push_back(t.PaddingPool[rng.Intn(static_cast<uint32_t>(t.PaddingPool.size()))]);
}

}  // namespace

void EncodeSudokuPayload(std::vector<uint8_t>& out, const Table& t, SudokuRand& rng, uint64_t threshold,
                         std::span<const uint8_t> in) {
  const auto& orders = GroupOrders();
  if (threshold == 0) {
    out.reserve(out.size() + 4 * in.size());
    for (uint8_t b : in) {
      const auto& groups = t.EncodeTable[b];
      const auto& g = groups[rng.Intn(static_cast<uint32_t>(groups.size()))];
      const auto& o = orders[rng.Intn(24)];
      out.insert(out.end(), {g[o[0]], g[o[1]], g[o[2]], g[o[3]]});
    }
    return;
  }
  out.reserve(out.size() + 6 * in.size() + 1);
  for (uint8_t b : in) {
    PaddingSlot(out, t, rng, threshold);
    const auto& groups = t.EncodeTable[b];
    const auto& g = groups[rng.Intn(static_cast<uint32_t>(groups.size()))];
    const auto& o = orders[rng.Intn(24)];
    for (int j = 0; j < 4; ++j) {
      PaddingSlot(out, t, rng, threshold);
      out.push_back(g[o[j]]);
    }
  }
  PaddingSlot(out, t, rng, threshold);
}

size_t PendingBuffer::Take(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), size());
  if (n > 0) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Clear();
  return n;
}

Result<size_t> SudokuDecoder::Decode(std::span<const uint8_t> raw, std::span<uint8_t> out, PendingBuffer& pending) {
  const ByteLayout& l = *t_->layout;
  const DecodeMap& map = t_->Map;
  size_t n = 0;
  auto deliver = [&](uint8_t v) {
    if (n < out.size()) {
      out[n++] = v;
    } else {
      pending.Push(v);
    }
  };
  size_t i = 0;
  while (i < raw.size()) {
    if (count_ == 0 && n < out.size() && i + 4 <= raw.size() && l.hintTable[raw[i]] && l.hintTable[raw[i + 1]] &&
        l.hintTable[raw[i + 2]] && l.hintTable[raw[i + 3]]) {
      int v = map.Get(DecodeKey(raw[i], raw[i + 1], raw[i + 2], raw[i + 3]));
      if (v < 0) return MapMissError();
      out[n++] = static_cast<uint8_t>(v);
      i += 4;
      continue;
    }
    uint8_t c = raw[i++];
    if (!l.hintTable[c]) continue;
    hint_[count_++] = c;
    if (count_ == 4) {
      count_ = 0;
      int v = map.Get(DecodeKey(hint_[0], hint_[1], hint_[2], hint_[3]));
      if (v < 0) return MapMissError();
      deliver(static_cast<uint8_t>(v));
    }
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
  auto block = [&](const uint8_t* p) {
    Emit(out, static_cast<uint8_t>(p[0] >> 2));
    Emit(out, static_cast<uint8_t>((p[0] & 3) << 4 | p[1] >> 4));
    Emit(out, static_cast<uint8_t>((p[1] & 15) << 2 | p[2] >> 6));
    Emit(out, static_cast<uint8_t>(p[2] & 63));
  };
  while (in.size() - i >= 12) {
    for (int k = 0; k < 4; ++k, i += 3) block(in.data() + i);
  }
  while (in.size() - i >= 3) {
    block(in.data() + i);
    i += 3;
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

size_t PackedDecoder::Decode(std::span<const uint8_t> raw, std::span<uint8_t> out, PendingBuffer& pending) {
  const ByteLayout& l = *t_->layout;
  size_t n = 0;
  size_t i = 0;
  while (i < raw.size()) {
    if (count_ == 0 && n + 3 <= out.size() && i + 4 <= raw.size() && l.hintTable[raw[i]] && l.hintTable[raw[i + 1]] &&
        l.hintTable[raw[i + 2]] && l.hintTable[raw[i + 3]]) {
      uint8_t g0 = l.decodeGroup[raw[i]], g1 = l.decodeGroup[raw[i + 1]];
      uint8_t g2 = l.decodeGroup[raw[i + 2]], g3 = l.decodeGroup[raw[i + 3]];
      out[n++] = static_cast<uint8_t>(g0 << 2 | g1 >> 4);
      out[n++] = static_cast<uint8_t>((g1 & 15) << 4 | g2 >> 2);
      out[n++] = static_cast<uint8_t>((g2 & 3) << 6 | g3);
      i += 4;
      continue;
    }
    uint8_t c = raw[i++];
    if (l.hintTable[c]) {
      bits_ = bits_ << 6 | l.decodeGroup[c];
      count_ += 6;
      if (count_ >= 8) {
        count_ -= 8;
        uint8_t v = static_cast<uint8_t>(bits_ >> count_);
        bits_ &= (1ull << count_) - 1;
        if (n < out.size()) {
          out[n++] = v;
        } else {
          pending.Push(v);
        }
      }
    } else if (c == l.padMarker) {
      Reset();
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
  writeBuf_.reserve(4096);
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
  writeBuf_.clear();
  EncodeSudokuPayload(writeBuf_, *t_, rng_, threshold_, b);
  auto r = co_await conn_->Write(writeBuf_);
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
