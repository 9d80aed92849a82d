#include "core/transport/sudoku/address.h"

#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"
#include "core/common/netip/netip.h"

#include <cstring>

namespace veltrane::sudoku {

namespace {

Result<uint16_t> ParsePort(std::string_view s) {
  uint64_t v = 0;
  bool ok = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) break;
  }
  if (!ok) return Error::Format("strconv.ParseUint: parsing {}: invalid syntax", textfmt::Quote(s));
  if (v > 65535) return Error::Format("strconv.ParseUint: parsing {}: value out of range", textfmt::Quote(s));
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  std::string_view host, port;
  std::string err;
  if (!netip::SplitHostPort(hostport, host, port, &err)) return Error::New(err);
  auto p = ParsePort(port);
  if (!p) return p.error();
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::vector<uint8_t> out;
  if (auto ip = netip::IPAddr::Parse(host)) {
    netip::IPAddr a = ip->Unmap();
    if (a.Is4()) {
      auto b = a.As4();
      out.push_back(1);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      auto b = a.As16();
      out.push_back(4);
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (host.size() > 255) return Error::New("domain too long");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(*p >> 8));
  out.push_back(static_cast<uint8_t>(*p));
  return out;
}

Result<DecodedAddress> DecodeAddress(std::span<const uint8_t> b) {
  if (b.empty()) return Error(NetErrc::eof);
  size_t need = 0;
  switch (b[0]) {
    case 1:
      need = 1 + 4 + 2;
      break;
    case 4:
      need = 1 + 16 + 2;
      break;
    case 3:
      if (b.size() < 2) return Error(NetErrc::unexpected_eof);
      need = 2 + b[1] + 2;
      break;
    default:
      return Error::Format("unknown address type: {}", b[0]);
  }
  if (b.size() < need) return Error(NetErrc::unexpected_eof);
  std::string host;
  if (b[0] == 1) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), b.data() + 1, 4);
    host = netip::IPAddr::V4(a[0], a[1], a[2], a[3]).String();
  } else if (b[0] == 4) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), b.data() + 1, 16);
    host = netip::IPAddr::V6(a).Unmap().String();
  } else {
    host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
  }
  uint16_t port = static_cast<uint16_t>(b[need - 2] << 8 | b[need - 1]);
  return DecodedAddress{netip::JoinHostPort(host, std::to_string(port)), need};
}

asio::awaitable<Result<std::string>> ReadAddress(net::Conn& c) {
  uint8_t buf[2 + 255 + 2];
  if (auto ec = co_await net::ReadFull(c, std::span<uint8_t>(buf, 1))) co_return Error(ec);
  size_t rest = 0;
  if (buf[0] == 1) {
    rest = 6;
  } else if (buf[0] == 4) {
    rest = 18;
  } else if (buf[0] == 3) {
    if (auto ec = co_await net::ReadFull(c, std::span<uint8_t>(buf + 1, 1))) {
      co_return Error(IsEOFCode(ec) ? make_error_code(NetErrc::unexpected_eof) : ec);
    }
    auto r = co_await net::ReadFull(c, std::span<uint8_t>(buf + 2, static_cast<size_t>(buf[1]) + 2));
    if (r) co_return Error(IsEOFCode(r) ? make_error_code(NetErrc::unexpected_eof) : r);
    auto d = DecodeAddress(std::span<const uint8_t>(buf, 2 + buf[1] + 2));
    if (!d) co_return d.error();
    co_return d->text;
  } else {
    co_return Error::Format("unknown address type: {}", buf[0]);
  }
  if (auto ec = co_await net::ReadFull(c, std::span<uint8_t>(buf + 1, rest))) {
    co_return Error(IsEOFCode(ec) ? make_error_code(NetErrc::unexpected_eof) : ec);
  }
  auto d = DecodeAddress(std::span<const uint8_t>(buf, 1 + rest));
  if (!d) co_return d.error();
  co_return d->text;
}

asio::awaitable<Error> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const uint8_t> payload) {
  auto a = EncodeAddress(addr);
  if (!a) co_return Error::Wrap("encode address", a.error());
  if (a->empty() || a->size() > 65535) co_return Error::Format("address too long: {}", a->size());
  if (payload.size() > 65535) co_return Error::Format("payload too large: {}", payload.size());
  uint8_t hdr[4] = {static_cast<uint8_t>(a->size() >> 8), static_cast<uint8_t>(a->size()),
                    static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  if (auto r = co_await w.Write(hdr); r.ec) co_return Error(r.ec);
  if (auto r = co_await w.Write(*a); r.ec) co_return Error(r.ec);
  if (!payload.empty()) {
    if (auto r = co_await w.Write(payload); r.ec) co_return Error(r.ec);
  }
  co_return Error{};
}

asio::awaitable<Result<DatagramHeader>> ReadDatagramHeader(net::Conn& r) {
  uint8_t hdr[4];
  if (auto ec = co_await net::ReadFull(r, hdr)) co_return Error(ec);
  size_t alen = static_cast<size_t>(hdr[0]) << 8 | hdr[1];
  size_t plen = static_cast<size_t>(hdr[2]) << 8 | hdr[3];
  if (alen == 0) co_return Error::Format("invalid address length: {}", alen);
  std::vector<uint8_t> block(alen);
  if (auto ec = co_await net::ReadFull(r, block)) co_return Error(ec);
  auto d = DecodeAddress(block);
  if (!d) co_return Error::Wrap("decode address", d.error());
  co_return DatagramHeader{d->text, plen};
}

asio::awaitable<Result<ReadDatagramResult>> ReadDatagram(net::Conn& r) {
  auto h = co_await ReadDatagramHeader(r);
  if (!h) co_return h.error();
  ReadDatagramResult out{h->addr, std::vector<uint8_t>(h->payloadLen)};
  if (h->payloadLen > 0) {
    if (auto ec = co_await net::ReadFull(r, out.payload)) co_return Error(ec);
  }
  co_return out;
}

namespace {

asio::awaitable<std::error_code> Discard(net::Conn& c, size_t n) {
  uint8_t scratch[2048];
  while (n > 0) {
    size_t k = std::min(n, sizeof(scratch));
    if (auto ec = co_await net::ReadFull(c, std::span<uint8_t>(scratch, k))) co_return ec;
    n -= k;
  }
  co_return std::error_code{};
}

}  // namespace

asio::awaitable<net::PacketResult> UoTPacketConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    auto h = co_await ReadDatagramHeader(*conn_);
    if (!h) {
      last_ = h.error();
      std::error_code ec = h.error().Code();
      if (!ec) ec = make_error_code(NetErrc::closed);
      co_return net::PacketResult{0, {}, ec};
    }
    std::string_view host, port;
    std::optional<netip::IPAddr> ip;
    uint16_t portNum = 0;
    if (netip::SplitHostPort(h->addr, host, port)) {
      ip = netip::IPAddr::Parse(host);
      auto p = ParsePort(port);
      if (p) portNum = *p;
    }
    if (h->payloadLen > b.size()) {
      if (auto ec = co_await Discard(*conn_, h->payloadLen)) co_return net::PacketResult{0, {}, ec};
      co_return net::PacketResult{0, {}, make_error_code(NetErrc::short_buffer)};
    }
    if (ip) {
      if (h->payloadLen > 0) {
        if (auto ec = co_await net::ReadFull(*conn_, b.first(h->payloadLen))) co_return net::PacketResult{0, {}, ec};
      }
      co_return net::PacketResult{h->payloadLen, net::Address::UDP({ip->Unmap(), portNum}), {}};
    }
    if (auto ec = co_await Discard(*conn_, h->payloadLen)) co_return net::PacketResult{0, {}, ec};
    log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: not an IP literal", h->addr);
  }
}

asio::awaitable<std::error_code> UoTPacketConn::WriteTo(std::span<const uint8_t> b, const net::Address& to) {
  if (!to.IsValid()) {
    last_ = Error::New("address is nil");
    co_return make_error_code(NetErrc::closed);
  }
  std::string text;
  if (to.IP().IsValid()) {
    text = netip::JoinHostPort(to.IP().String(), std::to_string(to.Port()));
  } else {
    text = netip::JoinHostPort(to.Host(), std::to_string(to.Port()));
  }
  if (auto ec = co_await writeMu_.Lock()) co_return ec;
  runtime::AsyncLockGuard g(writeMu_);
  auto e = co_await WriteDatagram(*conn_, text, b);
  if (e) {
    last_ = e;
    std::error_code ec = e.Code();
    co_return ec ? ec : make_error_code(NetErrc::closed);
  }
  co_return std::error_code{};
}

}  // namespace veltrane::sudoku
