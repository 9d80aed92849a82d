#include "core/transport/socks5/socks5.h"

#include "core/common/netip/netip.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

namespace veltrane::transport::socks5 {
namespace {

class ErrorCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "socks5"; }
  std::string message(int ev) const override { return "SOCKS error: " + std::to_string(ev); }
};

using Bytes = std::span<const uint8_t>;

uint16_t PortAt(AddrView a, size_t i) { return static_cast<uint16_t>(a[i] << 8 | a[i + 1]); }

void PutPort(Addr& a, uint16_t port) {
  a.push_back(static_cast<uint8_t>(port >> 8));
  a.push_back(static_cast<uint8_t>(port));
}

// Text and socket addresses carry IPv4-mapped addresses as plain IPv4.
Addr FromIP(const netip::IPAddr& ip, uint16_t port) {
  return AddrFromStdAddrPort({ip.Is4In6() ? ip.Unmap() : ip, port});
}

netip::IPAddr IPv6At(AddrView a) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), a.data() + 1, 16);
  return netip::IPAddr::V6(b);
}

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const ErrorCategoryImpl cat;
  return cat;
}

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

const veltrane::Error ErrAuthFailed = veltrane::Error::New("auth failed");
const veltrane::Error ErrVersion = veltrane::Error::New("SOCKS version error");
const veltrane::Error ErrRejectedUserPass = veltrane::Error::New("rejected username/password");
const veltrane::Error ErrNeedAuth = veltrane::Error::New("SOCKS need auth");
const veltrane::Error ErrCredentialsTooLong = veltrane::Error::New("username or password too long");
const veltrane::Error ErrInsufficientLength = veltrane::Error::New("insufficient length of packet");
const veltrane::Error ErrReservedNotZero = veltrane::Error::New("reserved fields should be zero");
const veltrane::Error ErrFragmented = veltrane::Error::New("discarding fragmented payload");
const veltrane::Error ErrUDPHeader = veltrane::Error::New("failed to read UDP header");
const veltrane::Error ErrAddressInvalid = veltrane::Error::New("address is invalid");
const veltrane::Error ErrHostTooLong = veltrane::Error::New("host name too long");

std::string String(AddrView a) {
  // A truncated address reads like an unknown type rather than past its end.
  std::string host;
  uint16_t port = 0;
  switch (a.empty() ? 0 : a[0]) {
    case AtypIPv4:
      if (a.size() < 7) return ":";
      host = netip::IPAddr::V4(a[1], a[2], a[3], a[4]).String();
      port = PortAt(a, 5);
      break;
    case AtypDomainName:
      if (a.size() < 2 || a.size() < size_t{a[1]} + 4) return ":";
      host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      port = PortAt(a, 2 + a[1]);
      break;
    case AtypIPv6:
      if (a.size() < 19) return ":";
      host = IPv6At(a).Unmap().String();
      port = PortAt(a, 17);
      break;
    default: return ":";
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

net::Address UDPAddr(AddrView a) {
  if (a.empty()) return {};
  if (a[0] == AtypIPv4 && a.size() >= 7) {
    return net::Address::UDP({netip::IPAddr::V4(a[1], a[2], a[3], a[4]), PortAt(a, 5)});
  }
  if (a[0] == AtypIPv6 && a.size() >= 19) return net::Address::UDP({IPv6At(a), PortAt(a, 17)});
  return {};
}

AddrView SplitAddr(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  size_t n = 0;
  switch (b[0]) {
    case AtypIPv4: n = 1 + 4 + 2; break;
    case AtypIPv6: n = 1 + 16 + 2; break;
    case AtypDomainName:
      if (b.size() < 2) return {};
      n = 1 + 1 + size_t{b[1]} + 2;
      break;
    default: return {};
  }
  if (b.size() < n) return {};
  return b.first(n);
}

asio::awaitable<Result<AddrView>> ReadAddr(net::Conn& r, std::span<uint8_t> buf) {
  if (buf.size() < MaxAddrLen) co_return Result<AddrView>(NetErrc::short_buffer);
  if (auto ec = co_await net::ReadFull(r, buf.first(1))) co_return Result<AddrView>(ec);
  size_t n = 0;
  switch (buf[0]) {
    case AtypIPv4: n = 1 + 4 + 2; break;
    case AtypIPv6: n = 1 + 16 + 2; break;
    case AtypDomainName: {
      if (auto ec = co_await net::ReadFull(r, buf.subspan(1, 1))) co_return Result<AddrView>(ec);
      size_t l = buf[1];
      if (auto ec = co_await net::ReadFull(r, buf.subspan(2, l + 2))) co_return Result<AddrView>(ec);
      co_return AddrView(buf.first(l + 4));
    }
    default: co_return Result<AddrView>(veltrane::Error(ErrAddressNotSupported));
  }
  if (auto ec = co_await net::ReadFull(r, buf.subspan(1, n - 1))) co_return Result<AddrView>(ec);
  co_return AddrView(buf.first(n));
}

asio::awaitable<Result<uint8_t>> ReadByte(net::Conn& r) {
  // Conn has no single-byte read of its own; a buffered connection serves
  // this one-byte read from its buffer.
  uint8_t b = 0;
  if (auto ec = co_await net::ReadFull(r, std::span<uint8_t>(&b, 1))) co_return Result<uint8_t>(ec);
  co_return b;
}

asio::awaitable<Result<Addr>> ReadAddr0(net::Conn& r) {
  auto t = co_await ReadByte(r);
  if (!t) co_return Result<Addr>(t.error());
  Addr a;
  switch (*t) {
    case AtypIPv4: a.resize(1 + 4 + 2); break;
    case AtypIPv6: a.resize(1 + 16 + 2); break;
    case AtypDomainName: {
      auto l = co_await ReadByte(r);
      if (!l) co_return Result<Addr>(l.error());
      a.resize(1 + 1 + size_t{*l} + 2);
      a[1] = *l;
      a[0] = *t;
      if (auto ec = co_await net::ReadFull(r, std::span<uint8_t>(a).subspan(2))) co_return Result<Addr>(ec);
      co_return a;
    }
    default: co_return Result<Addr>(veltrane::Error(ErrAddressNotSupported));
  }
  a[0] = *t;
  if (auto ec = co_await net::ReadFull(r, std::span<uint8_t>(a).subspan(1))) co_return Result<Addr>(ec);
  co_return a;
}

Addr ParseAddr(std::string_view s) {
  std::string_view host, port;
  if (!netip::SplitHostPort(s, host, port)) return {};
  uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return {};
  // A zone makes the host a name, as it is no plain IP address.
  if (auto ip = netip::IPAddr::Parse(host); ip && ip->Zone().empty()) return FromIP(*ip, p);
  auto a = AddrFromName(host, p);
  return a ? std::move(*a) : Addr{};
}

Addr ParseAddrToSocksAddr(const net::Address& a) {
  switch (a.kind()) {
    case net::Address::Kind::kNone: return {};
    case net::Address::Kind::kTCP:
    case net::Address::Kind::kUDP:
      if (a.IP().IsValid()) return FromIP(a.IP(), a.Port());
      break;
    default: break;
  }
  return ParseAddr(a.String());
}

Addr AddrFromStdAddrPort(const netip::AddrPort& ap) {
  Addr a;
  if (ap.addr.Is4()) {
    auto b = ap.addr.As4();
    a.reserve(1 + 4 + 2);
    a.push_back(AtypIPv4);
    a.insert(a.end(), b.begin(), b.end());
  } else {
    auto b = ap.addr.As16();
    a.reserve(1 + 16 + 2);
    a.push_back(AtypIPv6);
    a.insert(a.end(), b.begin(), b.end());
  }
  PutPort(a, ap.port);
  return a;
}

Result<Addr> AddrFromName(std::string_view name, uint16_t port) {
  if (name.size() > 255) {
    return veltrane::Error::WithCause(fmt::format("{}: {} bytes", ErrHostTooLong.Message(), name.size()),
                                      ErrHostTooLong);
  }
  Addr a;
  a.reserve(1 + 1 + name.size() + 2);
  a.push_back(AtypDomainName);
  a.push_back(static_cast<uint8_t>(name.size()));
  a.insert(a.end(), name.begin(), name.end());
  PutPort(a, port);
  return a;
}

Result<Addr> AddrFromDestination(std::string_view host, const netip::IPAddr& ip, uint16_t port) {
  if (!host.empty() || !ip.IsValid()) return AddrFromName(host, port);
  return AddrFromStdAddrPort({ip, port});
}

Result<UDPPacket> DecodeUDPPacket(std::span<uint8_t> b) {
  if (b.size() < 5) return ErrInsufficientLength;
  if (b[0] != 0 || b[1] != 0) return ErrReservedNotZero;
  if (b[2] != 0) return ErrFragmented;
  AddrView a = SplitAddr(b.subspan(3));
  if (a.empty()) return ErrUDPHeader;
  return UDPPacket{a, b.subspan(3 + a.size())};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return ErrAddressInvalid;
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

asio::awaitable<ServerHandshakeResult> ServerHandshake(net::Conn& rw, const auth::Authenticator* authenticator) {
  ServerHandshakeResult res;
  std::array<uint8_t, MaxAddrLen> buf;
  auto fail = [&res](veltrane::Error e) {
    res.err = std::move(e);
    return std::move(res);
  };

  // Version and methods; the listener has already seen the version byte.
  if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(2))) co_return fail(ec);
  size_t nmethods = buf[1];
  if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(nmethods))) co_return fail(ec);
  // A client that insists on a user name and password may still use an open
  // listener: any pair is accepted.
  if (nmethods == 1 && buf[0] == AuthUserPass && authenticator == nullptr) authenticator = auth::AlwaysValid();

  static constexpr uint8_t kNoAuth[] = {5, AuthNone};
  static constexpr uint8_t kUserPass[] = {5, AuthUserPass};
  static constexpr uint8_t kAuthFail[] = {1, 1};
  static constexpr uint8_t kAuthOK[] = {1, 0};
  auto refuse = [](net::Conn& rw) -> asio::awaitable<veltrane::Error> {
    if (auto ec = (co_await rw.Write(kAuthFail)).ec) co_return veltrane::Error(ec);
    co_return ErrAuthFailed;
  };

  if (authenticator == nullptr) {
    if (auto ec = (co_await rw.Write(kNoAuth)).ec) co_return fail(ec);
  } else {
    if (auto ec = (co_await rw.Write(kUserPass)).ec) co_return fail(ec);
    // RFC 1929: version, user name length and name, password length and password.
    if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(2))) co_return fail(ec);
    size_t ulen = buf[1];
    if (ulen == 0) co_return fail(co_await refuse(rw));
    if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(ulen))) co_return fail(ec);
    res.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    auto plen = co_await ReadByte(rw);
    if (!plen) co_return fail(plen.error());
    if (*plen == 0) co_return fail(co_await refuse(rw));
    if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(*plen))) co_return fail(ec);
    std::string_view pass(reinterpret_cast<const char*>(buf.data()), *plen);
    if (!authenticator->Verify(res.user, pass)) co_return fail(co_await refuse(rw));
    if (auto ec = (co_await rw.Write(kAuthOK)).ec) co_return fail(ec);
  }

  // The request: version, command, reserved, then the destination.
  if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(3))) co_return fail(ec);
  res.command = buf[1];
  auto dst = co_await ReadAddr(rw, buf);
  if (!dst) co_return fail(dst.error());
  res.addr.assign(dst->begin(), dst->end());

  if (res.command != CmdConnect && res.command != CmdUDPAssociate) {
    co_return fail(veltrane::Error(ErrCommandNotSupported));
  }
  // The bound address is the listener's own; a UDP client sends its
  // datagrams to that same address and port.
  Addr local = ParseAddrToSocksAddr(rw.LocalAddr());
  if (local.empty()) co_return fail(veltrane::Error(ErrAddressNotSupported));
  std::array<uint8_t, 3 + MaxAddrLen> reply{5, 0, 0};
  std::memcpy(reply.data() + 3, local.data(), local.size());
  auto ec = (co_await rw.Write(std::span(reply).first(3 + local.size()))).ec;
  co_return fail(ec);
}

asio::awaitable<Result<Addr>> ClientHandshake(net::Conn& rw, AddrView addr, uint8_t command,
                                              const Credentials* user) {
  using R = Result<Addr>;
  std::array<uint8_t, MaxAddrLen> buf;
  if (user != nullptr && (user->Username.size() > 255 || user->Password.size() > 255)) {
    co_return R(ErrCredentialsTooLong);
  }

  const uint8_t greeting[] = {5, 1, user != nullptr ? AuthUserPass : AuthNone};
  if (auto ec = (co_await rw.Write(greeting)).ec) co_return R(ec);
  if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(2))) co_return R(ec);
  if (buf[0] != 5) co_return R(ErrVersion);

  if (buf[1] == AuthUserPass) {
    if (user == nullptr) co_return R(ErrAuthFailed);
    // 1 + 1 + 255 + 1 + 255 bytes at most.
    std::array<uint8_t, 513> msg;
    size_t n = 0;
    msg[n++] = 1;
    msg[n++] = static_cast<uint8_t>(user->Username.size());
    std::memcpy(msg.data() + n, user->Username.data(), user->Username.size());
    n += user->Username.size();
    msg[n++] = static_cast<uint8_t>(user->Password.size());
    std::memcpy(msg.data() + n, user->Password.data(), user->Password.size());
    n += user->Password.size();
    if (auto ec = (co_await rw.Write(std::span(msg).first(n))).ec) co_return R(ec);
    if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(2))) co_return R(ec);
    if (buf[1] != 0) co_return R(ErrRejectedUserPass);
  } else if (buf[1] != AuthNone) {
    co_return R(ErrNeedAuth);
  }

  // One write for the request, so it leaves as one segment.
  std::array<uint8_t, 3 + MaxAddrLen> req{5, command, 0};
  if (addr.size() <= MaxAddrLen) {
    std::memcpy(req.data() + 3, addr.data(), addr.size());
    if (auto ec = (co_await rw.Write(std::span(req).first(3 + addr.size()))).ec) co_return R(ec);
  } else {
    if (auto ec = (co_await rw.Write(std::span(req).first(3))).ec) co_return R(ec);
    if (auto ec = (co_await rw.Write(addr)).ec) co_return R(ec);
  }

  // The reply code is not examined: a refusal shows as the connection failing.
  if (auto ec = co_await net::ReadFull(rw, std::span(buf).first(3))) co_return R(ec);
  auto bound = co_await ReadAddr(rw, buf);
  if (!bound) co_return R(bound.error());
  co_return Addr(bound->begin(), bound->end());
}

}  // namespace veltrane::transport::socks5
