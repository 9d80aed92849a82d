#include "core/transport/tuic/v4/server.h"

#include "core/common/runtime/runtime.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/v4/protocol.h"

#include <openssl/crypto.h>

#include <map>

namespace veltrane::transport::tuic::v4 {

namespace {

// The stream as the owner sees it: a relay started inside the callback
// writes only after the Response.
class responseFirstConn final : public net::WrapperConn {
 public:
  responseFirstConn(net::ConnPtr c, std::shared_ptr<runtime::AsyncEvent> sent)
      : WrapperConnT(std::move(c)), sent_(std::move(sent)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    co_await sent_->Wait();
    co_return co_await conn_->Write(b);
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    co_await sent_->Wait();
    co_return co_await conn_->WriteBuffer(std::move(b));
  }

 private:
  std::shared_ptr<runtime::AsyncEvent> sent_;
};

// One connection's version-4 side. Everything runs on the connection's
// executor, so the state needs no lock.
class Handler final : public common::ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(common::HandlerOption opt, std::shared_ptr<const Tokens> tokens, quic::ConnectionPtr conn, std::string uuid)
      : opt_(std::move(opt)),
        tokens_(std::move(tokens)),
        conn_(std::move(conn)),
        uuid_(std::move(uuid)),
        gate_(conn_->GetExecutor()) {}

  bool AuthOk() const override { return gate_.Accepted(); }
  void HandleTimeout() override { Decide(false, AuthenticationTimeout, "AuthenticationTimeout"); }
  void HandleEnd() override { gate_.Decide(false); }

  asio::awaitable<void> HandleUniStream(std::vector<uint8_t> all) override {
    auto self = shared_from_this();
    Reader rd(all);
    auto head = ReadCommandHead(rd);
    if (!head || head->VER != VER) co_return;
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = ReadAuthenticateWithHead(*head, rd);
        if (a) Decide(KnownToken(a->TKN), AuthenticationFailed, "AuthenticationFailed");
        co_return;
      }
      case CommandType::Packet: {
        auto p = ReadPacketWithHead(*head, rd);
        if (p) co_await HandlePacket(std::move(*p), false);
        co_return;
      }
      case CommandType::Dissociate: {
        auto d = ReadDissociateWithHead(*head, rd);
        if (d) assocs_.erase(d->ASSOC_ID);
        co_return;
      }
      default: co_return;  // Heartbeat and the rest
    }
  }

  asio::awaitable<void> HandleStream(net::ConnPtr c) override {
    auto self = shared_from_this();
    auto connect = co_await ReadConnect(*c);
    if (!connect || connect->head.VER != VER) {
      c->Close();
      co_return;
    }
    if (auto authorized = co_await gate_.Authorized(); !authorized) {
      c->Close();
      co_return;
    }
    auto sent = std::make_shared<runtime::AsyncEvent>();
    // The arguments are named first: g++ 12 may destroy temporaries built
    // inside a co_await twice.
    net::ConnPtr first = std::make_shared<responseFirstConn>(c, sent);
    auto dest = connect->ADDR.SocksAddr();
    std::string user;
    Error err = co_await opt_.HandleTcpFn(std::move(first), std::move(dest), std::move(user));
    std::vector<uint8_t> b;
    NewResponse(!err).WriteTo(b);
    auto w = co_await c->Write(b);
    sent->Set();
    if (err || w.ec) c->Close();
  }

  // Only Packet travels in datagrams; a Heartbeat is dropped as an error.
  asio::awaitable<void> HandleMessage(std::vector<uint8_t> d) override {
    Reader rd(d);
    auto p = ReadPacket(rd);
    if (p && p->head.VER == VER) co_await HandlePacket(std::move(*p), true);
  }

 private:
  void Decide(bool ok, uint64_t code, const char* reason) {
    if (gate_.Decide(ok) && !ok) {
      conn_->CloseWithError(code, reason);
      if (code == AuthenticationFailed && opt_.RefusedFn) opt_.RefusedFn(conn_->RemoteAddr());
    }
  }

  bool KnownToken(const std::array<uint8_t, 32>& tkn) const {
    bool ok = false;
    for (const auto& t : *tokens_) ok |= CRYPTO_memcmp(t.data(), tkn.data(), t.size()) == 0;
    return ok;
  }

  // A session is its write-closed flag: dissociating drops it.
  struct Assoc {
    net::Address source;  // made once: every packet of the association shares it
  };

  asio::awaitable<void> HandlePacket(Packet p, bool native) {
    auto self = shared_from_this();
    if (auto awaited = co_await gate_.Authorized(); !awaited) co_return;
    auto& a = assocs_[p.ASSOC_ID];
    if (!a) {
      a = std::make_shared<Assoc>();
      a->source = common::UDPSource(uuid_, p.ASSOC_ID, *conn_);
    }
    ServerUDPPacket out;
    out.Destination = p.ADDR.SocksAddr();
    out.Data = std::move(p.DATA);
    const uint32_t assoc = p.ASSOC_ID;
    out.Source = a->source;
    out.InAddr = conn_->LocalAddr();
    out.WriteBack = [self, assoc, native, a = std::weak_ptr<Assoc>(a)](
                        std::vector<uint8_t> payload, net::Address from) -> asio::awaitable<Error> {
      if (a.expired()) co_return Error(make_error_code(NetErrc::closed));  // dissociated
      co_return co_await self->Reply(assoc, native, std::move(payload), from);
    };
    co_await opt_.HandleUdpFn(std::move(out));
  }

  asio::awaitable<Error> Reply(uint32_t assoc, bool native, std::vector<uint8_t> payload, net::Address from) {
    if (payload.size() > 65535 || (native && payload.size() > opt_.MaxUdpRelayPacketSize))
      co_return Error(make_error_code(quic::Errc::datagram_too_large));
    auto addr = NewAddressNetAddr(from);
    if (!addr) co_return addr.error();
    std::vector<uint8_t> d;
    NewPacket(assoc, std::move(payload), std::move(*addr)).WriteTo(d);
    if (native) co_return conn_->SendDatagram(d);
    co_return co_await common::SendUniStream(conn_, d);
  }

  common::HandlerOption opt_;
  std::shared_ptr<const Tokens> tokens_;
  quic::ConnectionPtr conn_;
  std::string uuid_;
  common::AuthGate gate_;
  std::map<uint32_t, std::shared_ptr<Assoc>> assocs_;
};

}  // namespace

common::ServerHandlerPtr NewServerHandler(common::HandlerOption opt, std::shared_ptr<const Tokens> tokens,
                                          quic::ConnectionPtr conn, std::string connUUID) {
  return std::make_shared<Handler>(std::move(opt), std::move(tokens), std::move(conn), std::move(connUUID));
}

}  // namespace veltrane::transport::tuic::v4
