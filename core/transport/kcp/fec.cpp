#include "core/transport/kcp/fec.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace veltrane::transport::kcp {

namespace {

struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  std::array<std::array<uint8_t, 256>, 256> mul{};
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; i++) {
      exp[size_t(i)] = uint8_t(x);
      log[size_t(x)] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; i++) exp[size_t(i)] = exp[size_t(i - 255)];
    for (int a = 1; a < 256; a++)
      for (int b = 1; b < 256; b++) mul[size_t(a)][size_t(b)] = exp[size_t(log[size_t(a)] + log[size_t(b)])];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return mul[a][b]; }
  uint8_t Inv(uint8_t a) const { return exp[size_t(255 - log[a])]; }
  uint8_t Pow(uint8_t a, int n) const {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[size_t((log[a] * n) % 255)];
  }
};

const Gf& G() {
  static const Gf g;
  return g;
}

// Inverts the n x n matrix m in place; false when it is singular.
bool Invert(std::vector<uint8_t>& m, int n) {
  const Gf& g = G();
  std::vector<uint8_t> inv(size_t(n * n), 0);
  for (int i = 0; i < n; i++) inv[size_t(i * n + i)] = 1;
  for (int c = 0; c < n; c++) {
    int p = c;
    while (p < n && m[size_t(p * n + c)] == 0) p++;
    if (p == n) return false;
    if (p != c)
      for (int k = 0; k < n; k++) {
        std::swap(m[size_t(p * n + k)], m[size_t(c * n + k)]);
        std::swap(inv[size_t(p * n + k)], inv[size_t(c * n + k)]);
      }
    uint8_t iv = g.Inv(m[size_t(c * n + c)]);
    for (int k = 0; k < n; k++) {
      m[size_t(c * n + k)] = g.Mul(m[size_t(c * n + k)], iv);
      inv[size_t(c * n + k)] = g.Mul(inv[size_t(c * n + k)], iv);
    }
    for (int r = 0; r < n; r++) {
      uint8_t f = m[size_t(r * n + c)];
      if (r == c || f == 0) continue;
      for (int k = 0; k < n; k++) {
        m[size_t(r * n + k)] ^= g.Mul(f, m[size_t(c * n + k)]);
        inv[size_t(r * n + k)] ^= g.Mul(f, inv[size_t(c * n + k)]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

// dst ^= coef * src
void MulAdd(uint8_t coef, const uint8_t* src, uint8_t* dst, size_t n) {
  if (coef == 0) return;
  if (coef == 1) {
    for (size_t i = 0; i < n; i++) dst[i] ^= src[i];
    return;
  }
  const uint8_t* t = G().mul[coef].data();
  for (size_t i = 0; i < n; i++) dst[i] ^= t[src[i]];
}

bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const Gf& g = G();
  const int total = data + parity;
  std::vector<uint8_t> v(size_t(total * data));
  for (int r = 0; r < total; r++)
    for (int c = 0; c < data; c++) v[size_t(r * data + c)] = g.Pow(uint8_t(r), c);
  std::vector<uint8_t> top(v.begin(), v.begin() + data * data);
  Invert(top, data);  // a Vandermonde square of distinct points is regular
  matrix_.assign(size_t(total * data), 0);
  for (int r = 0; r < total; r++)
    for (int c = 0; c < data; c++) {
      uint8_t acc = 0;
      for (int k = 0; k < data; k++) acc ^= g.Mul(v[size_t(r * data + k)], top[size_t(k * data + c)]);
      matrix_[size_t(r * data + c)] = acc;
    }
}

void ReedSolomon::Encode(std::span<uint8_t* const> shards, size_t size) const {
  if (size == 0) return;
  for (int p = 0; p < parity_; p++) {
    uint8_t* out = shards[size_t(data_ + p)];
    std::memset(out, 0, size);
    const uint8_t* row = matrix_.data() + size_t((data_ + p) * data_);
    for (int k = 0; k < data_; k++) MulAdd(row[k], shards[size_t(k)], out, size);
  }
}

bool ReedSolomon::ReconstructData(std::span<uint8_t* const> shards, std::span<const bool> present, size_t size) const {
  std::vector<int> use;
  for (int i = 0; i < data_ + parity_ && int(use.size()) < data_; i++)
    if (present[size_t(i)]) use.push_back(i);
  if (int(use.size()) < data_) return false;
  if (size == 0) return true;
  std::vector<uint8_t> sub(size_t(data_ * data_));
  for (int r = 0; r < data_; r++)
    std::memcpy(sub.data() + size_t(r * data_), matrix_.data() + size_t(use[size_t(r)] * data_), size_t(data_));
  if (!Invert(sub, data_)) return false;
  for (int i = 0; i < data_; i++) {
    if (present[size_t(i)]) continue;
    uint8_t* out = shards[size_t(i)];
    std::memset(out, 0, size);
    for (int j = 0; j < data_; j++) MulAdd(sub[size_t(i * data_ + j)], shards[size_t(use[size_t(j)])], out, size);
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity, size_t headerOffset)
    : rs_(data, parity),
      offset_(headerOffset),
      paws_(0xffffffffu / uint32_t(data + parity) * uint32_t(data + parity)),
      shards_(size_t(data + parity)) {}

void FecEncoder::Encode(std::span<uint8_t> packet, std::vector<std::vector<uint8_t>>& parity) {
  uint8_t* h = packet.data() + offset_;
  PutLe32(h, next_);
  PutLe16(h + 4, kFecData);
  next_ = (next_ + 1) % paws_;
  const size_t payloadAt = offset_ + kFecHeaderSize;
  PutLe16(packet.data() + payloadAt, uint16_t(packet.size() - payloadAt));
  auto& s = shards_[size_t(count_)];
  s.assign(packet.begin() + static_cast<long>(payloadAt), packet.end());
  max_ = std::max(max_, s.size());
  if (++count_ < rs_.Data()) return;
  std::vector<uint8_t*> ptrs(shards_.size());
  for (size_t i = 0; i < shards_.size(); i++) {
    shards_[i].resize(max_, 0);
    ptrs[i] = shards_[i].data();
  }
  rs_.Encode(ptrs, max_);
  for (int p = 0; p < rs_.Parity(); p++) {
    std::vector<uint8_t> out(payloadAt + max_);
    PutLe32(out.data() + offset_, next_);
    PutLe16(out.data() + offset_ + 4, kFecParity);
    next_ = (next_ + 1) % paws_;
    std::memcpy(out.data() + payloadAt, shards_[size_t(rs_.Data() + p)].data(), max_);
    parity.push_back(std::move(out));
  }
  count_ = 0;
  max_ = 0;
}

FecDecoder::FecDecoder(int data, int parity)
    : rs_(data, parity),
      shardSize_(data + parity),
      limit_(size_t(3 * (data + parity))) {}

std::span<const uint8_t> ShardPayload(std::span<const uint8_t> shard) {
  if (shard.size() < 2) return {};
  uint16_t sz = Le16(shard.data());
  if (sz < 2 || sz > shard.size()) return {};
  return shard.subspan(2, sz - 2u);
}

Error FecDecoder::Decode(std::span<const uint8_t> packet, const std::function<void(std::span<const uint8_t>)>& got) {
  if (packet.size() < kFecHeaderSize) return Error::New("kcp: short FEC header");
  uint32_t seq = uint32_t(packet[0]) | uint32_t(packet[1]) << 8 | uint32_t(packet[2]) << 16 | uint32_t(packet[3]) << 24;
  uint16_t flag = Le16(packet.data() + 4);
  if (flag != kFecData && flag != kFecParity) return Error::New("kcp: unknown FEC packet kind");
  auto bytes = packet.subspan(kFecHeaderSize);
  if (flag == kFecData) {
    const uint16_t sz = bytes.size() >= 2 ? Le16(bytes.data()) : 0;
    if (sz < 2 || sz > bytes.size()) return Error::New("kcp: bad FEC data size");
    got(bytes.subspan(2, sz - 2u));
  }
  // Keep it, in order; a repeat is dropped.
  auto it = rx_.end();
  while (it != rx_.begin()) {
    auto prev = std::prev(it);
    if (prev->seq == seq) return {};
    if (SeqBefore(prev->seq, seq)) break;
    it = prev;
  }
  std::vector<uint8_t> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(bytes.begin(), bytes.end());
  it = rx_.insert(it, Shard{seq, flag, std::move(copy)});
  auto recycle = [this](Shard& s) {
    if (spare_.size() < limit_) spare_.push_back(std::move(s.bytes));
  };

  const uint32_t begin = seq - seq % uint32_t(shardSize_);
  auto first = it;
  while (first != rx_.begin() && std::prev(first)->seq - begin < uint32_t(shardSize_)) --first;
  auto last = it;
  while (last != rx_.end() && last->seq - begin < uint32_t(shardSize_)) ++last;
  int have = 0, haveData = 0;
  size_t maxlen = 0;
  for (auto s = first; s != last; ++s) {
    have++;
    if (s->flag == kFecData) haveData++;
    maxlen = std::max(maxlen, s->bytes.size());
  }
  if (have >= rs_.Data()) {
    if (haveData < rs_.Data()) {
      std::vector<std::vector<uint8_t>> shards(static_cast<size_t>(shardSize_));
      std::vector<uint8_t*> ptrs(static_cast<size_t>(shardSize_));
      std::vector<bool> presentV(static_cast<size_t>(shardSize_), false);
      for (auto s = first; s != last; ++s) {
        size_t i = s->seq - begin;
        shards[i] = s->bytes;
        presentV[i] = true;
      }
      std::unique_ptr<bool[]> present(new bool[size_t(shardSize_)]);
      for (int i = 0; i < shardSize_; i++) {
        shards[size_t(i)].resize(maxlen, 0);
        ptrs[size_t(i)] = shards[size_t(i)].data();
        present[size_t(i)] = presentV[size_t(i)];
      }
      if (rs_.ReconstructData(ptrs, std::span<const bool>(present.get(), size_t(shardSize_)), maxlen))
        for (int i = 0; i < rs_.Data(); i++)
          if (!present[size_t(i)]) {
            auto p = ShardPayload(shards[size_t(i)]);
            if (!p.empty()) got(p);
          }
    }
    for (auto s = first; s != last; ++s) recycle(*s);
    rx_.erase(first, last);
  }
  while (rx_.size() > limit_) {
    recycle(rx_.front());
    rx_.pop_front();
  }
  return {};
}

}  // namespace veltrane::transport::kcp
