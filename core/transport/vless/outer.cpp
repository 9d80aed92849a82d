#include "core/transport/vless/outer.h"

#include "core/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>

namespace veltrane::transport::vless {

namespace {

namespace enc = veltrane::vless::encryption;

class Outer final : public net::WrapperConnT<net::Conn, enc::CommonConn>, public vision::OuterLayer {
 public:
  explicit Outer(enc::CommonConnPtr c) : WrapperConnT(std::move(c)) {}
  net::ConnPtr RawConn() const override { return conn_->Inner(); }
  size_t ReadBuffered(std::span<uint8_t> b) override {
    auto in = conn_->Input();
    const size_t n = std::min(b.size(), in.size());
    if (n) std::memcpy(b.data(), in.data(), n);
    conn_->ConsumeInput(n);
    return n;
  }
  std::span<const uint8_t> RawInput() const override { return conn_->RawInput(); }
};

}  // namespace

net::ConnPtr EncryptedOuter(enc::CommonConnPtr c) {
  c->SetExactReads();
  return std::make_shared<Outer>(std::move(c));
}

}  // namespace veltrane::transport::vless
