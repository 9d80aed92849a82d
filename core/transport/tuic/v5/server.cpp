#include "core/transport/tuic/v5/server.h"

#include "core/common/utils/uuid.h"
#include "core/transport/tuic/common/client.h"
#include "core/transport/tuic/v5/frag.h"
#include "core/transport/tuic/v5/protocol.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::tuic::v5 {

namespace {

// One connection's version-5 side. Everything runs on the connection's
// executor, so the state needs no lock.
class Handler final : public common::ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(common::HandlerOption opt, std::shared_ptr<const Users> users, quic::ConnectionPtr conn, std::string uuid)
      : opt_(std::move(opt)),
        users_(std::move(users)),
        conn_(std::move(conn)),
        uuid_(std::move(uuid)),
        gate_(conn_->GetExecutor()) {
    opt_.MaxUdpRelayPacketSize = std::min(opt_.MaxUdpRelayPacketSize, MaxFragmentSize);
  }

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
        if (!a) co_return;
        auto it = users_->find(a->UUID);
        bool ok = false;
        if (it != users_->end()) {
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
    if (Error err = co_await opt_.HandleTcpFn(c, connect->ADDR.SocksAddr(), user_)) c->Close();
  }

  // A Packet goes on; a Heartbeat needs nothing, not even the gate.
  asio::awaitable<void> HandleMessage(std::vector<uint8_t> d) override {
    if (d.size() < 2 || d[0] != VER || d[1] != static_cast<uint8_t>(CommandType::Packet)) co_return;
    auto p = ReadPacketFromDatagram(std::move(d));  // the payload stays in the datagram's buffer
    if (p) co_await HandlePacket(std::move(*p), true);
  }

 private:
  void Decide(bool ok, uint64_t code, const char* reason, std::string user = {}) {
    // Waiters resume after this returns, so they see the user.
    if (!gate_.Decide(ok)) return;
    if (ok) user_ = std::move(user);
    else conn_->CloseWithError(code, reason);
    if (!ok && code == AuthenticationFailed && opt_.RefusedFn) opt_.RefusedFn(conn_->RemoteAddr());
  }

  struct Assoc {
    DeFragger defrag;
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
    auto whole = a->defrag.Feed(std::move(p));
    if (!whole) co_return;
    ServerUDPPacket out;
    out.Destination = whole->ADDR.SocksAddr();
    out.Data = std::move(whole->DATA);
    out.User = user_;
    const uint16_t assoc = whole->ASSOC_ID;
    out.Source = a->source;
    out.InAddr = conn_->LocalAddr();
    out.WriteBack = [self, assoc, native, a = std::weak_ptr<Assoc>(a)](
                        std::vector<uint8_t> payload, net::Address from) -> asio::awaitable<Error> {
      if (a.expired()) co_return Error(make_error_code(NetErrc::closed));  // dissociated
      co_return co_await self->Reply(assoc, native, std::move(payload), from);
    };
    co_await opt_.HandleUdpFn(std::move(out));
  }

  asio::awaitable<Error> Reply(uint16_t assoc, bool native, std::vector<uint8_t> payload, net::Address from) {
    if (payload.size() > 65535) co_return Error(make_error_code(quic::Errc::datagram_too_large));
    auto addr = NewAddressNetAddr(from);
    if (!addr) co_return addr.error();
    Packet p = NewPacket(assoc, static_cast<uint16_t>(common::Random32()), 1, 0, std::move(payload), std::move(*addr));
    if (native) {
      size_t size = opt_.MaxUdpRelayPacketSize;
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

  common::HandlerOption opt_;
  std::shared_ptr<const Users> users_;
  quic::ConnectionPtr conn_;
  std::string uuid_;
  common::AuthGate gate_;
  std::string user_;
  std::map<uint16_t, std::shared_ptr<Assoc>> assocs_;
};

}  // namespace

common::ServerHandlerPtr NewServerHandler(common::HandlerOption opt, std::shared_ptr<const Users> users,
                                          quic::ConnectionPtr conn, std::string connUUID) {
  return std::make_shared<Handler>(std::move(opt), std::move(users), std::move(conn), std::move(connUUID));
}

}  // namespace veltrane::transport::tuic::v5
