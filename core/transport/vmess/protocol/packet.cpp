// Datagrams over a VMess stream: one per chunk (plain and packet-addr) or
// XUDP frames.
#include "core/common/net/sync.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <cstring>

namespace veltrane::transport::vmess::protocol {

namespace {

struct Unlock {
  net::AsyncMutex& m;
  ~Unlock() { m.Unlock(); }
};

// The shared frame of the three: deadlines, close and the write lock.
class StreamPacketConn : public net::PacketConn {
 public:
  explicit StreamPacketConn(net::ConnPtr c) : c_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return c_->HonoursDeadlines(); }

 protected:
  asio::awaitable<std::error_code> locked(std::span<const uint8_t> b) {
    if (auto ec = co_await writeMu_.Lock()) co_return ec;
    Unlock u{writeMu_};
    co_return (co_await c_->Write(b)).ec;
  }

  net::ConnPtr c_;
  net::AsyncMutex writeMu_;
};

class PlainPacketConn final : public StreamPacketConn {
 public:
  PlainPacketConn(net::ConnPtr c, net::Address dest, bool server)
      : StreamPacketConn(std::move(c)), dest_(std::move(dest)), server_(server) {}

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto n = co_await ReadChunkPacket(*c_, b);
    if (!n) co_return net::PacketResult{0, {}, n.error().Code()};
    co_return net::PacketResult{*n, dest_, {}};
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    if (!server_ && to.String() != dest_.String()) co_return make_error_code(Errc::mismatched_address);
    co_return co_await locked(b);
  }

 private:
  net::Address dest_;
  bool server_;
};

class PacketAddrConn final : public StreamPacketConn {
 public:
  using StreamPacketConn::StreamPacketConn;

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto n = co_await ReadChunkPacket(*c_, rbuf_);
      if (!n) co_return net::PacketResult{0, {}, n.error().Code()};
      auto p = ParsePacketAddr(std::span<const uint8_t>(rbuf_.data(), *n));
      if (!p) continue;  // a malformed datagram is dropped, as UDP would
      const size_t len = std::min(*n - p->offset, b.size());
      if (len) std::memcpy(b.data(), rbuf_.data() + p->offset, len);
      co_return net::PacketResult{len, std::move(p->addr), {}};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    std::vector<uint8_t> out;
    if (Error e = AppendPacketAddr(out, to, b)) co_return e.Code() ? e.Code() : make_error_code(Errc::bad_address);
    co_return co_await locked(out);
  }

 private:
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(65536);
};

class XUDPConn final : public StreamPacketConn {
 public:
  // A server's side never opens the session: its frames are Keep frames
  // that name each reply's source.
  XUDPConn(net::ConnPtr c, net::Address dest, GlobalID id, bool server = false)
      : StreamPacketConn(std::move(c)), dest_(std::move(dest)), id_(id), opened_(server),
        rbuf_(2 * (2 + 300 + 2 + 65535)) {}

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      std::span<const uint8_t> have(rbuf_.data() + start_, end_ - start_);
      auto f = ParseXUDPFrame(have);
      if (!f) {
        c_->Close();
        co_return net::PacketResult{0, {}, make_error_code(Errc::bad_packet)};
      }
      if (f->size) {
        start_ += f->size;
        if (f->status == kStatusEnd) co_return net::PacketResult{0, {}, make_error_code(NetErrc::eof)};
        if (f->addr) from_ = *f->addr;
        if (!f->hasData || f->status == kStatusKeepAlive) continue;
        const size_t n = std::min(f->length, b.size());
        if (n) std::memcpy(b.data(), have.data() + f->offset, n);
        co_return net::PacketResult{n, from_.IsValid() ? from_ : dest_, {}};
      }
      if (start_ == end_) {
        start_ = end_ = 0;
      } else if (rbuf_.size() - end_ < rbuf_.size() / 2) {
        std::memmove(rbuf_.data(), rbuf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = co_await c_->Read(std::span<uint8_t>(rbuf_).subspan(end_));
      end_ += r.n;
      if (r.ec) co_return net::PacketResult{0, {}, r.ec};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return make_error_code(Errc::bad_address);
    if (b.size() > 65535) co_return make_error_code(Errc::packet_too_large);
    if (auto ec = co_await writeMu_.Lock()) co_return ec;
    Unlock u{writeMu_};
    std::vector<uint8_t> out;
    if (Error e = AppendXUDPFrame(out, opened_ ? kStatusKeep : kStatusNew, a, opened_ ? nullptr : &id_, b))
      co_return make_error_code(Errc::bad_address);
    opened_ = true;
    co_return (co_await c_->Write(out)).ec;
  }

 private:
  net::Address dest_, from_;
  GlobalID id_;
  bool opened_ = false;
  std::vector<uint8_t> rbuf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace

net::PacketConnPtr NewPacketConn(net::ConnPtr stream, net::Address dest) {
  return std::make_shared<PlainPacketConn>(std::move(stream), std::move(dest), false);
}

net::PacketConnPtr NewServerPacketConn(net::ConnPtr stream, net::Address dest) {
  return std::make_shared<PlainPacketConn>(std::move(stream), std::move(dest), true);
}

net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, net::Address dest, GlobalID id) {
  return std::make_shared<XUDPConn>(std::move(stream), std::move(dest), id);
}

net::PacketConnPtr NewXUDPServerConn(net::ConnPtr stream) {
  return std::make_shared<XUDPConn>(std::move(stream), net::Address(), GlobalID{}, true);
}

net::PacketConnPtr NewPacketAddrConn(net::ConnPtr stream) { return std::make_shared<PacketAddrConn>(std::move(stream)); }

Result<XUDPFrame> ParseXUDPFrame(std::span<const uint8_t> b) {
  XUDPFrame f;
  if (b.size() < 2) return f;
  const size_t ml = size_t(b[0] << 8 | b[1]);
  if (ml < 4) return Error(make_error_code(Errc::bad_packet));
  if (b.size() < 2 + ml) return f;
  auto meta = b.subspan(2, ml);
  f.status = meta[2];
  f.hasData = meta[3] & 0x01;
  if (f.status < kStatusNew || f.status > kStatusKeepAlive) return Error(make_error_code(Errc::bad_packet));
  if ((f.status == kStatusNew || f.status == kStatusKeep) && ml > 4) {
    if (meta[4] != 2) return Error(make_error_code(Errc::bad_packet));  // UDP only
    auto a = ParseVmessAddr(meta.subspan(5));
    if (!a || a->second == 0) return Error(make_error_code(Errc::bad_packet));
    f.addr = socks5::UDPAddr(a->first);
    if (a->first[0] == socks5::AtypDomainName) {
      const std::string name(reinterpret_cast<const char*>(a->first.data()) + 2, a->first[1]);
      f.addr = net::Address::Socks({}, name, uint16_t(a->first[a->first.size() - 2] << 8 | a->first.back()));
    }
    const size_t rest = ml - 5 - a->second;
    if (f.status == kStatusNew && rest >= 8) {
      GlobalID g;
      std::memcpy(g.data(), meta.data() + 5 + a->second, 8);
      f.globalID = g;
    }
  }
  size_t at = 2 + ml;
  if (f.hasData) {
    if (b.size() < at + 2) return XUDPFrame{};
    const size_t dl = size_t(b[at] << 8 | b[at + 1]);
    if (b.size() < at + 2 + dl) return XUDPFrame{};
    f.offset = at + 2;
    f.length = dl;
    at += 2 + dl;
  }
  f.size = at;
  return f;
}

Error AppendXUDPFrame(std::vector<uint8_t>& out, uint8_t status, socks5::AddrView addr, const GlobalID* globalID,
                      std::span<const uint8_t> payload) {
  auto a = VmessAddr(addr);
  if (!a) return a.error();
  if (payload.size() > 65535) return make_error_code(Errc::packet_too_large);
  const size_t ml = 4 + 1 + a->size() + (globalID ? 8 : 0);
  out.push_back(uint8_t(ml >> 8));
  out.push_back(uint8_t(ml));
  out.push_back(0);  // session 0
  out.push_back(0);
  out.push_back(status);
  out.push_back(0x01);  // data follows
  out.push_back(2);     // UDP
  out.insert(out.end(), a->begin(), a->end());
  if (globalID) out.insert(out.end(), globalID->begin(), globalID->end());
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Error AppendPacketAddr(std::vector<uint8_t>& out, const net::Address& addr, std::span<const uint8_t> payload) {
  const auto& ip = addr.IP();
  if (!addr.Host().empty() && !ip.IsValid()) return make_error_code(Errc::bad_address);
  if (ip.Is4()) {
    out.push_back(1);
    auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (ip.IsValid()) {
    out.push_back(2);
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    return make_error_code(Errc::bad_address);
  }
  out.push_back(uint8_t(addr.Port() >> 8));
  out.push_back(uint8_t(addr.Port()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Result<PacketAddr> ParsePacketAddr(std::span<const uint8_t> b) {
  if (b.empty()) return Error(make_error_code(Errc::bad_packet));
  size_t alen = b[0] == 1 ? 4 : b[0] == 2 ? 16 : 0;
  if (alen == 0 || b.size() < 1 + alen + 2) return Error(make_error_code(Errc::bad_packet));
  netip::IPAddr ip;
  if (alen == 4) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), b.data() + 1, 4);
    ip = netip::IPAddr::V4(a);
  } else {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data() + 1, 16);
    ip = netip::IPAddr::V6(a);
  }
  const uint16_t port = uint16_t(b[1 + alen] << 8 | b[2 + alen]);
  return PacketAddr{net::Address::UDP({ip, port}), 1 + alen + 2};
}

}  // namespace veltrane::transport::vmess::protocol
