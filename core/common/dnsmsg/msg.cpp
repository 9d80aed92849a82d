// Message helpers: replies, EDNS0, client subnet, SVCB parameters, TTLs.
#include "core/common/dnsmsg/internal.h"
#include "core/common/utils/random.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace veltrane::dnsmsg {

uint16_t NewId() {
  std::array<uint8_t, 2> b;
  utils::RandomBytes(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Msg& Msg::SetQuestion(std::string name, uint16_t type) {
  Id = NewId();
  RecursionDesired = true;
  Question.clear();
  Question.push_back({std::move(name), type, ClassINET});
  return *this;
}

Msg& Msg::SetReply(const Msg& request) {
  Id = request.Id;
  Response = true;
  Opcode = request.Opcode;
  if (Opcode == OpcodeQuery) {
    RecursionDesired = request.RecursionDesired;
    CheckingDisabled = request.CheckingDisabled;
  }
  if (request.Question.empty()) {
    Question.clear();
  } else if (&request != this) {
    Question.assign(request.Question.begin(), request.Question.begin() + 1);
  } else {
    Question.resize(1);
  }
  Rcode = RcodeSuccess;
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, uint16_t rcode) {
  SetReply(request);
  Rcode = rcode;
  return *this;
}

RR* Msg::Opt() {
  for (auto& rr : Additional) {
    if (rr.Type == TypeOPT) return &rr;
  }
  return nullptr;
}

const RR* Msg::Opt() const { return const_cast<Msg*>(this)->Opt(); }

RR& Msg::SetEdns0(uint16_t udp_size, bool do_bit) {
  if (RR* o = Opt()) {
    o->Class = udp_size;
    OptSetDo(*o, do_bit);
    return *o;
  }
  Additional.push_back(MakeOpt(udp_size, do_bit));
  return Additional.back();
}

void OptSetDo(RR& opt, bool on) { opt.Ttl = on ? (opt.Ttl | 0x8000u) : (opt.Ttl & ~0x8000u); }

RR MakeOpt(uint16_t udp_size, bool do_bit) {
  return RR{std::string("."), TypeOPT, udp_size, do_bit ? 0x8000u : 0u, OPTData{}};
}

EDNS0Option* FindOption(RR& opt, uint16_t code) {
  auto* d = opt.As<OPTData>();
  if (!d) return nullptr;
  for (auto& o : d->Options) {
    if (o.Code == code) return &o;
  }
  return nullptr;
}

const EDNS0Option* FindOption(const RR& opt, uint16_t code) { return FindOption(const_cast<RR&>(opt), code); }

// ---- client subnet ----

namespace {
size_t FamilyLen(uint16_t family) { return family == 1 ? 4 : family == 2 ? 16 : 0; }
}  // namespace

std::vector<uint8_t> ClientSubnet::Encode() const {
  std::array<uint8_t, 16> bytes{};
  size_t max = FamilyLen(Family);
  if (max == 4 && Addr.Unmap().Is4()) {
    auto b = Addr.Unmap().As4();
    std::memcpy(bytes.data(), b.data(), 4);
  } else if (max == 16 && Addr.IsValid()) {
    auto b = Addr.As16();
    std::memcpy(bytes.data(), b.data(), 16);
  } else if (max == 0) {
    max = Addr.size();
    std::memcpy(bytes.data(), Addr.data(), max);
  }
  size_t need = (static_cast<size_t>(SourcePrefix) + 7) / 8;
  size_t n = std::min(need, max);
  if (n == need && SourcePrefix % 8 != 0) bytes[n - 1] &= static_cast<uint8_t>(0xFF << (8 - SourcePrefix % 8));
  std::vector<uint8_t> out;
  out.reserve(4 + n);
  out.push_back(static_cast<uint8_t>(Family >> 8));
  out.push_back(static_cast<uint8_t>(Family));
  out.push_back(SourcePrefix);
  out.push_back(ScopePrefix);
  out.insert(out.end(), bytes.begin(), bytes.begin() + n);
  return out;
}

Result<ClientSubnet> ClientSubnet::Parse(std::span<const uint8_t> data) {
  if (data.size() < 4) return ErrBadSubnet;
  ClientSubnet s;
  s.Family = static_cast<uint16_t>(data[0] << 8 | data[1]);
  s.SourcePrefix = data[2];
  s.ScopePrefix = data[3];
  size_t max = FamilyLen(s.Family);
  size_t n = data.size() - 4;
  if (max == 0 || n > max || s.SourcePrefix > max * 8 || s.ScopePrefix > max * 8) return ErrBadSubnet;
  if (max == 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), data.data() + 4, n);
    s.Addr = netip::IPAddr::V4(b);
  } else {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), data.data() + 4, n);
    s.Addr = netip::IPAddr::V6(b);
  }
  return s;
}

// ---- SVCB parameters ----

std::optional<std::vector<std::string>> SvcParam::Alpn() const {
  if (Key != SvcKeyAlpn || Value.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (size_t i = 0; i < Value.size();) {
    size_t l = Value[i];
    if (l == 0 || Value.size() - i - 1 < l) return std::nullopt;
    ids.emplace_back(reinterpret_cast<const char*>(Value.data() + i + 1), l);
    i += 1 + l;
  }
  return ids;
}

namespace {
std::optional<std::vector<netip::IPAddr>> Hints(const std::vector<uint8_t>& v, size_t len) {
  if (v.empty() || v.size() % len != 0) return std::nullopt;
  std::vector<netip::IPAddr> out;
  for (size_t i = 0; i < v.size(); i += len) {
    if (len == 4) {
      out.push_back(netip::IPAddr::V4(v[i], v[i + 1], v[i + 2], v[i + 3]));
    } else {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), v.data() + i, 16);
      out.push_back(netip::IPAddr::V6(b));
    }
  }
  return out;
}

SvcParam MakeHints(uint16_t key, const std::vector<netip::IPAddr>& addrs, bool v4) {
  SvcParam p;
  p.Key = key;
  for (const auto& a : addrs) {
    if (v4) {
      auto b = a.Unmap().As4();
      p.Value.insert(p.Value.end(), b.begin(), b.end());
    } else {
      auto b = a.As16();
      p.Value.insert(p.Value.end(), b.begin(), b.end());
    }
  }
  return p;
}
}  // namespace

std::optional<std::vector<netip::IPAddr>> SvcParam::Ipv4Hint() const {
  if (Key != SvcKeyIpv4Hint) return std::nullopt;
  return Hints(Value, 4);
}

std::optional<std::vector<netip::IPAddr>> SvcParam::Ipv6Hint() const {
  if (Key != SvcKeyIpv6Hint) return std::nullopt;
  return Hints(Value, 16);
}

std::optional<uint16_t> SvcParam::Port() const {
  if (Key != SvcKeyPort || Value.size() != 2) return std::nullopt;
  return static_cast<uint16_t>(Value[0] << 8 | Value[1]);
}

std::optional<std::span<const uint8_t>> SvcParam::Ech() const {
  if (Key != SvcKeyEch) return std::nullopt;
  return std::span<const uint8_t>(Value);
}

SvcParam SvcParam::MakeAlpn(const std::vector<std::string>& ids) {
  SvcParam p;
  p.Key = SvcKeyAlpn;
  for (const auto& id : ids) {
    p.Value.push_back(static_cast<uint8_t>(std::min<size_t>(id.size(), 255)));
    p.Value.insert(p.Value.end(), id.begin(), id.begin() + std::min<size_t>(id.size(), 255));
  }
  return p;
}

SvcParam SvcParam::MakeIpv4Hint(const std::vector<netip::IPAddr>& addrs) {
  return MakeHints(SvcKeyIpv4Hint, addrs, true);
}

SvcParam SvcParam::MakeIpv6Hint(const std::vector<netip::IPAddr>& addrs) {
  return MakeHints(SvcKeyIpv6Hint, addrs, false);
}

SvcParam SvcParam::MakePort(uint16_t port) {
  return {SvcKeyPort, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}};
}

SvcParam SvcParam::MakeEch(std::span<const uint8_t> config_list) {
  return {SvcKeyEch, std::vector<uint8_t>(config_list.begin(), config_list.end())};
}

// ---- TTLs ----

uint32_t MinTTL(std::span<const RR> rrs) {
  bool any = false;
  uint32_t min = 0;
  for (const RR& rr : rrs) {
    if (rr.Type == TypeOPT) continue;
    if (!any || rr.Ttl < min) min = rr.Ttl;
    any = true;
  }
  return min;
}

uint32_t MinTTL(const Msg& m) {
  bool any = false;
  uint32_t min = 0;
  for (const auto* s : {&m.Answer, &m.Authority, &m.Additional}) {
    for (const RR& rr : *s) {
      if (rr.Type == TypeOPT) continue;
      if (!any || rr.Ttl < min) min = rr.Ttl;
      any = true;
    }
  }
  return min;
}

void SetTTL(Msg& m, uint32_t ttl) {
  for (auto* s : {&m.Answer, &m.Authority, &m.Additional}) {
    for (RR& rr : *s) {
      if (rr.Type != TypeOPT) rr.Ttl = ttl;
    }
  }
}

void SubtractTTL(std::span<RR> rrs, uint32_t delta) {
  for (RR& rr : rrs) {
    if (rr.Type == TypeOPT) continue;
    uint32_t t = rr.Ttl - delta;
    if (t == 0) t = 1;
    if (t > rr.Ttl) t = rr.Ttl;
    rr.Ttl = t;
  }
}

}  // namespace veltrane::dnsmsg
