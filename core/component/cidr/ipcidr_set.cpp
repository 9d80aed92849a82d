#include "core/component/cidr/ipcidr_set.h"

#include "core/common/binio/binio.h"
#include "core/common/textfmt/textfmt.h"

#include <algorithm>
#include <cstring>

namespace veltrane::cidr {

namespace {

U128 FromBytes16(const uint8_t* b) {
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | b[i];
  return v;
}

std::array<uint8_t, 16> ToBytes16(const U128& v) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(v.lo >> (56 - 8 * i));
  return b;
}

netip::IPAddr ToAddr(uint8_t family, const U128& v) {
  if (family == 4) {
    auto x = static_cast<uint32_t>(v.lo);
    return netip::IPAddr::V4(static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                             static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x));
  }
  return netip::IPAddr::V6(ToBytes16(v));
}

// v with its low `host` bits all cleared or all set.
U128 Mask(U128 v, int host, bool set) {
  auto apply = [set](uint64_t& w, int bits) {
    if (bits <= 0) return;
    uint64_t m = bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
    w = set ? (w | m) : (w & ~m);
  };
  apply(v.lo, std::min(host, 64));
  apply(v.hi, host - 64);
  return v;
}

U128 Inc(U128 v) {
  if (++v.lo == 0) ++v.hi;
  return v;
}

U128 Add(U128 v, U128 d) {
  U128 r{v.hi + d.hi, v.lo + d.lo};
  if (r.lo < v.lo) ++r.hi;
  return r;
}

// The number of trailing zero bits of v (128 for zero).
int TrailingZeros(const U128& v) {
  if (v.lo != 0) return __builtin_ctzll(v.lo);
  if (v.hi != 0) return 64 + __builtin_ctzll(v.hi);
  return 128;
}

U128 Pow2(int bits) {
  if (bits >= 128) return {};
  if (bits >= 64) return {uint64_t{1} << (bits - 64), 0};
  return {0, uint64_t{1} << bits};
}

bool Less(const IPRange& a, const IPRange& b) {
  if (a.family != b.family) return a.family < b.family;
  return a.from < b.from;
}

}  // namespace

U128 ToU128(const netip::IPAddr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return {0, (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3]};
  }
  if (ip.Is6()) return FromBytes16(ip.data());
  return {};
}

netip::IPAddr IPRange::From() const { return ToAddr(family, from); }
netip::IPAddr IPRange::To() const { return ToAddr(family, to); }

IPRange IPRange::Of(const netip::IPAddr& from, const netip::IPAddr& to) {
  return IPRange{static_cast<uint8_t>(from.Is4() ? 4 : 6), ToU128(from), ToU128(to)};
}

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p) return Error::Format("invalid prefix {}", textfmt::Quote(text));
  return AddIpCidr(*p);
}

Error IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Zone().empty()) {
    return Error::Format("not valid ipcidr range: {}", prefix.String());
  }
  const netip::IPAddr& a = prefix.Addr();
  int host = a.BitLen() - prefix.Bits();
  U128 v = ToU128(a);
  rr_.push_back(IPRange{static_cast<uint8_t>(a.Is4() ? 4 : 6), Mask(v, host, false), Mask(v, host, true)});
  return {};
}

void IpCidrSet::Merge() {
  if (rr_.empty()) return;
  std::sort(rr_.begin(), rr_.end(), Less);
  std::vector<IPRange> out;
  out.reserve(rr_.size());
  for (const IPRange& r : rr_) {
    if (!out.empty()) {
      IPRange& last = out.back();
      const bool lastIsTop = last.to == U128{~uint64_t{0}, ~uint64_t{0}} ||
                             (last.family == 4 && last.to == U128{0, 0xFFFFFFFFu});
      if (last.family == r.family && (lastIsTop || r.from <= Inc(last.to))) {
        if (r.to > last.to) last.to = r.to;
        continue;
      }
    }
    out.push_back(r);
  }
  out.shrink_to_fit();
  rr_ = std::move(out);
}

bool IpCidrSet::IsContain(const netip::IPAddr& ip) const {
  if (!ip.IsValid()) return false;
  const uint8_t family = ip.Is4() ? 4 : 6;
  const U128 v = ToU128(ip);
  // The first range that starts after v; the one before it may hold v.
  auto it = std::upper_bound(rr_.begin(), rr_.end(), IPRange{family, v, v}, Less);
  if (it == rr_.begin()) return false;
  --it;
  return it->family == family && it->from <= v && v <= it->to;
}

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& visit) const {
  for (const IPRange& r : rr_) {
    const int width = r.family == 4 ? 32 : 128;
    U128 cur = r.from;
    for (;;) {
      // The largest block aligned at cur that stays inside the range.
      int host = std::min(TrailingZeros(cur), width);
      while (host > 0) {
        U128 last = Mask(cur, host, true);
        if (last <= r.to) break;
        --host;
      }
      if (!visit(netip::Prefix(ToAddr(r.family, cur), width - host))) return;
      U128 last = Mask(cur, host, true);
      if (last >= r.to) break;
      cur = Add(cur, Pow2(host));
    }
  }
}

void IpCidrSet::WriteBin(std::vector<uint8_t>& out) const {
  out.push_back(1);
  binio::PutI64(out, static_cast<int64_t>(rr_.size()));
  for (const IPRange& r : rr_) {
    for (const U128* v : {&r.from, &r.to}) {
      std::array<uint8_t, 16> b = ToBytes16(*v);
      if (r.family == 4) b[10] = b[11] = 0xFF;  // IPv4-mapped
      out.insert(out.end(), b.begin(), b.end());
    }
  }
}

Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>& in) {
  binio::Reader r(in);
  auto version = r.U8();
  if (!version) return version.error();
  if (*version != 1) return Error::New("version is invalid");
  auto count = r.I64();
  if (!count) return count.error();
  if (*count <= 0 || static_cast<uint64_t>(*count) > r.Remaining() / 32) return Error::New("length is invalid");
  auto set = std::make_shared<IpCidrSet>();
  set->rr_.reserve(static_cast<size_t>(*count));
  for (int64_t i = 0; i < *count; ++i) {
    auto bytes = r.Bytes(32);
    if (!bytes) return bytes.error();
    std::array<uint8_t, 16> a{}, b{};
    std::memcpy(a.data(), bytes->data(), 16);
    std::memcpy(b.data(), bytes->data() + 16, 16);
    netip::IPAddr from = netip::IPAddr::V6(a).Unmap();
    netip::IPAddr to = netip::IPAddr::V6(b).Unmap();
    IPRange range = IPRange::Of(from, to);
    const bool sameFamily = from.Is4() == to.Is4();
    const bool ordered = set->rr_.empty() || (Less(set->rr_.back(), range) &&
                                              (set->rr_.back().family != range.family ||
                                               set->rr_.back().to < range.from));
    if (!sameFamily || range.to < range.from || !ordered) return Error::New("ranges are not in order");
    set->rr_.push_back(range);
  }
  in = r.Rest();
  return set;
}

}  // namespace veltrane::cidr
