#include "core/transport/hysteria2/protocol.h"

#include "core/common/http3/http3.h"
#include "core/common/quic/quic.h"
#include "core/common/utils/random.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace veltrane::transport::hysteria2 {

using http3::detail::AppendVarint;
using http3::detail::ReadVarint;

namespace {

size_t VarintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

void AppendString(std::vector<uint8_t>& out, std::string_view s) {
  AppendVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

asio::awaitable<Result<uint64_t>> ReadStreamVarint(net::Conn& c) {
  uint8_t b[8];
  if (auto ec = co_await net::ReadFull(c, std::span(b, 1))) co_return Error(ec);
  const size_t n = size_t{1} << (b[0] >> 6);
  if (n > 1) {
    if (auto ec = co_await net::ReadFull(c, std::span(b + 1, n - 1))) co_return Error(ec);
  }
  co_return ReadVarint(std::span<const uint8_t>(b, n))->first;
}

// A varint-length field of at most max bytes; what names the field in errors.
asio::awaitable<Result<std::string>> ReadField(net::Conn& c, size_t max, std::string_view what) {
  auto n = co_await ReadStreamVarint(c);
  if (!n) co_return n.error();
  if (*n > max) co_return Error::Format("hysteria2: {} too long ({} bytes)", what, *n);
  std::string s(*n, '\0');
  if (!s.empty()) {
    if (auto ec = co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())))
      co_return Error(ec);
  }
  co_return s;
}

}  // namespace

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string RandomPadding(PaddingRange r) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t rnd[4];
  utils::RandomBytes(rnd);
  uint32_t v;
  std::memcpy(&v, rnd, 4);
  const size_t n = r.lo + (r.hi > r.lo ? v % (r.hi - r.lo) : 0);
  std::vector<uint8_t> raw(n);
  utils::RandomBytes(raw);
  std::string s(n, 'a');
  for (size_t i = 0; i < n; i++) s[i] = kChars[raw[i] % kChars.size()];
  return s;
}

std::vector<uint8_t> AppendTCPRequest(std::vector<uint8_t> out, std::string_view address, std::string_view padding) {
  AppendString(out, address);
  AppendString(out, padding);
  return out;
}

std::vector<uint8_t> EncodeTCPRequest(std::string_view address, std::string_view padding) {
  std::vector<uint8_t> out;
  out.reserve(address.size() + padding.size() + 8);
  AppendVarint(out, kFrameTypeTCPRequest);
  return AppendTCPRequest(std::move(out), address, padding);
}

asio::awaitable<Result<std::string>> ReadTCPRequest(net::Conn& c) {
  auto addr = co_await ReadField(c, kMaxAddressLength, "address");
  if (!addr) co_return addr.error();
  if (addr->empty()) co_return Error::New("hysteria2: empty address");
  auto pad = co_await ReadField(c, kMaxPaddingLength, "padding");
  if (!pad) co_return pad.error();
  co_return std::move(*addr);
}

std::vector<uint8_t> EncodeTCPResponse(bool ok, std::string_view message, std::string_view padding) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + padding.size() + 9);
  out.push_back(ok ? kTCPResponseOK : kTCPResponseError);
  AppendString(out, message);
  AppendString(out, padding);
  return out;
}

asio::awaitable<Result<TCPResponse>> ReadTCPResponse(net::Conn& c) {
  uint8_t status;
  if (auto ec = co_await net::ReadFull(c, std::span(&status, 1))) co_return Error(ec);
  if (status != kTCPResponseOK && status != kTCPResponseError)
    co_return Error::Format("hysteria2: unknown response status {}", status);
  auto msg = co_await ReadField(c, kMaxMessageLength, "message");
  if (!msg) co_return msg.error();
  auto pad = co_await ReadField(c, kMaxPaddingLength, "padding");
  if (!pad) co_return pad.error();
  co_return TCPResponse{status == kTCPResponseOK, std::move(*msg)};
}

size_t UDPMessage::HeaderSize() const { return 8 + VarintLen(address.size()) + address.size(); }

void UDPMessage::AppendTo(std::vector<uint8_t>& out) const {
  const uint8_t h[8] = {uint8_t(sessionID >> 24), uint8_t(sessionID >> 16), uint8_t(sessionID >> 8),
                        uint8_t(sessionID),       uint8_t(packetID >> 8),   uint8_t(packetID),
                        fragID,                   fragCount};
  out.insert(out.end(), h, h + 8);
  AppendString(out, address);
  out.insert(out.end(), data.begin(), data.end());
}

std::vector<uint8_t> UDPMessage::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(Size());
  AppendTo(out);
  return out;
}

Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b) {
  if (b.size() < 9) return Error::Format("hysteria2: UDP message too short ({} bytes)", b.size());
  UDPMessage m;
  m.sessionID = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  m.packetID = uint16_t(b[4] << 8 | b[5]);
  m.fragID = b[6];
  m.fragCount = b[7];
  if (m.fragCount == 0 || m.fragID >= m.fragCount)
    return Error::Format("hysteria2: bad UDP fragment {} of {}", m.fragID, m.fragCount);
  auto v = ReadVarint(b.subspan(8));
  if (!v) return Error::New("hysteria2: UDP message address length cut short");
  const size_t at = 8 + v->second;
  if (v->first == 0 || v->first > kMaxAddressLength || v->first > b.size() - at)
    return Error::Format("hysteria2: bad UDP message address length {}", v->first);
  m.address.assign(reinterpret_cast<const char*>(b.data() + at), v->first);
  m.data.assign(b.begin() + static_cast<ptrdiff_t>(at + v->first), b.end());
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize) {
  std::vector<UDPMessage> out;
  if (m.Size() <= maxSize) {
    out.push_back(m);
    out.back().fragID = 0;
    out.back().fragCount = 1;
    return out;
  }
  const size_t head = m.HeaderSize();
  const size_t room = maxSize > head ? maxSize - head : 0;
  const size_t count = room ? (m.data.size() + room - 1) / room : 0;
  if (room == 0 || count > 255) return Error(make_error_code(quic::Errc::datagram_too_large));
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    UDPMessage f;
    f.sessionID = m.sessionID;
    f.packetID = m.packetID;
    f.fragID = static_cast<uint8_t>(i);
    f.fragCount = static_cast<uint8_t>(count);
    f.address = m.address;
    const size_t from = i * room, to = std::min(m.data.size(), from + room);
    f.data.assign(m.data.begin() + static_cast<ptrdiff_t>(from), m.data.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.fragCount <= 1) return m;
  if (m.fragID >= m.fragCount) return std::nullopt;
  if (m.packetID != packetID_ || frags_.size() != m.fragCount) {
    packetID_ = m.packetID;
    frags_.assign(m.fragCount, std::nullopt);
    count_ = size_ = 0;
  }
  auto& slot = frags_[m.fragID];
  if (slot) return std::nullopt;  // a duplicate
  size_ += m.data.size();
  slot = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  UDPMessage whole = std::move(*frags_[0]);
  whole.fragID = 0;
  whole.fragCount = 1;
  whole.data.reserve(size_);
  for (size_t i = 1; i < frags_.size(); i++) whole.data.insert(whole.data.end(), frags_[i]->data.begin(), frags_[i]->data.end());
  frags_.clear();
  count_ = size_ = 0;
  return whole;
}

std::array<uint8_t, Salamander::kKeyLen> Salamander::key(std::span<const uint8_t> salt) const {
  std::array<uint8_t, kKeyLen> k;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kKeyLen);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(psk_.data()), psk_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, k.data(), k.size());
  return k;
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  std::array<uint8_t, kSaltLen> salt;
  utils::RandomBytes(salt);
  return ObfuscateWithSalt(in, out, salt);
}

namespace {

// The key repeated over data, eight bytes at a time where it can.
void XorKey(const uint8_t* in, uint8_t* out, size_t n, const std::array<uint8_t, Salamander::kKeyLen>& k) {
  size_t i = 0;
  for (; i + Salamander::kKeyLen <= n; i += Salamander::kKeyLen) {
    for (size_t j = 0; j < Salamander::kKeyLen; j += 8) {
      uint64_t a, b;
      std::memcpy(&a, in + i + j, 8);
      std::memcpy(&b, k.data() + j, 8);
      a ^= b;
      std::memcpy(out + i + j, &a, 8);
    }
  }
  for (; i < n; i++) out[i] = in[i] ^ k[i % Salamander::kKeyLen];
}

}  // namespace

size_t Salamander::ObfuscateWithSalt(std::span<const uint8_t> in, std::span<uint8_t> out,
                                     std::span<const uint8_t, kSaltLen> salt) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  const auto k = key(salt);
  // in may be out's own tail (written in place): the salt goes last.
  XorKey(in.data(), out.data() + kSaltLen, in.size(), k);
  std::memmove(out.data(), salt.data(), kSaltLen);
  return in.size() + kSaltLen;
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const auto k = key(in.first(kSaltLen));
  // In place the bytes move down by the salt's length: front to back is safe.
  XorKey(in.data() + kSaltLen, out.data(), in.size() - kSaltLen, k);
  return in.size() - kSaltLen;
}

void Salamander::Apply(std::span<const uint8_t, kSaltLen> salt, std::span<uint8_t> data) const {
  XorKey(data.data(), data.data(), data.size(), key(salt));
}

}  // namespace veltrane::transport::hysteria2
