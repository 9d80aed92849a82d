#include "core/transport/tuic/v5/server.h"

#include "core/transport/tuic/common/client.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::transport::tuic::v5 {

namespace {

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
  void Decide(bool ok, uint64_t code, const char* reason, std::string user = {}) {
    // Waiters resume after this returns, so they see the user.
    if (!gate_.Decide(ok)) return;
    if (ok) user_ = std::move(user);
    else conn_->CloseWithError(code, reason);
  }

  asio::awaitable<bool> Authorized() { return gate_.Authorized(); }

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
        if (!a) co_return;
        auto it = srv_->Option().Users.find(a->UUID);
        bool ok = false;
        if (it != srv_->Option().Users.end()) {
          auto token = GenToken(*conn_, a->UUID, it->second);
          if (!token) co_return;  // decides nothing
          ok = CRYPTO_memcmp(token->data(), a->TOKEN.data(), token->size()) == 0;
        }
        utils::UUID u{a->UUID};
        Decide(ok, AuthenticationFailed, "AuthenticationFailed", u.String());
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
      default: co_return;
    }
  }

  asio::awaitable<void> Streams() {
    auto self = shared_from_this();
    for (;;) {
      auto s = co_await conn_->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(
          conn_->GetExecutor(),
          [self, s = *s]() -> asio::awaitable<void> {
            auto c = co_await ReadConnect(*s);
            if (!c || c->head.VER != VER || !co_await self->Authorized()) {
              s->CancelRead(0);
              s->Close();
              co_return;
            }
            if (Error err = co_await self->srv_->Option().HandleTcpFn(s, c->ADDR.SocksAddr(), self->user_)) {
              s->CancelRead(0);
              s->Close();
            }
          },
          asio::detached);
    }
  }

  asio::awaitable<void> Datagrams() {
    auto self = shared_from_this();
    for (;;) {
      auto d = co_await conn_->ReceiveDatagram();
      if (!d) co_return;
      Reader rd(*d);
      auto head = ReadCommandHead(rd);
      if (!head || head->VER != VER || head->TYPE != CommandType::Packet) continue;
      auto p = ReadPacketWithHead(*head, rd);
      if (p) asio::co_spawn(conn_->GetExecutor(), HandlePacket(std::move(*p), true), asio::detached);
    }
  }

  struct Assoc {
    DeFragger defrag;
  };

  asio::awaitable<void> HandlePacket(Packet p, bool native) {
    auto self = shared_from_this();
    if (!co_await Authorized()) co_return;
    auto& a = assocs_[p.ASSOC_ID];
    if (!a) a = std::make_shared<Assoc>();
    auto whole = a->defrag.Feed(std::move(p));
    if (!whole) co_return;
    ServerUDPPacket out;
    out.Destination = whole->ADDR.SocksAddr();
    out.Data = std::move(whole->DATA);
    out.User = user_;
    const uint16_t assoc = whole->ASSOC_ID;
    out.WriteBack = [self, assoc, native, a = std::weak_ptr<Assoc>(a)](
                        std::vector<uint8_t> payload, net::Address from) -> asio::awaitable<Error> {
      if (a.expired()) co_return Error(make_error_code(NetErrc::closed));  // dissociated
      co_return co_await self->Reply(assoc, native, std::move(payload), from);
    };
    co_await srv_->Option().HandleUdpFn(std::move(out));
  }

  asio::awaitable<Error> Reply(uint16_t assoc, bool native, std::vector<uint8_t> payload, net::Address from) {
    if (payload.size() > 65535) co_return Error(make_error_code(quic::Errc::datagram_too_large));
    auto addr = NewAddressNetAddr(from);
    if (!addr) co_return addr.error();
    Packet p = NewPacket(assoc, static_cast<uint16_t>(common::Random32()), 1, 0, std::move(payload), std::move(*addr));
    if (native) {
      size_t size = std::min(srv_->Option().MaxUdpRelayPacketSize, MaxFragmentSize);
      size_t max = conn_->MaxDatagramPayload();
      size = std::min(size, max > PacketOverhead ? max - PacketOverhead : 0);
      auto frags = FragmentPacket(p, size);
      if (!frags) co_return frags.error();
      for (auto& f : *frags)
        if (Error err = conn_->SendDatagram(f)) co_return err;
      co_return Error{};
    }
    std::vector<uint8_t> d;
    p.WriteTo(d);
    co_return co_await common::SendUniStream(conn_, d);
  }

  std::shared_ptr<Server> srv_;
  quic::ConnectionPtr conn_;
  common::AuthGate gate_;
  std::string user_;
  std::map<uint16_t, std::shared_ptr<Assoc>> assocs_;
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

}  // namespace veltrane::transport::tuic::v5
