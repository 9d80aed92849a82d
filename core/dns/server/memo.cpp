#include "core/dns/server/memo.h"

#include <algorithm>
#include <cstring>

namespace veltrane::dns::server {

namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kTypeOPT = 41;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Moves off past the name at off; false when it runs out.
bool SkipName(std::span<const uint8_t> m, size_t& off) {
  for (;;) {
    if (off >= m.size()) return false;
    const uint8_t len = m[off];
    if ((len & 0xC0) == 0xC0) {
      off += 2;
      return off <= m.size();
    }
    if ((len & 0xC0) != 0) return false;
    off += 1;
    if (len == 0) return true;
    off += len;
  }
}

}  // namespace

bool answerMemo::TTLOffsets(std::span<const uint8_t> m, std::vector<uint16_t>& out) {
  out.clear();
  if (m.size() < kHeader || m.size() > 0xFFFF) return false;
  const size_t qd = Be16(&m[4]);
  const size_t rrs = size_t{Be16(&m[6])} + Be16(&m[8]) + Be16(&m[10]);
  size_t off = kHeader;
  for (size_t i = 0; i < qd; ++i) {
    if (!SkipName(m, off) || off + 4 > m.size()) return false;
    off += 4;
  }
  for (size_t i = 0; i < rrs; ++i) {
    if (!SkipName(m, off) || off + 10 > m.size()) return false;
    const uint16_t type = Be16(&m[off]);
    if (type != kTypeOPT) out.push_back(static_cast<uint16_t>(off + 4));
    off += 10 + Be16(&m[off + 8]);
    if (off > m.size()) return false;
  }
  return off == m.size();
}

uint64_t answerMemo::Hash(std::span<const uint8_t> key) {
  // FNV-1a: requests are short, and the key bytes are compared anyway.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : key) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

size_t answerMemo::Answer(std::span<const uint8_t> request, uint64_t version, TimePoint now,
                          std::span<uint8_t> out) {
  if (request.size() < kHeader || request.size() > kMaxRequest) return 0;
  const auto key = request.subspan(2);
  const uint64_t h = Hash(key);
  Slot& s = slots_[h & (kSlots - 1)];
  if (!s.used || s.hash != h || s.version != version || s.key.size() != key.size() ||
      !std::equal(key.begin(), key.end(), s.key.begin())) {
    return 0;
  }
  // The cache ages its answers by the whole seconds left to the entry's
  // expiry; an entry with under a second left is answered as stale there.
  const int64_t left = std::chrono::duration_cast<std::chrono::seconds>(s.expire - now).count();
  if (left < 1 || left > s.left || s.reply.size() > out.size()) return 0;
  if (!s.cache.Holds()) return 0;
  for (size_t i = 0; i < s.mappingCount; ++i) {
    if (!s.mappings[i].Holds()) return 0;
  }
  std::memcpy(out.data(), s.reply.data(), s.reply.size());
  out[0] = request[0];
  out[1] = request[1];
  const auto aged = static_cast<uint32_t>(s.left - left);
  if (aged != 0) {
    for (uint16_t at : s.ttls) PutBe32(&out[at], Be32(&out[at]) - aged);
  }
  return s.reply.size();
}

void answerMemo::Store(std::span<const uint8_t> request, uint64_t version, const HitTrace& trace,
                       std::span<const uint8_t> reply) {
  if (!trace.hit || trace.void_ || trace.left < 1 || trace.cache.c == nullptr) return;
  if (request.size() < kHeader || request.size() > kMaxRequest || reply.size() > kMaxReply) return;
  const auto key = request.subspan(2);
  const uint64_t h = Hash(key);
  Slot& s = slots_[h & (kSlots - 1)];
  s.used = false;
  if (!TTLOffsets(reply, s.ttls)) return;
  // Every aged TTL is at least the seconds left, so it stays positive
  // while the copy is answered.
  for (uint16_t at : s.ttls) {
    if (Be32(&reply[at]) < static_cast<uint64_t>(trace.left)) return;
  }
  s.hash = h;
  s.version = version;
  s.key.assign(key.begin(), key.end());
  s.reply.assign(reply.begin(), reply.end());
  s.expire = trace.expire;
  s.left = trace.left;
  s.cache = trace.cache;
  s.mappingCount = trace.mappingCount;
  std::copy_n(trace.mappings.begin(), trace.mappingCount, s.mappings.begin());
  s.used = true;
}

}  // namespace veltrane::dns::server
