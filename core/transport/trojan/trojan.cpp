#include "core/transport/trojan/trojan.h"

#include "core/common/net/sync.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace veltrane::transport::trojan {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "trojan"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::read_addr: return "read addr error";
      case Errc::parse_addr: return "parse addr error";
      case Errc::read_length: return "read length error";
      case Errc::packet_invalid: return "packet invalid";
      case Errc::read_crlf: return "read crlf error";
      case Errc::read_packet: return "read packet error";
      case Errc::bad_header: return "invalid trojan header";
      case Errc::bad_address: return "invalid trojan address";
    }
    return "trojan error";
  }
};

// The size of the SOCKS address at the front of b: 0 while its length is
// not known yet or the bytes are short, -1 for an unknown type.
long addrSize(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  switch (b[0]) {
    case socks5::AtypIPv4: n = 1 + 4 + 2; break;
    case socks5::AtypIPv6: n = 1 + 16 + 2; break;
    case socks5::AtypDomainName:
      if (b.size() < 2) return 0;
      n = 1 + 1 + b[1] + 2;
      break;
    default: return -1;
  }
  return b.size() < n ? 0 : long(n);
}

bool wholeAddr(socks5::AddrView a) { return !a.empty() && addrSize(a) == long(a.size()); }

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrorCategory()}; }

Key NewKey(std::string_view password) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_Digest(password.data(), password.size(), d, &dn, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  Key k{};
  for (unsigned i = 0; i < dn && 2 * i + 1 < k.size(); i++) {
    k[2 * i] = uint8_t(kHex[d[i] >> 4]);
    k[2 * i + 1] = uint8_t(kHex[d[i] & 15]);
  }
  return k;
}

Result<std::vector<uint8_t>> EncodeHeader(uint8_t command, socks5::AddrView addr, const Key& key) {
  if (!wholeAddr(addr)) return Error(make_error_code(Errc::bad_address));
  std::vector<uint8_t> out;
  out.reserve(kKeyLength + 5 + addr.size());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(command);
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

asio::awaitable<std::error_code> WriteHeader(net::Conn& w, uint8_t command, socks5::AddrView addr, const Key& key) {
  if (!wholeAddr(addr)) co_return make_error_code(Errc::bad_address);
  buf::Buffer b = buf::Buffer::NewPacket();
  b.Write(key);
  b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\r\n"), 2));
  b.Write(std::span<const uint8_t>(&command, 1));
  b.Write(addr);
  b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\r\n"), 2));
  co_return (co_await w.Write(b.Bytes())).ec;
}

Result<Header> ParseHeader(std::span<const uint8_t> b) {
  Header h;
  constexpr size_t kFixed = kKeyLength + 2 + 1;
  // Judge the CRLF as soon as it is there, so that a stream that is not
  // Trojan fails without waiting for more.
  if (b.size() >= kKeyLength + 2 && (b[kKeyLength] != '\r' || b[kKeyLength + 1] != '\n'))
    return Error(make_error_code(Errc::bad_header));
  if (b.size() < kFixed) return h;
  long an = addrSize(b.subspan(kFixed));
  if (an < 0) return Error(make_error_code(Errc::bad_header));
  if (an == 0 || b.size() < kFixed + size_t(an) + 2) return h;
  const size_t end = kFixed + size_t(an);
  if (b[end] != '\r' || b[end + 1] != '\n') return Error(make_error_code(Errc::bad_header));
  std::copy_n(b.begin(), kKeyLength, h.key.begin());
  h.command = b[kKeyLength + 2];
  h.addr.assign(b.begin() + kFixed, b.begin() + long(end));
  h.size = end + 2;
  return h;
}

asio::awaitable<Result<Header>> ReadHeader(net::Conn& r) {
  std::array<uint8_t, kMaxHeaderSize> b{};
  constexpr size_t kAtyp = kKeyLength + 3;
  size_t have = 0;
  // Never a byte beyond the header: the fixed part and the address type,
  // a domain's length, then the rest.
  auto fill = [&](size_t want) -> asio::awaitable<Error> {
    auto ec = co_await net::ReadFull(r, std::span<uint8_t>(b).subspan(have, want - have));
    if (ec == NetErrc::eof && have > 0) ec = make_error_code(NetErrc::unexpected_eof);
    have = want;
    co_return Error(ec);
  };
  if (Error e = co_await fill(kAtyp + 1)) co_return e;
  if (auto h = ParseHeader(std::span<const uint8_t>(b).first(have)); !h) co_return h;
  size_t total = 0;
  switch (b[kAtyp]) {
    case socks5::AtypIPv4: total = kAtyp + 7 + 2; break;
    case socks5::AtypIPv6: total = kAtyp + 19 + 2; break;
    default:
      if (Error e = co_await fill(kAtyp + 2)) co_return e;
      total = kAtyp + 2 + b[kAtyp + 1] + 2 + 2;
  }
  if (Error e = co_await fill(total)) co_return e;
  auto h = ParseHeader(std::span<const uint8_t>(b).first(have));
  if (h && h->size != have) co_return Error(make_error_code(Errc::bad_header));
  co_return h;
}

Result<ParsedPacket> ParsePacket(std::span<const uint8_t> b, bool allowNames) {
  ParsedPacket p;
  long an = addrSize(b);
  if (an < 0) return Error(make_error_code(Errc::read_addr));
  const bool named = !b.empty() && b[0] == socks5::AtypDomainName;
  if (named && !allowNames) return Error(make_error_code(Errc::parse_addr));
  if (an == 0 || b.size() < size_t(an) + 2) return p;
  const size_t length = size_t(b[size_t(an)]) << 8 | b[size_t(an) + 1];
  if (length > kMaxPacketPayload) return Error(make_error_code(Errc::packet_invalid));
  // The CRLF is not compared.
  const size_t offset = size_t(an) + 4;
  if (b.size() < offset + length) return p;
  if (named) {
    // The name as it came: an IP literal becomes the IP, anything else stays a name.
    const std::string name(reinterpret_cast<const char*>(b.data()) + 2, b[1]);
    const uint16_t port = uint16_t(b[size_t(an) - 2] << 8 | b[size_t(an) - 1]);
    if (auto ip = netip::IPAddr::Parse(name)) p.addr = net::Address::UDP({*ip, port});
    else p.addr = net::Address::Socks({}, name, port);
  } else {
    p.addr = socks5::UDPAddr(b.first(size_t(an)));
  }
  p.offset = offset;
  p.length = length;
  p.size = offset + length;
  return p;
}

Error AppendPacket(std::vector<uint8_t>& out, socks5::AddrView addr, std::span<const uint8_t> payload) {
  if (!wholeAddr(addr)) return make_error_code(Errc::bad_address);
  if (payload.size() > kMaxPacketPayload) return make_error_code(Errc::packet_invalid);
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

asio::awaitable<net::IoResult> WritePacket(net::Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  if (!wholeAddr(addr)) co_return net::IoResult{0, make_error_code(Errc::bad_address)};
  buf::Buffer b = buf::Buffer::NewPacket();
  size_t sent = 0;
  do {
    auto piece = payload.subspan(sent, std::min(kMaxPacketPayload, payload.size() - sent));
    b.Reset();
    const uint8_t len[4] = {uint8_t(piece.size() >> 8), uint8_t(piece.size()), '\r', '\n'};
    b.Write(addr);
    b.Write(len);
    b.Write(piece);
    if (auto ec = (co_await w.Write(b.Bytes())).ec) co_return net::IoResult{sent, ec};
    sent += piece.size();
  } while (sent < payload.size());
  co_return net::IoResult{sent, {}};
}

asio::awaitable<ReadResult> ReadPacket(net::Conn& r, std::span<uint8_t> buf) {
  auto fail = [](Errc e) { return ReadResult{{}, 0, 0, make_error_code(e)}; };
  auto a = co_await socks5::ReadAddr(r, buf);
  if (!a) {
    // A stream that ends between packets ends cleanly.
    if (a.error().Is(NetErrc::eof)) co_return ReadResult{{}, 0, 0, make_error_code(NetErrc::eof)};
    co_return fail(Errc::read_addr);
  }
  if ((*a)[0] == socks5::AtypDomainName) co_return fail(Errc::parse_addr);
  net::Address from = socks5::UDPAddr(*a);
  if (auto awaited = co_await net::ReadFull(r, buf.first(2))) co_return fail(Errc::read_length);
  const size_t length = size_t(buf[0]) << 8 | buf[1];
  if (length > kMaxPacketPayload) co_return fail(Errc::packet_invalid);
  if (auto awaited = co_await net::ReadFull(r, buf.first(2))) co_return fail(Errc::read_crlf);
  const size_t n = std::min(length, buf.size());
  if (n) {
    if (auto awaited = co_await net::ReadFull(r, buf.first(n))) co_return fail(Errc::read_packet);
  }
  co_return ReadResult{std::move(from), n, length - n, {}};
}

namespace {

struct Unlock {
  net::AsyncMutex& m;
  ~Unlock() { m.Unlock(); }
};

// Whole packets are gathered in rbuf_ before any of them is handed out, so
// a cancelled read loses nothing.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::ConnPtr c, bool allowNames) : c_(std::move(c)), allowNames_(allowNames), rbuf_(2 * kMaxPacketSize) {}

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    if (auto ec = co_await readMu_.Lock()) co_return net::PacketResult{0, {}, ec};
    Unlock u{readMu_};
    if (remain_ == 0) {
      if (auto ec = co_await next()) co_return net::PacketResult{0, {}, ec};
    }
    const size_t n = std::min(remain_, b.size());
    if (n) std::memcpy(b.data(), rbuf_.data() + cur_, n);
    cur_ += n;
    remain_ -= n;
    net::Address from = rAddr_;
    if (remain_ == 0) rAddr_ = {};
    co_return net::PacketResult{n, std::move(from), {}};
  }

  asio::awaitable<net::Datagram> WaitReadFrom() override {
    if (auto ec = co_await readMu_.Lock()) co_return net::Datagram{{}, {}, ec};
    Unlock u{readMu_};
    if (remain_ == 0) {
      if (auto ec = co_await next()) co_return net::Datagram{{}, {}, ec};
    }
    net::Datagram d;
    d.from = std::move(rAddr_);
    rAddr_ = {};
    if (remain_) {
      d.payload = buf::Buffer::NewPacket();
      d.payload.Write(std::span<const uint8_t>(rbuf_).subspan(cur_, remain_));
      cur_ += remain_;
      remain_ = 0;
    }
    co_return d;
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return make_error_code(Errc::bad_address);
    if (auto ec = co_await writeMu_.Lock()) co_return ec;
    Unlock u{writeMu_};
    co_return (co_await WritePacket(*c_, a, b)).ec;
  }

  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return c_->HonoursDeadlines(); }

 private:
  // Gathers the next whole packet; its payload is then rbuf_[cur_, cur_ +
  // remain_) (possibly empty) from rAddr_.
  asio::awaitable<std::error_code> next() {
    for (;;) {
      auto have = std::span<const uint8_t>(rbuf_).subspan(start_, end_ - start_);
      auto p = ParsePacket(have, allowNames_);
      if (!p) {
        // The stream is out of step: nothing after this can be read.
        c_->Close();
        co_return p.error().Code();
      }
      if (p->size) {
        cur_ = start_ + p->offset;
        remain_ = p->length;
        rAddr_ = std::move(p->addr);
        start_ += p->size;
        co_return std::error_code{};
      }
      if (start_ == end_) {
        start_ = end_ = 0;
      } else if (rbuf_.size() - end_ < kMaxPacketSize) {
        std::memmove(rbuf_.data(), rbuf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = co_await c_->Read(std::span<uint8_t>(rbuf_).subspan(end_));
      end_ += r.n;
      if (r.ec) {
        if (r.ec == NetErrc::eof && start_ != end_) co_return make_error_code(NetErrc::unexpected_eof);
        co_return r.ec;
      }
    }
  }

  net::ConnPtr c_;
  bool allowNames_;
  net::AsyncMutex readMu_, writeMu_;
  std::vector<uint8_t> rbuf_;
  size_t start_ = 0, end_ = 0;  // unparsed bytes
  size_t cur_ = 0, remain_ = 0;  // the current packet's undelivered payload
  net::Address rAddr_;
};

}  // namespace

net::PacketConnPtr NewPacketConn(net::ConnPtr stream, bool allowNames) {
  return std::make_shared<PacketConn>(std::move(stream), allowNames);
}

}  // namespace veltrane::transport::trojan
