#include "core/transport/mux/wire.h"

#include "core/common/utils/random.h"

#include <algorithm>

namespace veltrane::transport::mux {

namespace {

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBE16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendPad(std::vector<uint8_t>& out, size_t n, const PadSource& pad) {
  size_t at = out.size();
  out.resize(at + n);
  pad.fill(std::span<uint8_t>(out).subspan(at, n));
}

// A SOCKS address at the start of in: its size, 0 when incomplete.
Result<size_t> AddrAt(std::span<const uint8_t> in) {
  if (in.empty()) return size_t{0};
  if (in[0] != socks5::AtypIPv4 && in[0] != socks5::AtypIPv6 && in[0] != socks5::AtypDomainName) {
    return Error::Wrap("mux", socks5::ErrAddressInvalid);
  }
  return socks5::SplitAddr(in).size();
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::H2Mux;
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::Yamux;
  return Error::New("unknown protocol: " + std::string(name));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::Smux: return "smux";
    case Protocol::Yamux: return "yamux";
    case Protocol::H2Mux: return "h2mux";
  }
  return "unknown";
}

const PadSource& PadSource::Random() {
  static const PadSource src{
      [](size_t lo, size_t hi) {
        uint32_t r = 0;
        utils::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
        return lo + r % (hi - lo + 1);
      },
      [](std::span<uint8_t> out) { utils::RandomBytes(out); }};
  return src;
}

void AppendPreface(std::vector<uint8_t>& out, Protocol p, bool padding, const PadSource& pad) {
  out.push_back(padding ? 1 : 0);
  out.push_back(static_cast<uint8_t>(p));
  if (!padding) return;
  out.push_back(1);
  size_t n = pad.length(PrefacePadMin, PrefacePadMax);
  PutBE16(out, n);
  AppendPad(out, n, pad);
}

Result<size_t> ParsePreface(std::span<const uint8_t> in, Preface& out) {
  if (in.size() < 2) return size_t{0};
  if (in[0] > 1) return Error::Format("mux: unknown session version: {}", in[0]);
  if (in[1] > static_cast<uint8_t>(Protocol::H2Mux)) return Error::Format("unknown protocol: {}", in[1]);
  Preface p{in[0], static_cast<Protocol>(in[1]), false};
  if (p.version == 0) {
    out = p;
    return size_t{2};
  }
  if (in.size() < 3) return size_t{0};
  if (in[2] > 1) return Error::Format("mux: invalid padding flag {}", in[2]);
  p.padding = in[2] == 1;
  size_t n = 3;
  if (p.padding) {
    if (in.size() < 5) return size_t{0};
    n = 5 + BE16(&in[3]);
    if (in.size() < n) return size_t{0};
  }
  out = p;
  return n;
}

void PaddingWriter::Append(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  do {
    if (left_ == 0) {
      out.insert(out.end(), data.begin(), data.end());
      return;
    }
    auto part = data.first(std::min<size_t>(data.size(), 0xffff));
    data = data.subspan(part.size());
    size_t p = pad_->length(0, RecordPadMax);
    PutBE16(out, part.size());
    PutBE16(out, p);
    out.insert(out.end(), part.begin(), part.end());
    AppendPad(out, p, *pad_);
    --left_;
  } while (!data.empty());
}

size_t PaddingReader::Wanted(std::span<const uint8_t> in) const {
  if (left_ == 0) return 0;
  if (in.size() < 4) return 4;
  return 4 + size_t{BE16(&in[0])} + BE16(&in[2]);
}

Result<size_t> PaddingReader::Take(std::span<const uint8_t> in, std::span<const uint8_t>& data) {
  if (left_ == 0) {
    data = in;
    return in.size();
  }
  size_t want = Wanted(in);
  if (in.size() < want) return size_t{0};
  data = in.subspan(4, BE16(&in[0]));
  --left_;
  return want;
}

void AppendStreamRequest(std::vector<uint8_t>& out, uint16_t flags, socks5::AddrView destination) {
  PutBE16(out, flags);
  out.insert(out.end(), destination.begin(), destination.end());
}

Result<size_t> ParseStreamRequest(std::span<const uint8_t> in, StreamRequest& out) {
  if (in.size() < 2) return size_t{0};
  auto n = AddrAt(in.subspan(2));
  if (!n || *n == 0) return n;
  auto a = in.subspan(2, *n);
  out.flags = BE16(&in[0]);
  out.destination.assign(a.begin(), a.end());
  return 2 + *n;
}

void AppendStatusOK(std::vector<uint8_t>& out) { out.push_back(0); }

void AppendStatusError(std::vector<uint8_t>& out, std::string_view text) {
  text = text.substr(0, MaxStatusText);
  out.push_back(1);
  size_t n = text.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text.begin(), text.end());
}

Result<size_t> ParseStatus(std::span<const uint8_t> in, StreamStatus& out) {
  if (in.empty()) return size_t{0};
  if (in[0] == 0) {
    out = StreamStatus{};
    return size_t{1};
  }
  if (in[0] != 1) return Error::Format("mux: invalid stream status {}", in[0]);
  size_t len = 0;
  size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    if (pos >= in.size()) return size_t{0};
    if (pos == 3) return Error::New("mux: stream status text length too long");
    uint8_t b = in[pos++];
    len |= size_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
  }
  if (len > MaxStatusText) return Error::Format("mux: stream status text of {} bytes", len);
  if (in.size() - pos < len) return size_t{0};
  out.ok = false;
  out.error.assign(reinterpret_cast<const char*>(in.data() + pos), len);
  return pos + len;
}

Error AppendDatagram(std::vector<uint8_t>& out, socks5::AddrView address, std::span<const uint8_t> payload) {
  if (payload.size() > 0xffff) return Error::Format("mux: datagram of {} bytes is too large", payload.size());
  out.insert(out.end(), address.begin(), address.end());
  PutBE16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Result<size_t> ParseDatagram(std::span<const uint8_t> in, bool withAddress, Datagram& out) {
  size_t a = 0;
  if (withAddress) {
    auto n = AddrAt(in);
    if (!n || *n == 0) return n;
    a = *n;
  }
  if (in.size() - a < 2) return size_t{0};
  size_t len = BE16(&in[a]);
  if (in.size() - a - 2 < len) return size_t{0};
  out.address = in.first(a);
  out.payload = in.subspan(a + 2, len);
  return a + 2 + len;
}

}  // namespace veltrane::transport::mux
