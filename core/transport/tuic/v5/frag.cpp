#include "core/transport/tuic/v5/frag.h"

#include "core/common/quic/quic.h"

namespace veltrane::transport::tuic::v5 {

namespace {
Error TooLarge(size_t max) {
  return Error::WithCause(fmt::format("DATAGRAM frame too large, the largest payload is {} bytes", max),
                          Error(make_error_code(quic::Errc::datagram_too_large)));
}

lru::ClockOption Clock(std::function<int64_t()> now) {
  if (!now)
    now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  return lru::WithClock(std::move(now));
}
}  // namespace

Result<std::vector<std::vector<uint8_t>>> FragmentPacket(const Packet& p, size_t size) {
  const size_t n = p.DATA.size();
  if (size == 0 || (n + size - 1) / size > 255) return TooLarge(size);
  const size_t total = n == 0 ? 1 : (n + size - 1) / size;
  std::vector<std::vector<uint8_t>> out;
  out.reserve(total);
  Packet frag = p;
  frag.FRAG_TOTAL = static_cast<uint8_t>(total);
  for (size_t i = 0; i < total; i++) {
    const size_t off = i * size, len = std::min(size, n - off);
    frag.FRAG_ID = static_cast<uint8_t>(i);
    frag.SIZE = static_cast<uint16_t>(len);
    frag.DATA.assign(p.DATA.begin() + static_cast<long>(off), p.DATA.begin() + static_cast<long>(off + len));
    if (i > 0) frag.ADDR = NoneAddress();
    auto& d = out.emplace_back();
    d.reserve(frag.BytesLen());
    frag.WriteTo(d);
  }
  return out;
}

DeFragger::DeFragger(std::function<int64_t()> now)
    : cache_(lru::WithAge(10), lru::WithSize(kMaxBags), lru::WithUpdateAgeOnGet(), Clock(std::move(now))) {}

std::optional<Packet> DeFragger::Feed(Packet p) {
  if (p.FRAG_TOTAL <= 1) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  std::lock_guard lk(mu_);
  auto [bag, found] = cache_.GetOrStore(p.PKT_ID, [] { return std::make_shared<Bag>(); });
  if (bag->frags.size() != p.FRAG_TOTAL) {
    bag->frags.assign(p.FRAG_TOTAL, std::nullopt);
    bag->count = 0;
    bag->bytes = 0;
  }
  auto& slot = bag->frags[p.FRAG_ID];
  if (slot) return std::nullopt;
  if (bag->bytes + p.DATA.size() > kMaxJoined) {
    cache_.Delete(p.PKT_ID);
    return std::nullopt;
  }
  bag->bytes += p.DATA.size();
  bag->count++;
  const uint16_t id = p.PKT_ID;
  slot = std::move(p);
  if (bag->count < bag->frags.size()) return std::nullopt;
  Packet whole = std::move(*bag->frags[0]);
  whole.DATA.reserve(bag->bytes);
  for (size_t i = 1; i < bag->frags.size(); i++)
    whole.DATA.insert(whole.DATA.end(), bag->frags[i]->DATA.begin(), bag->frags[i]->DATA.end());
  whole.SIZE = static_cast<uint16_t>(whole.DATA.size());
  whole.FRAG_TOTAL = 1;
  whole.FRAG_ID = 0;
  cache_.Delete(id);
  return whole;
}

}  // namespace veltrane::transport::tuic::v5
