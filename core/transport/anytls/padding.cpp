#include "core/transport/anytls/padding.h"

#include "core/common/crypto/cipher.h"
#include "core/common/utils/random.h"

#include <algorithm>

namespace veltrane::transport::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// Uniform in [0, n) without modulo bias.
uint64_t RandomBelow(uint64_t n) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    utils::RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if (v < limit) return v % n;
  }
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, i - pos));
    pos = i + 1;
  }
}

}  // namespace

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt, const SizeSource* src) const {
  std::vector<int64_t> out;
  auto it = scheme.entries.find(std::to_string(pkt));
  if (it == scheme.entries.end()) return out;
  for (std::string_view item : Split(it->second, ',')) {
    auto parts = Split(item, '-');
    if (parts.size() == 2) {
      int64_t a = 0, b = 0;
      if (!ParseInt64(parts[0], a) || !ParseInt64(parts[1], b)) continue;
      const int64_t lo = std::min(a, b), hi = std::max(a, b);
      if (lo <= 0) continue;
      if (lo == hi) {
        out.push_back(lo);
      } else if (src && *src) {
        out.push_back((*src)(lo, hi));
      } else {
        out.push_back(lo + int64_t(RandomBelow(uint64_t(hi - lo))));
      }
    } else if (item == "c") {
      out.push_back(kCheckMark);
    }
  }
  return out;
}

PaddingFactoryPtr NewPaddingFactory(std::span<const uint8_t> raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->RawScheme.assign(raw.begin(), raw.end());
  uint8_t d[16];
  crypto::MD5(raw, d);
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t c : d) {
    f->Md5.push_back(kHex[c >> 4]);
    f->Md5.push_back(kHex[c & 15]);
  }
  f->scheme = StringMapFromBytes(raw);
  if (f->scheme.size() == 0) return nullptr;
  int64_t stop = 0;
  if (!ParseInt64(f->scheme.Get("stop"), stop)) return nullptr;
  f->Stop = uint32_t(uint64_t(stop));
  return f;
}

bool UpdatePaddingScheme(std::span<const uint8_t> raw, PaddingHolder& h) {
  auto f = NewPaddingFactory(raw);
  if (!f) return false;
  h.Store(std::move(f));
  return true;
}

PaddingHolderPtr NewDefaultPaddingHolder() {
  auto h = std::make_shared<PaddingHolder>();
  UpdatePaddingScheme({reinterpret_cast<const uint8_t*>(kDefaultPaddingScheme.data()), kDefaultPaddingScheme.size()},
                      *h);
  return h;
}

void AppendWasteFrame(std::vector<uint8_t>& out, uint16_t n) {
  const uint8_t head[7] = {0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), head, head + 7);
  out.resize(out.size() + n, 0);
}

std::vector<std::vector<uint8_t>> ShapeRecords(std::span<const uint8_t> payload, std::span<const int64_t> sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (int64_t s : sizes) {
    const size_t left = payload.size();
    if (s == kCheckMark) {
      if (left == 0) return out;
      continue;
    }
    if (s <= 0) continue;
    if (left > 0 && uint64_t(s) < left) {
      out.emplace_back(payload.begin(), payload.begin() + long(s));
      payload = payload.subspan(size_t(s));
    } else if (left > 0) {
      std::vector<uint8_t> r(payload.begin(), payload.end());
      const int64_t filler = std::min<int64_t>(s - int64_t(left) - 7, kMaxWasteFiller);
      if (filler > 0) AppendWasteFrame(r, uint16_t(filler));
      out.push_back(std::move(r));
      payload = {};
    } else {
      std::vector<uint8_t> r;
      AppendWasteFrame(r, uint16_t(std::min<int64_t>(s, kMaxWasteFiller)));
      out.push_back(std::move(r));
    }
  }
  if (!payload.empty()) out.emplace_back(payload.begin(), payload.end());
  return out;
}

asio::awaitable<net::IoResult> WritePadded(net::Conn& c, std::span<const uint8_t> payload,
                                           std::span<const int64_t> sizes) {
  // Waste frames add nothing to the count.
  auto records = ShapeRecords(payload, sizes);
  // Payload bytes the sizes place; what is beyond them leaves whole last.
  size_t shapedPayload = 0;
  {
    size_t left = payload.size();
    for (int64_t s : sizes) {
      if (s == kCheckMark) {
        if (left == 0) break;
        continue;
      }
      if (s <= 0 || left == 0) continue;
      const size_t take = std::min<size_t>(left, size_t(s));
      shapedPayload += take;
      left -= take;
    }
  }
  const bool hasRest = shapedPayload < payload.size();
  for (size_t i = 0; i < records.size(); i++) {
    auto r = co_await c.Write(records[i]);
    const bool rest = hasRest && i + 1 == records.size();
    if (rest) co_return net::IoResult{shapedPayload + r.n, r.ec};
    if (r.ec) co_return net::IoResult{0, r.ec};
  }
  co_return net::IoResult{payload.size(), {}};
}

}  // namespace veltrane::transport::anytls
