// The one seam of the encryption layer: its client for an `encryption`
// text, and, under the Vision flow, its connection seen as Vision's outer
// layer (the raw connection, opened plaintext not yet read).
#include "core/adapter/outbound/vless/vless.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/outer.h"

namespace veltrane::adapter::outbound::vless {

namespace {

namespace enc = veltrane::vless::encryption;

class Client final : public EncryptionClient {
 public:
  Client(std::shared_ptr<enc::ClientInstance> c, bool vision) : c_(std::move(c)), vision_(vision) {}
  asio::awaitable<Result<net::ConnPtr>> Handshake(Context::Ptr, net::ConnPtr conn) override {
    auto r = co_await c_->Handshake(std::move(conn));
    if (!r) co_return r.error();
    if (vision_) co_return net::ConnPtr(transport::vless::EncryptedOuter(*r));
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
