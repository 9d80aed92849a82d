#include "core/transport/trusttunnel/protocol.h"

#include "core/common/base64/base64.h"
#include "core/constant/version.h"

#include <cctype>

namespace veltrane::transport::trusttunnel {

std::string_view OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string TCPUserAgent() {
  return std::string(OSName()) + " " + std::string(kAppName) + "/" + std::string(constant::EngineVersion);
}
std::string UDPUserAgent() { return std::string(OSName()) + " " + std::string(kUDPMagicAddress); }
std::string HealthCheckUserAgent() { return std::string(OSName()); }

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + base64::Encode(plain);
}

std::optional<Credentials> parseBasicAuth(std::string_view value) {
  constexpr std::string_view kPrefix = "Basic ";
  if (value.size() <= 5 || value.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(kPrefix[i])))
      return std::nullopt;
  }
  auto text = base64::Decode(value.substr(kPrefix.size()));
  if (!text) return std::nullopt;
  auto colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{text->substr(0, colon), text->substr(colon + 1)};
}

IP16 buildPaddingIP(const netip::IPAddr& ip) {
  IP16 out{};
  if (ip.Is4()) {
    auto b = ip.As4();
    std::copy(b.begin(), b.end(), out.begin() + 12);
  } else if (ip.Is6()) {
    std::copy(ip.data(), ip.data() + 16, out.begin());
  }
  return out;
}

netip::IPAddr parse16BytesIP(std::span<const uint8_t, 16> b) {
  bool zero12 = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (zero12 && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)) return netip::IPAddr::V4(b[12], b[13], b[14], b[15]);
  IP16 a;
  std::copy(b.begin(), b.end(), a.begin());
  return netip::IPAddr::V6(a);
}

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

Result<netip::IPAddr> PacketIP(const net::Address& a) {
  if (!a.IP().IsValid()) return Error::New("only support IP");
  return a.IP();
}

net::Address UDPAddr(std::span<const uint8_t> ip16, const uint8_t* port) {
  return net::Address::UDP({parse16BytesIP(ip16.first<16>()), U16(port)});
}

// The payload of a packet whose fixed part is read: length bytes into b.
asio::awaitable<Result<size_t>> ReadPayload(net::Conn& c, std::span<uint8_t> b, uint64_t length) {
  if (length > b.size()) co_return Error(NetErrc::short_buffer);
  if (length) {
    if (auto ec = co_await net::ReadFull(c, b.first(size_t(length)))) co_return Error(ec);
  }
  co_return size_t(length);
}

}  // namespace

Result<std::vector<uint8_t>> BuildClientPacket(std::span<const uint8_t> payload, const net::Address& destination,
                                              std::string_view appName) {
  auto ip = PacketIP(destination);
  if (!ip) return ip.error();
  const size_t n = std::min<size_t>(appName.size(), 255);
  std::vector<uint8_t> out(kClientHeaderBase + n + payload.size());
  PutU32(out.data(), uint32_t(37 + n + payload.size()));
  auto a = buildPaddingIP(*ip);
  std::copy(a.begin(), a.end(), out.begin() + 22);
  out[38] = uint8_t(destination.Port() >> 8);
  out[39] = uint8_t(destination.Port());
  out[40] = uint8_t(n);
  std::copy(appName.begin(), appName.begin() + long(n), out.begin() + 41);
  std::copy(payload.begin(), payload.end(), out.begin() + long(kClientHeaderBase + n));
  return out;
}

Result<std::vector<uint8_t>> BuildServerPacket(std::span<const uint8_t> payload, const net::Address& source) {
  auto ip = PacketIP(source);
  if (!ip) return ip.error();
  std::vector<uint8_t> out(kServerHeader + payload.size());
  PutU32(out.data(), uint32_t(36 + payload.size()));
  auto a = buildPaddingIP(*ip);
  std::copy(a.begin(), a.end(), out.begin() + 4);
  out[20] = uint8_t(source.Port() >> 8);
  out[21] = uint8_t(source.Port());
  std::copy(payload.begin(), payload.end(), out.begin() + long(kServerHeader));
  return out;
}

asio::awaitable<Result<PacketRead>> readPacketFromServer(net::Conn& c, std::span<uint8_t> b) {
  uint8_t h[kServerHeader];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  const uint32_t length = U32(h);
  if (length < 36) co_return Error::Format("invalid udp length: {}", length);
  PacketRead out{0, UDPAddr(std::span(h + 4, 16), h + 20)};
  auto n = co_await ReadPayload(c, b, uint64_t(length) - 36);
  if (!n) co_return n.error();
  out.n = *n;
  co_return out;
}

asio::awaitable<Result<PacketRead>> readPacketFromClient(net::Conn& c, std::span<uint8_t> b) {
  uint8_t h[kClientHeaderBase];
  if (auto ec = co_await net::ReadFull(c, h)) co_return Error(ec);
  const uint32_t length = U32(h);
  PacketRead out{0, UDPAddr(std::span(h + 22, 16), h + 38)};
  const size_t n = h[40];
  uint8_t name[255];
  if (n) {
    if (auto ec = co_await net::ReadFull(c, std::span(name, n))) co_return Error(ec);
  }
  // In 64 bits: length - n must not wrap below the fixed part.
  if (uint64_t(length) < 37 + uint64_t(n)) co_return Error::Format("invalid udp length: {}", length);
  auto got = co_await ReadPayload(c, b, uint64_t(length) - 37 - n);
  if (!got) co_return got.error();
  out.n = *got;
  co_return out;
}

}  // namespace veltrane::transport::trusttunnel
