#include "core/transport/wireguard/amnezia.h"

#include "core/transport/wireguard/noise.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>

namespace veltrane::transport::wireguard {

namespace {

constexpr size_t kMaxDatagram = 65535 - 8 - 40;
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::array<size_t, 4> kSizes = {kInitiationSize, kResponseSize, kCookieReplySize, kTransportMinSize};

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint32_t RandomU32(const RandomSource& rnd) {
  uint8_t b[4];
  rnd(b);
  return LoadLE32(b);
}

}  // namespace

RandomSource SystemRandom() {
  return [](std::span<uint8_t> b) {
    if (!b.empty()) RAND_bytes(b.data(), int(b.size()));
  };
}

Result<PacketTemplate> PacketTemplate::Parse(std::string_view text) {
  PacketTemplate t;
  size_t i = 0;
  size_t total = 0;
  while (i < text.size()) {
    if (text[i] != '<') return Error::New("a template tag must start with <");
    const size_t end = text.find('>', i);
    if (end == std::string_view::npos) return Error::New("a template tag is not closed");
    std::string_view tag = text.substr(i + 1, end - i - 1);
    i = end + 1;
    const size_t sp = tag.find(' ');
    const std::string_view name = tag.substr(0, sp);
    const std::string_view arg = sp == std::string_view::npos ? std::string_view{} : tag.substr(sp + 1);
    Part p{};
    if (name == "b") {
      if (!arg.starts_with("0x") && !arg.starts_with("0X")) return Error::New("<b> takes 0x and hex digits");
      const std::string_view hex = arg.substr(2);
      if (hex.empty() || hex.size() % 2) return Error::New("<b> takes an even number of hex digits");
      for (size_t k = 0; k < hex.size(); k += 2) {
        uint8_t v = 0;
        auto [q, ec] = std::from_chars(hex.data() + k, hex.data() + k + 2, v, 16);
        if (ec != std::errc() || q != hex.data() + k + 2) return Error::New("<b> takes hex digits");
        p.bytes.push_back(v);
      }
      p.kind = Part::kBytes;
      total += p.bytes.size();
    } else if (name == "c" || name == "t") {
      if (!arg.empty()) return Error::Format("<{}> takes no argument", name);
      p.kind = name == "c" ? Part::kCounter : Part::kTime;
      total += 4;
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = Number(arg);
      if (!n || *n == 0 || *n > kMaxDatagram) return Error::Format("<{}> takes a length from 1 to {}", name, kMaxDatagram);
      p.kind = name == "r" ? Part::kRandom : name == "rc" ? Part::kLetters : Part::kDigits;
      p.n = size_t(*n);
      total += p.n;
    } else {
      return Error::New("unknown template tag");
    }
    if (total > kMaxDatagram) return Error::New("the template is longer than a datagram");
    t.parts_.push_back(std::move(p));
  }
  return t;
}

std::vector<uint8_t> PacketTemplate::Expand(uint32_t counter, uint32_t now, const RandomSource& rnd) const {
  std::vector<uint8_t> out;
  for (const auto& p : parts_) {
    switch (p.kind) {
      case Part::kBytes:
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        break;
      case Part::kCounter:
      case Part::kTime: {
        const uint32_t v = p.kind == Part::kCounter ? counter : now;
        for (int k = 0; k < 4; k++) out.push_back(uint8_t(v >> (24 - 8 * k)));
        break;
      }
      case Part::kRandom:
      case Part::kLetters:
      case Part::kDigits: {
        const size_t at = out.size();
        out.resize(at + p.n);
        rnd(std::span(out).subspan(at));
        if (p.kind == Part::kLetters)
          for (size_t k = at; k < out.size(); k++) out[k] = uint8_t(kLetters[out[k] % 52]);
        if (p.kind == Part::kDigits)
          for (size_t k = at; k < out.size(); k++) out[k] = uint8_t('0' + out[k] % 10);
        break;
      }
    }
  }
  return out;
}

bool AmneziaConfig::Active() const {
  if (jc || s[0] || s[1] || s[2] || s[3]) return true;
  for (const auto& x : h)
    if (x) return true;
  for (const auto& x : i)
    if (!x.Empty()) return true;
  for (const auto& x : j)
    if (!x.Empty()) return true;
  return false;
}

Error AmneziaConfig::Validate() const {
  if (jc < 0 || jc > 128) return Error::New("jc must be from 0 to 128");
  if (jmin < 0 || jmax < 0 || jmin > jmax) return Error::New("jmin must not exceed jmax");
  if (size_t(jmax) > kMaxDatagram) return Error::New("jmax is larger than a datagram");
  if (jc > 0 && jmax == 0) return Error::New("jc needs jmax");
  for (size_t k = 0; k < 4; k++)
    if (s[k] < 0 || size_t(s[k]) + kSizes[k] > 1500) return Error::Format("s{} must be from 0 to {}", k + 1, 1500 - kSizes[k]);
  for (int a = 0; a < 4; a++)
    for (int b = a + 1; b < 4; b++) {
      const HeaderRange x = Header(a), y = Header(b);
      if (x.lo <= y.hi && y.lo <= x.hi) return Error::Format("h{} and h{} overlap", a + 1, b + 1);
    }
  return {};
}

int KindOf(uint32_t type) { return type >= 1 && type <= 4 ? int(type) - 1 : -1; }

uint32_t DrawHeader(const HeaderRange& r, const RandomSource& rnd) {
  if (r.lo == r.hi) return r.lo;
  const uint64_t span = uint64_t(r.hi) - r.lo + 1;
  return uint32_t(r.lo + RandomU32(rnd) % span);
}

std::optional<HeaderRange> ParseHeaderRange(std::string_view text) {
  const size_t dash = text.find('-');
  auto lo = Number(text.substr(0, dash));
  if (!lo || *lo > 0xFFFFFFFFu) return std::nullopt;
  if (dash == std::string_view::npos) return HeaderRange{uint32_t(*lo), uint32_t(*lo)};
  auto hi = Number(text.substr(dash + 1));
  if (!hi || *hi > 0xFFFFFFFFu || *hi < *lo) return std::nullopt;
  return HeaderRange{uint32_t(*lo), uint32_t(*hi)};
}

std::span<uint8_t> EncapsulateInPlace(const AmneziaConfig& c, int kind, std::span<uint8_t> buf, size_t msgLen,
                                      const RandomSource& rnd) {
  const size_t pad = size_t(c.s[size_t(kind)]);
  StoreLE32(buf.data() + pad, DrawHeader(c.Header(kind), rnd));
  rnd(buf.first(pad));
  return buf.first(pad + msgLen);
}

std::vector<uint8_t> Encapsulate(const AmneziaConfig& c, int kind, std::span<const uint8_t> msg,
                                 const RandomSource& rnd) {
  const size_t pad = size_t(c.s[size_t(kind)]);
  std::vector<uint8_t> out(pad + msg.size());
  std::memcpy(out.data() + pad, msg.data(), msg.size());
  EncapsulateInPlace(c, kind, out, msg.size(), rnd);
  return out;
}

std::optional<std::span<uint8_t>> Decapsulate(const AmneziaConfig& c, std::span<uint8_t> d) {
  // Handshake kinds have fixed sizes; a transport message is whatever
  // else carries the transport header after its padding.
  for (int kind = 0; kind < 3; kind++) {
    const size_t pad = size_t(c.s[size_t(kind)]);
    if (d.size() != pad + kSizes[size_t(kind)]) continue;
    if (!c.Header(kind).Contains(LoadLE32(d.data() + pad))) continue;
    auto m = d.subspan(pad);
    StoreLE32(m.data(), uint32_t(kind + 1));
    return m;
  }
  const size_t pad = size_t(c.s[3]);
  if (d.size() >= pad + kTransportMinSize && c.Header(3).Contains(LoadLE32(d.data() + pad))) {
    auto m = d.subspan(pad);
    StoreLE32(m.data(), kMessageTransport);
    return m;
  }
  return std::nullopt;
}

std::vector<std::vector<uint8_t>> Junk(const AmneziaConfig& c, const RandomSource& rnd) {
  std::vector<std::vector<uint8_t>> out;
  for (int k = 0; k < c.jc; k++) {
    const uint32_t span = uint32_t(c.jmax - c.jmin + 1);
    const size_t n = size_t(c.jmin) + RandomU32(rnd) % span;
    std::vector<uint8_t> b(n);
    rnd(b);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace veltrane::transport::wireguard
