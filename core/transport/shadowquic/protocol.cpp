#include "core/transport/shadowquic/protocol.h"

#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/constant/metadata.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

namespace veltrane::transport::shadowquic {

namespace {

class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "shadowquic"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::invalid_address: return "shadowquic: invalid address";
      case Errc::packet_too_large: return "shadowquic: packet too large";
      case Errc::brutal_version: return "shadowquic: unsupported brutal negotiation version";
      case Errc::brutal_invalid: return "shadowquic: invalid brutal negotiation";
      case Errc::too_many_udp_contexts: return "shadowquic: too many udp contexts";
      case Errc::dial_function_nil: return "shadowquic: dial function is nil";
      case Errc::brutal_negotiation_failed: return "shadowquic: brutal negotiation failed";
    }
    return "shadowquic: error " + std::to_string(c);
  }
};

}  // namespace

const std::error_category& Category() noexcept {
  static const category c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), Category()}; }

const Error ErrInvalidAddress{make_error_code(Errc::invalid_address)};
const Error ErrPacketTooLarge{make_error_code(Errc::packet_too_large)};
const Error ErrBrutalVersion{make_error_code(Errc::brutal_version)};
const Error ErrBrutalInvalid{make_error_code(Errc::brutal_invalid)};
const Error ErrTooManyUDPContexts{make_error_code(Errc::too_many_udp_contexts)};
const Error ErrDialFunctionNil{make_error_code(Errc::dial_function_nil)};
const Error ErrBrutalNegotiation{make_error_code(Errc::brutal_negotiation_failed)};

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

asio::awaitable<Error> WriteAll(net::Conn& w, std::span<const uint8_t> b) {
  auto r = co_await w.Write(b);
  co_return r.ec ? Error(r.ec) : Error{};
}

asio::awaitable<Error> ReadN(net::Conn& r, std::span<uint8_t> b) {
  auto ec = co_await net::ReadFull(r, b);
  co_return ec ? Error(ec) : Error{};
}

// The frame after the opcode: version, flag, length, and the body.
std::vector<uint8_t> BrutalFrameBytes(uint64_t rate, uint8_t flag) {
  std::vector<uint8_t> b{1, flag};
  Put16(b, 8);
  Put64(b, rate);
  return b;
}

}  // namespace

asio::awaitable<Error> WriteRequest(net::Conn& w, uint8_t command, socks5::AddrView addr) {
  if (addr.empty()) co_return ErrInvalidAddress;
  const uint8_t c[1] = {command};
  if (Error e = co_await WriteAll(w, c)) co_return e;
  co_return co_await WriteAll(w, addr);
}

asio::awaitable<Error> WriteUDPControl(net::Conn& w, socks5::AddrView addr, uint16_t id) {
  if (addr.empty()) co_return ErrInvalidAddress;
  if (Error e = co_await WriteAll(w, addr)) co_return e;
  const uint8_t b[2] = {uint8_t(id >> 8), uint8_t(id)};
  co_return co_await WriteAll(w, b);
}

asio::awaitable<Result<UDPControl>> ReadUDPControl(net::Conn& r) {
  auto a = co_await socks5::ReadAddr0(r);
  if (!a) co_return a.error();
  auto id = co_await ReadUint16(r);
  if (!id) co_return id.error();
  co_return UDPControl{std::move(*a), *id};
}

asio::awaitable<Error> WritePacketStreamPayload(net::Conn& w, std::span<const uint8_t> payload) {
  if (payload.size() > MaxPacketSize) co_return ErrPacketTooLarge;
  const uint8_t n[2] = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  if (Error e = co_await WriteAll(w, n)) co_return e;
  co_return co_await WriteAll(w, payload);
}

asio::awaitable<Result<uint16_t>> ReadUint16(net::Conn& r) {
  uint8_t b[2];
  if (Error e = co_await ReadN(r, b)) co_return e;
  co_return uint16_t(b[0] << 8 | b[1]);
}

asio::awaitable<Result<uint64_t>> ReadExtensionOpcode(net::Conn& r) {
  uint8_t b[8];
  if (Error e = co_await ReadN(r, b)) co_return e;
  co_return Get64(b);
}

asio::awaitable<Result<uint8_t>> ReadExtensionSubcommand(net::Conn& r) {
  uint8_t b[1];
  if (Error e = co_await ReadN(r, b)) co_return e;
  co_return b[0];
}

std::vector<uint8_t> ConnStatsResult(const ConnStats& s) {
  std::vector<uint8_t> b{0};
  Put32(b, 26);
  Put64(b, s.lost);
  Put64(b, s.sent);
  Put64(b, std::bit_cast<uint64_t>(s.rttMillis));
  Put16(b, s.mtu);
  return b;
}

std::vector<uint8_t> ErrorResult(uint8_t code, std::string_view message) {
  std::vector<uint8_t> b{1, code};
  if (code == 0xFF) {
    Put32(b, uint32_t(message.size()));
    b.insert(b.end(), message.begin(), message.end());
  }
  return b;
}

asio::awaitable<Error> WriteExtensionConnStatsResult(net::Conn& w, const ConnStats& s) {
  const auto b = ConnStatsResult(s);
  co_return co_await WriteAll(w, b);
}

asio::awaitable<Error> WriteExtensionErrorResult(net::Conn& w, uint8_t code, std::string_view message) {
  const auto b = ErrorResult(code, message);
  co_return co_await WriteAll(w, b);
}

asio::awaitable<Result<ExtensionResult>> ReadExtensionResult(net::Conn& r) {
  uint8_t head[2];
  if (Error e = co_await ReadN(r, std::span(head, 1))) co_return e;
  ExtensionResult out;
  if (head[0] == 0) {
    out.ok = true;
  } else {
    if (Error e = co_await ReadN(r, std::span(head + 1, 1))) co_return e;
    out.code = head[1];
    if (out.code != 0xFF) co_return out;
  }
  uint8_t n[4];
  if (Error e = co_await ReadN(r, n)) co_return e;
  const uint32_t len = uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3];
  // A result carries statistics or a short message; more is no answer of
  // this protocol.
  if (len > 65535) co_return ErrBrutalInvalid;
  out.payload.resize(len);
  if (Error e = co_await ReadN(r, out.payload)) co_return e;
  co_return out;
}

ConnStats ParseConnStats(std::span<const uint8_t> p) {
  ConnStats s;
  if (p.size() < 26) return s;
  s.lost = Get64(p.data());
  s.sent = Get64(p.data() + 8);
  s.rttMillis = std::bit_cast<double>(Get64(p.data() + 16));
  s.mtu = uint16_t(p[24] << 8 | p[25]);
  return s;
}

std::vector<uint8_t> BrutalNegotiationRequest(uint64_t rate) {
  std::vector<uint8_t> b{CommandExtension};
  Put64(b, ExtensionBrutal);
  auto f = BrutalFrameBytes(rate, 0);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

std::vector<uint8_t> BrutalNegotiationResponse(uint64_t rate, bool declined) {
  return BrutalFrameBytes(rate, declined ? 1 : 0);
}

asio::awaitable<Error> WriteBrutalNegotiationRequest(net::Conn& w, uint64_t rate) {
  const auto b = BrutalNegotiationRequest(rate);
  co_return co_await WriteAll(w, b);
}

asio::awaitable<Error> WriteBrutalNegotiationResponse(net::Conn& w, uint64_t rate, bool declined) {
  const auto b = BrutalNegotiationResponse(rate, declined);
  co_return co_await WriteAll(w, b);
}

asio::awaitable<Result<BrutalFrame>> ReadBrutalNegotiationFrame(net::Conn& r) {
  uint8_t h[4];
  if (Error e = co_await ReadN(r, h)) co_return e;
  if (h[0] != 1) co_return ErrBrutalVersion;
  const uint16_t len = uint16_t(h[2] << 8 | h[3]);
  if (len < 8 || len > 64) co_return ErrBrutalInvalid;
  uint8_t body[64];
  if (Error e = co_await ReadN(r, std::span(body, len))) co_return e;
  co_return BrutalFrame{Get64(body), h[1]};
}

Result<socks5::Addr> AddrFromNetAddr(const net::Address& a) {
  if (!a.IsValid()) return ErrInvalidAddress;
  auto s = socks5::ParseAddrToSocksAddr(a);
  if (s.empty()) return Error::WithCause(ErrInvalidAddress.Message() + ": " + a.String(), ErrInvalidAddress);
  return s;
}

Result<socks5::Addr> MetadataAddr(const constant::Metadata& m) {
  const std::string text = m.RemoteAddress();
  auto s = socks5::ParseAddr(text);
  if (s.empty()) return Error::WithCause(ErrInvalidAddress.Message() + ": " + text, ErrInvalidAddress);
  return s;
}

net::Address AddrToNetAddr(socks5::AddrView a) {
  if (!a.empty() && (a[0] == socks5::AtypIPv4 || a[0] == socks5::AtypIPv6)) return socks5::UDPAddr(a);
  return net::Address::Custom("udp", socks5::String(a), net::Address{});
}

socks5::Addr UnspecifiedAddr() { return {socks5::AtypIPv4, 0, 0, 0, 0, 0, 0}; }

Result<uint32_t> ParseQUICVersion(std::string_view name) {
  std::string n(utils::TrimSpace(name));
  for (char& c : n) {
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  if (n == "1" || n == "v1" || n == "rfc9000" || n == "rfc-9000") return QUICVersion1;
  if (n == "2" || n == "v2" || n == "rfc9369" || n == "rfc-9369") return QUICVersion2;
  return Error::Format("unsupported QUIC version {} (supported: v1, v2)", textfmt::Quote(name));
}

Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& names) {
  std::vector<uint32_t> out;
  for (const auto& n : names) {
    auto v = ParseQUICVersion(n);
    if (!v) return v.error();
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

}  // namespace veltrane::transport::shadowquic
