#include "core/transport/hysteria/core/protocol.h"

#include "core/common/binio/binio.h"
#include "core/common/binio/wire.h"
#include "core/common/quic/quic.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace veltrane::transport::hysteria {

namespace {

constexpr size_t kMaxU16 = std::numeric_limits<uint16_t>::max();

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, uint16_t(v >> 16));
  PutU16(out, uint16_t(v));
}
void PutText(std::vector<uint8_t>& out, std::string_view s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
uint64_t GetU64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b[i];
  return v;
}
uint32_t GetU32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
uint16_t GetU16(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }

Error TooLong(std::string_view what, size_t n) {
  return Error::Format("hysteria: {} too long ({} bytes)", what, n);
}

asio::awaitable<Result<std::string>> ReadText(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  if (n > 0) {
    if (auto ec = co_await net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), n))) co_return Error(ec);
  }
  co_return s;
}

// The two hellos share their shape: a byte, two rates, a u16-length text.
struct Hello {
  uint8_t first = 0;
  uint64_t a = 0, b = 0;
  std::string text;
};

Result<std::vector<uint8_t>> EncodeHello(uint8_t first, uint64_t a, uint64_t b, std::string_view text,
                                         std::string_view what) {
  if (text.size() > kMaxU16) return TooLong(what, text.size());
  std::vector<uint8_t> out;
  out.reserve(19 + text.size());
  out.push_back(first);
  binio::PutU64(out, a);
  binio::PutU64(out, b);
  PutText(out, text);
  return out;
}

asio::awaitable<Result<Hello>> ReadHello(net::Conn& c) {
  uint8_t h[19];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  Hello out{h[0], GetU64(h + 1), GetU64(h + 9), {}};
  auto text = co_await ReadText(c, GetU16(h + 17));
  if (!text) co_return text.error();
  out.text = std::move(*text);
  co_return out;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeClientHello(const ClientHello& h) {
  return EncodeHello(kProtocolVersion, h.sendBPS, h.recvBPS, h.auth, "auth");
}

asio::awaitable<Result<ClientHello>> ReadClientHello(net::Conn& c) {
  auto h = co_await ReadHello(c);
  if (!h) co_return h.error();
  if (h->first != kProtocolVersion) co_return Error::Format("hysteria: unsupported protocol version {}", h->first);
  co_return ClientHello{h->a, h->b, std::move(h->text)};
}

bool AuthEqual(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

Result<std::vector<uint8_t>> EncodeServerHello(const ServerHello& h) {
  return EncodeHello(h.ok ? 1 : 0, h.sendBPS, h.recvBPS, h.message, "message");
}

asio::awaitable<Result<ServerHello>> ReadServerHello(net::Conn& c) {
  auto h = co_await ReadHello(c);
  if (!h) co_return h.error();
  co_return ServerHello{h->first == 1, h->a, h->b, std::move(h->text)};
}

Result<std::vector<uint8_t>> EncodeClientRequest(const ClientRequest& r) {
  if (r.host.size() > kMaxU16) return TooLong("host", r.host.size());
  std::vector<uint8_t> out;
  out.reserve(5 + r.host.size());
  out.push_back(r.udp ? 1 : 0);
  PutText(out, r.host);
  PutU16(out, r.port);
  return out;
}

asio::awaitable<Result<ClientRequest>> ReadClientRequest(net::Conn& c) {
  uint8_t h[3];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  ClientRequest r;
  r.udp = h[0] == 1;
  auto host = co_await ReadText(c, GetU16(h + 1));
  if (!host) co_return host.error();
  r.host = std::move(*host);
  uint8_t p[2];
  if (auto ec = co_await net::ReadFull(c, p)) co_return Error(ec);
  r.port = GetU16(p);
  co_return r;
}

Result<std::vector<uint8_t>> EncodeServerResponse(const ServerResponse& r) {
  if (r.message.size() > kMaxU16) return TooLong("message", r.message.size());
  std::vector<uint8_t> out;
  out.reserve(7 + r.message.size());
  out.push_back(r.ok ? 1 : 0);
  PutU32(out, r.udpSessionID);
  PutText(out, r.message);
  return out;
}

asio::awaitable<Result<ServerResponse>> ReadServerResponse(net::Conn& c) {
  uint8_t h[7];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  ServerResponse r{h[0] == 1, GetU32(h + 1), {}};
  auto msg = co_await ReadText(c, GetU16(h + 5));
  if (!msg) co_return msg.error();
  r.message = std::move(*msg);
  co_return r;
}

Result<std::vector<uint8_t>> UDPMessage::Pack() const {
  if (host.size() > kMaxU16) return TooLong("host", host.size());
  if (data.size() > kMaxU16) return TooLong("UDP data", data.size());
  std::vector<uint8_t> out;
  out.reserve(Size());
  PutU32(out, sessionID);
  PutText(out, host);
  PutU16(out, port);
  PutU16(out, msgID);
  out.push_back(fragID);
  out.push_back(fragCount);
  PutU16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<UDPMessage> UnpackUDPMessage(std::vector<uint8_t> datagram) {
  binio::WireReader r(datagram);
  UDPMessage m;
  uint16_t hi, lo, dataLen;
  std::span<const uint8_t> host;
  if (!r.U16(hi) || !r.U16(lo) || !r.V16(host) || !r.U16(m.port) || !r.U16(m.msgID) || !r.U8(m.fragID) ||
      !r.U8(m.fragCount) || !r.U16(dataLen))
    return Error(NetErrc::unexpected_eof);
  m.sessionID = uint32_t(hi) << 16 | lo;
  m.host.assign(host.begin(), host.end());
  const size_t head = m.HeaderSize();
  if (datagram.size() - head != dataLen) return Error::New("invalid data length");
  // The data moves to the front of the datagram's own buffer.
  datagram.erase(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(head));
  m.data = std::move(datagram);
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize) {
  std::vector<UDPMessage> out;
  if (m.Size() <= maxSize) {
    out.push_back(m);
    return out;
  }
  // Each fragment's data length must fit its u16 field as well.
  const size_t head = m.HeaderSize();
  const size_t room = maxSize > head ? std::min(maxSize - head, kMaxU16) : 0;
  const size_t count = room ? (m.data.size() + room - 1) / room : 0;
  if (room == 0 || count > 255) return Error(make_error_code(quic::Errc::datagram_too_large));
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    UDPMessage f;
    f.sessionID = m.sessionID;
    f.host = m.host;
    f.port = m.port;
    f.msgID = m.msgID;
    f.fragID = static_cast<uint8_t>(i);
    f.fragCount = static_cast<uint8_t>(count);
    const size_t from = i * room, to = std::min(m.data.size(), from + room);
    f.data.assign(m.data.begin() + static_cast<ptrdiff_t>(from), m.data.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.fragCount <= 1) return m;
  if (m.fragID >= m.fragCount) return std::nullopt;
  if (m.msgID != msgID_) {
    msgID_ = m.msgID;
    frags_.assign(m.fragCount, std::nullopt);
    frags_[m.fragID] = std::move(m.data);
    count_ = 1;
    return std::nullopt;
  }
  if (m.fragID >= frags_.size()) return std::nullopt;
  auto& slot = frags_[m.fragID];
  if (slot) return std::nullopt;  // a duplicate, or late after delivery
  slot = std::move(m.data);
  if (++count_ != frags_.size()) return std::nullopt;
  size_t total = 0;
  for (const auto& f : frags_) total += f->size();
  m.data.clear();
  m.data.reserve(total);
  for (auto& f : frags_) {
    m.data.insert(m.data.end(), f->begin(), f->end());
    f->clear();  // the slot stays filled
  }
  m.fragID = 0;
  m.fragCount = 1;
  return m;
}

}  // namespace veltrane::transport::hysteria
