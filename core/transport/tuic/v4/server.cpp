#include "core/transport/tuic/v4/server.h"

#include "core/common/runtime/runtime.h"
#include "core/transport/tuic/common/client.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// One connection. Everything runs on the connection's executor, so the
// state needs no lock.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<Server> srv, quic::ConnectionPtr conn)
      : srv_(std::move(srv)), conn_(std::move(conn)), gate_(conn_->GetExecutor()) {}

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    auto ex = conn_->GetExecutor();
    asio::co_spawn(ex, UniStreams(), asio::detached);
    asio::co_spawn(ex, Streams(), asio::detached);
    asio::co_spawn(ex, Datagrams(), asio::detached);
    (void)co_await conn_->HandshakeDone();
    asio::steady_timer t(ex, srv_->Option().AuthenticationTimeout);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    Decide(false, AuthenticationTimeout, "AuthenticationTimeout");
  }

 private:
  void Decide(bool ok, uint64_t code, const char* reason) {
    if (gate_.Decide(ok) && !ok) conn_->CloseWithError(code, reason);
  }

  bool KnownToken(const std::array<uint8_t, 32>& tkn) const {
    bool ok = false;
    for (const auto& t : srv_->Option().Tokens) ok |= CRYPTO_memcmp(t.data(), tkn.data(), t.size()) == 0;
    return ok;
  }

  asio::awaitable<void> UniStreams() {
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await conn_->AcceptUniStream();
      if (!s) co_return;
      asio::co_spawn(conn_->GetExecutor(), UniStream(*s), asio::detached);
    }
  }

  asio::awaitable<void> UniStream(quic::StreamPtr s) {
    auto self = shared_from_this();
    // One command per stream, at most one packet's size.
    auto all = co_await common::ReadUniStream(s, 65535 + PacketOverhead + 256);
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

  asio::awaitable<void> Streams() {
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await conn_->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(conn_->GetExecutor(), Stream(*s), asio::detached);
    }
  }

  asio::awaitable<void> Stream(quic::StreamPtr s) {
    auto self = shared_from_this();
    auto c = co_await ReadConnect(*s);
    if (!c || c->head.VER != VER || !co_await gate_.Authorized()) {
      s->CancelRead(0);
      s->Close();
      co_return;
    }
    auto sent = std::make_shared<runtime::AsyncEvent>();
    Error err = co_await srv_->Option().HandleTcpFn(std::make_shared<responseFirstConn>(s, sent), c->ADDR.SocksAddr());
    std::vector<uint8_t> b;
    NewResponse(!err).WriteTo(b);
    auto w = co_await s->Write(b);
    sent->Set();
    if (err || w.ec) {
      s->CancelRead(0);
      s->Close();
    }
  }

  asio::awaitable<void> Datagrams() {
    auto self = shared_from_this();
    for (;;) {
      auto d = co_await conn_->ReceiveDatagram();
      if (!d) co_return;
      Reader rd(*d);
      // Only Packet travels in datagrams; a Heartbeat is dropped as an error.
      auto p = ReadPacket(rd);
      if (p && p->head.VER == VER) asio::co_spawn(conn_->GetExecutor(), HandlePacket(std::move(*p), true), asio::detached);
    }
  }

  // A session is its write-closed flag: dissociating drops it.
  struct Assoc {};

  asio::awaitable<void> HandlePacket(Packet p, bool native) {
    auto self = shared_from_this();
    if (!co_await gate_.Authorized()) co_return;
    auto& a = assocs_[p.ASSOC_ID];
    if (!a) a = std::make_shared<Assoc>();
    ServerUDPPacket out;
    out.Destination = p.ADDR.SocksAddr();
    out.Data = std::move(p.DATA);
    const uint32_t assoc = p.ASSOC_ID;
    out.WriteBack = [self, assoc, native, a = std::weak_ptr<Assoc>(a)](
                        std::vector<uint8_t> payload, net::Address from) -> asio::awaitable<Error> {
      if (a.expired()) co_return Error(make_error_code(NetErrc::closed));  // dissociated
      co_return co_await self->Reply(assoc, native, std::move(payload), from);
    };
    co_await srv_->Option().HandleUdpFn(std::move(out));
  }

  asio::awaitable<Error> Reply(uint32_t assoc, bool native, std::vector<uint8_t> payload, net::Address from) {
    if (payload.size() > 65535 || (native && payload.size() > srv_->Option().MaxUdpRelayPacketSize))
      co_return Error(make_error_code(quic::Errc::datagram_too_large));
    auto addr = NewAddressNetAddr(from);
    if (!addr) co_return addr.error();
    std::vector<uint8_t> d;
    NewPacket(assoc, std::move(payload), std::move(*addr)).WriteTo(d);
    if (native) co_return conn_->SendDatagram(d);
    co_return co_await common::SendUniStream(conn_, d);
  }

  std::shared_ptr<Server> srv_;
  quic::ConnectionPtr conn_;
  common::AuthGate gate_;
  std::map<uint32_t, std::shared_ptr<Assoc>> assocs_;
};

}  // namespace

std::shared_ptr<Server> Server::New(ServerOption opt, quic::ListenerPtr listener) {
  return std::shared_ptr<Server>(new Server(std::move(opt), std::move(listener)));
}

asio::awaitable<Error> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return c.error();
    auto h = std::make_shared<Handler>(self, *c);
    asio::co_spawn((*c)->GetExecutor(), h->Run(), asio::detached);
  }
}

}  // namespace veltrane::transport::tuic::v4
