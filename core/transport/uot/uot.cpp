#include "core/transport/uot/uot.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::uot {
namespace {

constexpr uint8_t kFamilyIPv4 = 0x00, kFamilyIPv6 = 0x01, kFamilyName = 0x02;
constexpr size_t kMaxPayload = 65535;
// The largest packet: a name address, the length and a full payload.
constexpr size_t kMaxPacket = socks5::MaxAddrLen + 2 + kMaxPayload;

Error ErrFamily(uint8_t f) { return Error::Format("uot: unknown address family: {}", f); }

net::Address FromSocks(socks5::AddrView a) {
  net::Address u = socks5::UDPAddr(a);
  if (u.IsValid()) return u;
  return net::Address::ParseSocks(socks5::String(a));
}

}  // namespace

socks5::Addr RequestDestination(int version) {
  std::string_view name = version == kLegacyVersion ? kLegacyMagicAddress : kMagicAddress;
  socks5::Addr a{socks5::AtypDomainName, uint8_t(name.size())};
  a.insert(a.end(), name.begin(), name.end());
  a.push_back(0);
  a.push_back(0);
  return a;
}

int MagicVersion(std::string_view host) {
  if (host == kMagicAddress) return kVersion;
  if (host == kLegacyMagicAddress) return kLegacyVersion;
  return 0;
}

bool AppendAddr(std::vector<uint8_t>& out, const net::Address& a) {
  socks5::Addr s = socks5::ParseAddrToSocksAddr(a);
  if (s.empty()) return false;
  switch (s[0]) {
    case socks5::AtypIPv4: s[0] = kFamilyIPv4; break;
    case socks5::AtypIPv6: s[0] = kFamilyIPv6; break;
    case socks5::AtypDomainName: s[0] = kFamilyName; break;
    default: return false;
  }
  out.insert(out.end(), s.begin(), s.end());
  return true;
}

Result<ParsedAddr> ParseAddr(std::span<const uint8_t> b) {
  if (b.empty()) return ParsedAddr{};
  size_t need;
  uint8_t atyp;
  switch (b[0]) {
    case kFamilyIPv4: need = 1 + 4 + 2, atyp = socks5::AtypIPv4; break;
    case kFamilyIPv6: need = 1 + 16 + 2, atyp = socks5::AtypIPv6; break;
    case kFamilyName:
      if (b.size() < 2) return ParsedAddr{};
      if (b[1] == 0) return Error::New("uot: empty host name");
      need = 2 + size_t(b[1]) + 2, atyp = socks5::AtypDomainName;
      break;
    default: return ErrFamily(b[0]);
  }
  if (b.size() < need) return ParsedAddr{};
  socks5::Addr s(b.begin(), b.begin() + need);
  s[0] = atyp;
  net::Address a = FromSocks(s);
  // A name the address parser refuses (empty, "a[b") can't be a peer.
  if (!a.IsValid()) return Error::New("uot: invalid address");
  return ParsedAddr{std::move(a), need};
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out{uint8_t(r.IsConnect ? 1 : 0)};
  if (!AppendAddr(out, r.Destination)) return Error::New("uot: invalid request destination");
  return out;
}

Result<ParsedRequest> ParseRequest(std::span<const uint8_t> b) {
  if (b.empty()) return ParsedRequest{};
  if (b[0] > 1) return Error::Format("uot: invalid connect flag: {}", b[0]);
  auto a = ParseAddr(b.subspan(1));
  if (!a) return a.error();
  if (a->size == 0) return ParsedRequest{};
  return ParsedRequest{{b[0] == 1, std::move(a->addr)}, 1 + a->size};
}

Result<ParsedPacket> ParsePacket(std::span<const uint8_t> b, bool withAddr) {
  ParsedPacket p;
  size_t at = 0;
  if (withAddr) {
    auto a = ParseAddr(b);
    if (!a) return a.error();
    if (a->size == 0) return ParsedPacket{};
    p.addr = std::move(a->addr);
    at = a->size;
  }
  if (b.size() < at + 2) return ParsedPacket{};
  size_t n = size_t(b[at]) << 8 | b[at + 1];
  if (b.size() < at + 2 + n) return ParsedPacket{};
  p.offset = at + 2;
  p.length = n;
  p.size = at + 2 + n;
  return p;
}

bool AppendPacket(std::vector<uint8_t>& out, std::span<const uint8_t> payload, const net::Address* addr) {
  if (payload.size() > kMaxPayload) return false;
  if (addr && !AppendAddr(out, *addr)) return false;
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

namespace {

// Packets in one stream. Received bytes stay in rbuf_ until a whole packet
// is there, so a cancelled read loses nothing.
class StreamPacketConn final : public net::PacketConn {
 public:
  struct Setup {
    bool withAddr = true;
    net::Address dest;                   // with withAddr false
    std::vector<uint8_t> request;        // sent before the first packet
    bool readRequest = false;            // server side of version 2
  };
  StreamPacketConn(net::ConnPtr c, Setup s)
      : c_(std::move(c)), s_(std::move(s)), rbuf_(kMaxPacket + 1 + socks5::MaxAddrLen) {}

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto have = std::span<const uint8_t>(rbuf_).subspan(start_, end_ - start_);
      if (s_.readRequest) {
        auto r = ParseRequest(have);
        if (!r) co_return fail(r.error());
        if (r->size) {
          start_ += r->size;
          s_.readRequest = false;
          s_.withAddr = !r->request.IsConnect;
          s_.dest = std::move(r->request.Destination);
          continue;
        }
      } else {
        auto p = ParsePacket(have, s_.withAddr);
        if (!p) co_return fail(p.error());
        if (p->size) {
          size_t n = std::min(p->length, b.size());
          std::memcpy(b.data(), have.data() + p->offset, n);
          start_ += p->size;
          co_return net::PacketResult{n, s_.withAddr ? std::move(p->addr) : s_.dest, {}};
        }
      }
      if (start_ == end_) {
        start_ = end_ = 0;
      } else if (end_ == rbuf_.size()) {
        std::memmove(rbuf_.data(), rbuf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = co_await c_->Read(std::span<uint8_t>(rbuf_).subspan(end_));
      end_ += r.n;
      if (r.ec) {
        // The stream ended inside a packet.
        if (r.ec == NetErrc::eof && start_ != end_)
          co_return net::PacketResult{0, {}, make_error_code(NetErrc::unexpected_eof)};
        co_return net::PacketResult{0, {}, r.ec};
      }
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    // The server answers only once it knows how the client frames packets.
    if (s_.readRequest) co_return make_error_code(NetErrc::not_supported);
    std::vector<uint8_t> out;
    bool first = !s_.request.empty();
    if (first) out = s_.request;
    if (!AppendPacket(out, b, s_.withAddr ? &to : nullptr)) co_return std::make_error_code(std::errc::message_size);
    auto r = co_await c_->Write(out);
    if (r.ec) co_return r.ec;
    if (first) s_.request.clear();
    co_return std::error_code{};
  }

  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return c_->HonoursDeadlines(); }

 private:
  net::PacketResult fail(const Error& e) {
    // A broken frame leaves the stream out of step: nothing after it can be read.
    c_->Close();
    return net::PacketResult{0, {}, e.Code() ? e.Code() : std::make_error_code(std::errc::protocol_error)};
  }

  net::ConnPtr c_;
  Setup s_;
  std::vector<uint8_t> rbuf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace

net::PacketConnPtr NewConn(net::ConnPtr c) {
  return std::make_shared<StreamPacketConn>(std::move(c), StreamPacketConn::Setup{});
}

Result<net::PacketConnPtr> NewLazyConn(net::ConnPtr c, const Request& req) {
  auto r = EncodeRequest(req);
  if (!r) return r.error();
  StreamPacketConn::Setup s;
  s.withAddr = !req.IsConnect;
  s.dest = req.Destination;
  s.request = std::move(*r);
  return net::PacketConnPtr(std::make_shared<StreamPacketConn>(std::move(c), std::move(s)));
}

net::PacketConnPtr NewServerConn(net::ConnPtr c, int version) {
  StreamPacketConn::Setup s;
  s.readRequest = version == kVersion;
  return std::make_shared<StreamPacketConn>(std::move(c), std::move(s));
}

net::PacketConnPtr NewServerConn(net::ConnPtr c, const Request& req) {
  StreamPacketConn::Setup s;
  s.withAddr = !req.IsConnect;
  s.dest = req.Destination;
  return std::make_shared<StreamPacketConn>(std::move(c), std::move(s));
}

}  // namespace veltrane::transport::uot
