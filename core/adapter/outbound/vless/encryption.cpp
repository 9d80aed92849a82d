// The one seam of the encryption layer: its client for an `encryption`
// text, and, under the Vision flow, its connection seen as Vision's outer
// layer (the raw connection, opened plaintext not yet read).
#include "core/adapter/outbound/vless/vless.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/vision/vision.h"

#include <cstring>

namespace veltrane::adapter::outbound::vless {

namespace {

namespace enc = veltrane::vless::encryption;

class VisionOuter final : public net::WrapperConnT<net::Conn, enc::CommonConn>, public transport::vless::vision::OuterLayer {
 public:
  explicit VisionOuter(enc::CommonConnPtr c) : WrapperConnT(std::move(c)) {}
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

class Client final : public EncryptionClient {
 public:
  Client(std::shared_ptr<enc::ClientInstance> c, bool vision) : c_(std::move(c)), vision_(vision) {}
  asio::awaitable<Result<net::ConnPtr>> Handshake(Context::Ptr, net::ConnPtr conn) override {
    auto r = co_await c_->Handshake(std::move(conn));
    if (!r) co_return r.error();
    if (vision_) co_return net::ConnPtr(std::make_shared<VisionOuter>(*r));
    co_return net::ConnPtr(*r);
  }

 private:
  std::shared_ptr<enc::ClientInstance> c_;
  bool vision_;
};

}  // namespace

Result<std::shared_ptr<EncryptionClient>> NewEncryptionClient(std::string_view text, bool vision) {
  auto c = enc::NewClient(text);
  if (!c) return c.error();
  if (!*c) return std::shared_ptr<EncryptionClient>{};
  return std::shared_ptr<EncryptionClient>(std::make_shared<Client>(std::move(*c), vision));
}

}  // namespace veltrane::adapter::outbound::vless
