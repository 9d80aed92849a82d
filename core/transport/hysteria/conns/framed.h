// The one obfuscating datagram conn behind both conn kinds: an optional
// fixed-size header before the obfuscator's output.
#pragma once

#include "core/common/net/packet/wrapper.h"
#include "core/transport/hysteria/conns/udp/udp.h"

#include <functional>
#include <vector>

namespace veltrane::transport::hysteria::detail {

class FramedObfsConn final : public net::packet::WrapperPacketConn {
 public:
  // Writes the header of the next datagram into its first headerLen bytes.
  using HeaderWriter = std::function<void(std::span<uint8_t>)>;

  FramedObfsConn(net::PacketConnPtr orig, ObfuscatorPtr obfs, size_t headerLen, HeaderWriter header)
      : WrapperPacketConn(std::move(orig)),
        obfs_(std::move(obfs)),
        headerLen_(headerLen),
        header_(std::move(header)),
        rb_(kObfsBufferSize),
        wb_(kObfsBufferSize) {}

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      auto r = co_await conn_->ReadFrom(rb_);
      // Too short to carry a byte behind the header: an empty read, not a
      // retry (as the plain socket reports an empty datagram).
      if (r.n <= headerLen_) co_return net::PacketResult{0, std::move(r.from), r.ec};
      const size_t n = obfs_->Deobfuscate(std::span<const uint8_t>(rb_).subspan(headerLen_, r.n - headerLen_), p);
      if (n > 0) co_return net::PacketResult{n, std::move(r.from), r.ec};
      if (r.ec) co_return net::PacketResult{0, std::move(r.from), r.ec};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> p, const net::Address& to) override {
    if (headerLen_ + obfs_->Overhead() + p.size() > wb_.size()) co_return make_error_code(std::errc::message_size);
    if (headerLen_) header_(std::span(wb_).first(headerLen_));
    const size_t n = obfs_->Obfuscate(p, std::span(wb_).subspan(headerLen_));
    co_return co_await conn_->WriteTo(std::span(wb_).first(headerLen_ + n), to);
  }

 private:
  ObfuscatorPtr obfs_;
  size_t headerLen_;
  HeaderWriter header_;
  std::vector<uint8_t> rb_, wb_;
};

}  // namespace veltrane::transport::hysteria::detail
