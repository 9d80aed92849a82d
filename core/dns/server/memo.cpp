#include "core/dns/server/memo.h"

#include "core/dns/server/enhancer.h"
#include "core/dns/util.h"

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

answerMemo::answerMemo() : slots_(std::make_unique<Slot[]>(kSets * kWays)) { pending_.reserve(kSets * kWays); }

answerMemo::Slot* answerMemo::Find(std::span<const uint8_t> key, uint64_t h) {
  Slot* set = &slots_[(h & (kSets - 1)) * kWays];
  for (size_t w = 0; w < kWays; ++w) {
    Slot& s = set[w];
    if (s.used && s.hash == h && s.key.size() == key.size() && std::equal(key.begin(), key.end(), s.key.begin())) {
      return &s;
    }
  }
  return nullptr;
}

size_t answerMemo::Answer(std::span<const uint8_t> request, uint64_t version, TimePoint now,
                          std::span<uint8_t> out) {
  if (request.size() < kHeader || request.size() > kMaxRequest) return 0;
  const auto key = request.subspan(2);
  Slot* found = Find(key, Hash(key));
  if (found == nullptr || found->version != version) return 0;
  Slot& s = *found;
  // The cache ages its answers by the whole seconds left to the entry's
  // expiry; an entry with under a second left is answered as stale there.
  const int64_t left = std::chrono::duration_cast<std::chrono::seconds>(s.expire - now).count();
  if (left < 1 || left > s.left || s.reply.size() > out.size()) return 0;
  if (!s.cache.Holds()) return 0;
  for (const auto& m : s.mappings) {
    if (!m.stamp.Holds()) return 0;
  }
  std::memcpy(out.data(), s.reply.data(), s.reply.size());
  out[0] = request[0];
  out[1] = request[1];
  const auto aged = static_cast<uint32_t>(s.left - left);
  if (aged != 0) {
    for (uint16_t at : s.ttls) PutBe32(&out[at], Be32(&out[at]) - aged);
  }
  s.lastUse = ++clock_;
  if (!s.pending) {
    s.pending = true;
    pending_.push_back(static_cast<uint32_t>(&s - slots_.get()));
  }
  return s.reply.size();
}

void answerMemo::Store(std::span<const uint8_t> request, uint64_t version, const HitTrace& trace,
                       std::span<const uint8_t> reply) {
  if (!trace.hit || trace.void_ || trace.left < 1 || trace.cache.c == nullptr || trace.cacheObj == nullptr) return;
  if (request.size() < kHeader || request.size() > kMaxRequest || reply.size() > kMaxReply) return;
  const auto key = request.subspan(2);
  const uint64_t h = Hash(key);
  Slot* target = Find(key, h);
  if (target == nullptr) {
    // A free way, else the one answered longest ago.
    Slot* set = &slots_[(h & (kSets - 1)) * kWays];
    target = &set[0];
    for (size_t w = 0; w < kWays && target->used; ++w) {
      if (!set[w].used || set[w].lastUse < target->lastUse) target = &set[w];
    }
  }
  Slot& s = *target;
  s.used = false;
  if (!TTLOffsets(reply, s.ttls)) return;
  // Every aged TTL is at least the seconds left, so it stays positive
  // while the copy is answered.
  for (uint16_t at : s.ttls) {
    if (Be32(&reply[at]) < static_cast<uint64_t>(trace.left)) return;
  }
  s.hash = h;
  s.version = version;
  s.lastUse = ++clock_;
  s.key.assign(key.begin(), key.end());
  s.reply.assign(reply.begin(), reply.end());
  s.expire = trace.expire;
  s.left = trace.left;
  s.cache = trace.cache;
  s.cacheObj = trace.cacheObj;
  s.cacheKey = trace.cacheKey;
  s.mapping = trace.mapping;
  s.host = trace.host;
  s.mappings.assign(trace.mappings.begin(), trace.mappings.begin() + static_cast<std::ptrdiff_t>(trace.mappingCount));
  s.used = true;
}

void answerMemo::Flush(uint64_t version, TimePoint now) {
  for (uint32_t i : pending_) {
    Slot& s = slots_[i];
    s.pending = false;
    if (!s.used || s.version != version) continue;
    (void)s.cacheObj->GetWithExpire(s.cacheKey);
    if (s.mapping == nullptr) continue;
    // The mapping keeps an address for the TTL its answer had then.
    const int64_t left = std::chrono::duration_cast<std::chrono::seconds>(s.expire - now).count();
    const int64_t aged = s.left - std::max<int64_t>(left, 0);
    for (const auto& m : s.mappings) {
      const int64_t ttl = std::max<int64_t>(static_cast<int64_t>(m.ttl) - std::max<int64_t>(aged, 0), 1);
      s.mapping->SetWithExpire(m.ip, s.host, now + std::chrono::seconds(ttl));
    }
  }
  pending_.clear();
}

}  // namespace veltrane::dns::server
