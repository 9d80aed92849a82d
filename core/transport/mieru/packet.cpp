#include "core/transport/mieru/packet.h"

#include "core/transport/socks5/socks5.h"

#include <cstring>

namespace veltrane::transport::mieru {

namespace {

namespace s5 = transport::socks5;

class Tunnel final : public net::PacketConn {
 public:
  explicit Tunnel(net::ConnPtr c) : c_(std::move(c)) {}
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

  // Bytes of a frame cut short by a cancelled read stay in buf_, so a
  // cancelled ReadFrom loses nothing.
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto f = ParseFrame(std::span<const uint8_t>(buf_.data() + start_, buf_.size() - start_));
      if (!f) co_return net::PacketResult{0, {}, std::make_error_code(std::errc::bad_message)};
      if (f->first) {
        const size_t n = std::min(b.size(), f->second.size());
        std::memcpy(b.data(), f->second.data(), n);
        start_ += f->first;
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = 0;
        }
        co_return net::PacketResult{n, c_->RemoteAddr(), {}};
      }
      if (start_) {
        buf_.erase(buf_.begin(), buf_.begin() + long(start_));
        start_ = 0;
      }
      uint8_t tmp[16384];
      auto r = co_await c_->Read(tmp);
      if (r.ec && r.n == 0) {
        std::error_code ec = r.ec;
        if (ec == make_error_code(NetErrc::eof) && !buf_.empty()) ec = make_error_code(NetErrc::unexpected_eof);
        co_return net::PacketResult{0, {}, ec};
      }
      buf_.insert(buf_.end(), tmp, tmp + r.n);
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address&) override {
    if (b.size() > kMaxDatagram) co_return std::make_error_code(std::errc::message_size);
    std::vector<uint8_t> out;
    AppendFrame(out, b);
    auto r = co_await c_->Write(out);
    co_return r.ec;
  }

  std::error_code Close() override { return c_->Close(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

class Associate final : public net::PacketConn {
 public:
  explicit Associate(net::PacketConnPtr t) : t_(std::move(t)) {}
  asio::any_io_executor GetExecutor() const override { return t_->GetExecutor(); }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    std::vector<uint8_t> raw(kMaxDatagram);
    for (;;) {
      auto r = co_await t_->ReadFrom(raw);
      if (r.ec) co_return r;
      auto d = s5::DecodeUDPPacket(std::span<uint8_t>(raw.data(), r.n));
      // A datagram that does not decode is dropped, as from a socket.
      if (!d) continue;
      const size_t n = std::min(b.size(), d->payload.size());
      std::memcpy(b.data(), d->payload.data(), n);
      net::Address from = s5::UDPAddr(d->addr);
      if (!from.IsValid()) from = net::Address::ParseSocks(s5::String(d->addr));
      co_return net::PacketResult{n, std::move(from), {}};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    auto frame = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(to), b);
    if (!frame) co_return std::make_error_code(std::errc::invalid_argument);
    co_return co_await t_->WriteTo(*frame, to);
  }

  std::error_code Close() override { return t_->Close(); }
  net::Address LocalAddr() const override { return t_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { t_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { t_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return t_; }

 private:
  net::PacketConnPtr t_;
};

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
  out.push_back(kFrameHead);
  out.push_back(uint8_t(datagram.size() >> 8));
  out.push_back(uint8_t(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  out.push_back(kFrameTail);
}

Result<std::pair<size_t, std::span<const uint8_t>>> ParseFrame(std::span<const uint8_t> b) {
  using R = std::pair<size_t, std::span<const uint8_t>>;
  if (b.empty()) return R{0, {}};
  if (b[0] != kFrameHead) return Error::New("datagram frame does not start with 0x00");
  if (b.size() < 3) return R{0, {}};
  const size_t n = size_t(b[1]) << 8 | b[2];
  if (b.size() < 3 + n + 1) return R{0, {}};
  if (b[3 + n] != kFrameTail) return Error::New("datagram frame does not end with 0xff");
  return R{4 + n, b.subspan(3, n)};
}

net::PacketConnPtr NewPacketOverStreamTunnel(net::ConnPtr c) { return std::make_shared<Tunnel>(std::move(c)); }
net::PacketConnPtr NewUDPAssociateWrapper(net::PacketConnPtr tunnel) {
  return std::make_shared<Associate>(std::move(tunnel));
}

}  // namespace veltrane::transport::mieru
