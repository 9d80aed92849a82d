#include "core/transport/hysteria2/obfs.h"

#include "core/common/net/packet/wrapper.h"
#include "core/transport/hysteria2/protocol.h"

#include <algorithm>
#include <vector>

namespace veltrane::transport::hysteria2 {

namespace {

// Reads and writes each go through one buffer of their own: a QUIC
// connection has one reader and one writer, so nothing is allocated per
// datagram.
class SalamanderPacketConn final : public net::packet::WrapperPacketConn {
 public:
  static constexpr size_t kMax = 65535;
  SalamanderPacketConn(net::PacketConnPtr pc, std::string password)
      : WrapperPacketConn(std::move(pc)), s_(std::move(password)), rb_(kMax), wb_(kMax) {}

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await conn_->ReadFrom(rb_);
      if (r.ec) co_return r;
      // In place: each byte moves down by the salt's length.
      const size_t n = s_.Deobfuscate(std::span(rb_).first(r.n), rb_);
      if (n == 0) continue;
      const size_t m = std::min(n, b.size());  // cut to b, as a plain socket would
      std::copy_n(rb_.begin(), m, b.begin());
      co_return net::PacketResult{m, std::move(r.from), {}};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    if (b.size() + Salamander::kSaltLen > wb_.size()) co_return make_error_code(std::errc::message_size);
    const size_t n = s_.Obfuscate(b, wb_);
    co_return co_await conn_->WriteTo(std::span(wb_).first(n), to);
  }

 private:
  Salamander s_;
  std::vector<uint8_t> rb_, wb_;
};

}  // namespace

net::PacketConnPtr NewSalamanderPacketConn(net::PacketConnPtr pc, std::string password) {
  return std::make_shared<SalamanderPacketConn>(std::move(pc), std::move(password));
}

}  // namespace veltrane::transport::hysteria2
