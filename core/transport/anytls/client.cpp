#include "core/transport/anytls/client.h"

#include "core/common/crypto/hash.h"

#include <openssl/crypto.h>

namespace veltrane::transport::anytls {

Sha256 PasswordSha256(std::string_view password) {
  auto d = crypto::Digest(crypto::Hash::kSHA256, {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  Sha256 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

std::vector<uint8_t> BuildAuthRecord(const Sha256& digest, const PaddingFactory& f, const SizeSource* src) {
  auto sizes = f.GenerateRecordPayloadSizes(0, src);
  int64_t n = sizes.empty() ? 0 : sizes.front();
  n = std::clamp<int64_t>(n, 0, int64_t(kAuthRecordBuffer - 34));
  std::vector<uint8_t> out(digest.begin(), digest.end());
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.resize(out.size() + size_t(n), 0);
  return out;
}

asio::awaitable<Result<size_t>> ReadAuthRecord(net::Conn& c, std::span<const Sha256> users) {
  uint8_t head[34];
  if (auto ec = co_await net::ReadFull(c, head)) co_return Error::Wrap("anytls: read auth record", Error(ec));
  size_t found = users.size();
  for (size_t i = 0; i < users.size(); i++) {
    // Every digest is compared, so the time does not tell which matched.
    if (CRYPTO_memcmp(head, users[i].data(), 32) == 0 && found == users.size()) found = i;
  }
  if (found == users.size()) co_return Error::New("anytls: unknown user");
  size_t n = size_t(head[32]) << 8 | head[33];
  std::vector<uint8_t> filler(n);
  if (n) {
    if (auto ec = co_await net::ReadFull(c, filler)) co_return Error::Wrap("anytls: read auth record", Error(ec));
  }
  co_return found;
}

Client::Client(ClientConfig cfg) : passwordSha256_(PasswordSha256(cfg.Password)), cfg_(std::move(cfg)) {
  padding_ = NewDefaultPaddingHolder();
}

std::shared_ptr<Client> Client::New(Context::Ptr ctx, ClientConfig cfg) {
  auto c = std::make_shared<Client>(std::move(cfg));
  std::weak_ptr<Client> weak = c;
  session::ClientOptions opt{.padding = c->padding_,
                             .clientMetadata = c->cfg_.ClientMetadata,
                             .idleSessionCheckInterval = c->cfg_.IdleSessionCheckInterval,
                             .idleSessionTimeout = c->cfg_.IdleSessionTimeout,
                             .minIdleSession = c->cfg_.MinIdleSession,
                             .disableReuse = c->cfg_.DisableReuse};
  c->sessionClient_ = session::Client::New(
      std::move(ctx),
      [weak](Context::Ptr ctx) -> asio::awaitable<Result<net::ConnPtr>> {
        auto c = weak.lock();
        if (!c) co_return Result<net::ConnPtr>(NetErrc::closed_pipe);
        co_return co_await c->createOutboundTLSConnection(std::move(ctx));
      },
      std::move(opt));
  return c;
}

asio::awaitable<Result<net::ConnPtr>> Client::createOutboundTLSConnection(Context::Ptr ctx) {
  auto raw = co_await cfg_.Dial(ctx);
  if (!raw) co_return raw.error();
  auto record = BuildAuthRecord(passwordSha256_, *padding_->Load());
  auto t = co_await vmess::StreamTLSConn(ctx, *raw, cfg_.TLS);
  if (!t) {
    (*raw)->Close();
    co_return t.error();
  }
  auto w = co_await (*t)->Write(record);
  if (w.ec) {
    (*t)->Close();
    co_return Error(w.ec);
  }
  co_return *t;
}

asio::awaitable<Result<net::ConnPtr>> Client::CreateProxy(Context::Ptr ctx, const socks5::Addr& destination) {
  auto st = co_await sessionClient_->CreateStream(std::move(ctx));
  if (!st) co_return st.error();
  auto w = co_await (*st)->Write(destination);
  if (w.ec) {
    (*st)->Close();
    co_return Error(w.ec);
  }
  co_return net::ConnPtr(*st);
}

}  // namespace veltrane::transport::anytls
