// The server side of one connection for either version, over the version's
// strategy V:
//   V::Wire, V::Packet, V::Authenticate, V::Credentials;
//   V::Reassembly, an association's reassembly (see NoReassembly);
//   V::Verify(creds, conn, auth): none when it decides nothing, else
//     whether the client is accepted and its user text;
//   V::DatagramPacket(datagram): the Packet a datagram carries;
//   V::HandOver(opt, stream, dest, user): the stream to the owner;
//   V::Reply(maxRelay, conn, assoc, native, payload, from): a reply.
// Included by the version's server.cpp alone.
#pragma once

#include "core/transport/tuic/common/server.h"
#include "core/transport/tuic/common/wire.h"

#include <boost/asio/co_spawn.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace veltrane::transport::tuic::common {

struct Verdict {
  bool ok = false;
  std::string user;
};

// Everything runs on the connection's executor, so the state needs no
// lock.
template <class V>
class ServerHandlerT final : public ServerHandler, public std::enable_shared_from_this<ServerHandlerT<V>> {
 public:
  using W = typename V::Wire;
  using Packet = typename V::Packet;
  using CommandType = typename W::CommandType;

  ServerHandlerT(HandlerOption opt, std::shared_ptr<const typename V::Credentials> creds, quic::ConnectionPtr conn,
                 std::string uuid)
      : opt_(std::move(opt)),
        creds_(std::move(creds)),
        conn_(std::move(conn)),
        uuid_(std::move(uuid)),
        gate_(conn_->GetExecutor()) {
    opt_.MaxUdpRelayPacketSize = std::min(opt_.MaxUdpRelayPacketSize, V::kMaxRelay);
  }

  bool AuthOk() const override { return gate_.Accepted(); }
  void HandleTimeout() override { Decide(false, AuthenticationTimeout, "AuthenticationTimeout"); }
  void HandleEnd() override {
    gate_.Decide(false);
    for (auto& [id, a] : assocs_) a->writeBack[0] = a->writeBack[1] = {};
  }

  asio::awaitable<void> HandleUniStream(std::vector<uint8_t> all) override {
    auto self = this->shared_from_this();
    Reader rd(all);
    auto head = ReadCommandHeadT<W>(rd);
    if (!head || head->VER != W::VER) co_return;
    switch (head->TYPE) {
      case CommandType::Authenticate: {
        auto a = V::ReadAuthenticateWithHead(*head, rd);
        if (!a) co_return;
        auto verdict = V::Verify(*creds_, *conn_, *a);
        if (verdict) Decide(verdict->ok, AuthenticationFailed, "AuthenticationFailed", std::move(verdict->user));
        co_return;
      }
      case CommandType::Packet: {
        auto p = V::ReadPacketWithHead(*head, rd);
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
    auto self = this->shared_from_this();
    auto connect = co_await ReadConnectT<W>(*c);
    if (!connect || connect->head.VER != W::VER) {
      c->Close();
      co_return;
    }
    if (auto authorized = co_await gate_.Authorized(); !authorized) {
      c->Close();
      co_return;
    }
    auto dest = connect->ADDR.SocksAddr();
    co_await V::HandOver(opt_, std::move(c), std::move(dest), *user_);
  }

  void HandleMessage(std::span<const uint8_t> d) override {
    // A datagram is taken here once the client is accepted, in its own
    // buffer kept from the last; before that, and while a datagram still
    // waits, it waits in a task of its own, so they stay in order.
    if (opt_.TakeUdpFn && gate_.Accepted() && waiting_ == 0) {
      in_.assign(d.begin(), d.end());
      auto p = V::DatagramPacket(std::move(in_));
      if (!p || !Fill(std::move(*p), true, taken_)) return;
      opt_.TakeUdpFn(taken_);
      in_ = std::move(taken_.Data);
      taken_.WriteBack = {};  // it holds the handler
      return;
    }
    waiting_++;
    asio::co_spawn(conn_->GetExecutor(), handleMessage(std::vector<uint8_t>(d.begin(), d.end())),
                   [self = this->shared_from_this()](std::exception_ptr) { self->waiting_--; });
  }

 private:
  void Decide(bool ok, uint64_t code, const char* reason, std::string user = {}) {
    // Waiters resume after this returns, so they see the user.
    if (!gate_.Decide(ok)) return;
    if (ok)
      user_ = Shared<std::string>(std::make_shared<const std::string>(std::move(user)));
    else
      conn_->CloseWithError(code, reason);
    if (!ok && code == AuthenticationFailed && opt_.RefusedFn) opt_.RefusedFn(conn_->RemoteAddr());
  }

  // A session is its write-closed flag: dissociating drops it. What its
  // datagrams share is made once.
  struct Assoc {
    typename V::Reassembly reassembly;
    net::Address source;
    AddressT<W> lastAddr;  // the last destination, and its SOCKS form
    SharedSocksAddr lastDest;
    UDPWriteBack writeBack[2];  // by stream, by datagram
  };

  // Replies of one association one way; they fail once it is dissociated.
  // A reply path kept by the owner keeps the handler, as the connection's
  // end ends the association's hold on it.
  class Replier final : public UDPReplier {
   public:
    Replier(quic::ConnectionPtr conn, size_t maxRelay, typename W::AssocId assoc, bool native,
            std::weak_ptr<const void> alive, std::shared_ptr<const void> owner)
        : conn_(std::move(conn)),
          maxRelay_(maxRelay),
          assoc_(assoc),
          native_(native),
          alive_(std::move(alive)),
          owner_(std::move(owner)) {}
    asio::awaitable<Error> Reply(std::vector<uint8_t> payload, net::Address from) override {
      if (alive_.expired()) co_return Error(make_error_code(NetErrc::closed));  // dissociated
      co_return co_await V::Reply(maxRelay_, conn_, assoc_, native_, std::move(payload), from);
    }

   private:
    quic::ConnectionPtr conn_;
    size_t maxRelay_;
    typename W::AssocId assoc_;
    bool native_;
    std::weak_ptr<const void> alive_;
    std::shared_ptr<const void> owner_;
  };

  asio::awaitable<void> handleMessage(std::vector<uint8_t> d) {
    auto p = V::DatagramPacket(std::move(d));
    if (p) co_await HandlePacket(std::move(*p), true);
  }

  asio::awaitable<void> HandlePacket(Packet p, bool native) {
    auto self = this->shared_from_this();
    if (auto awaited = co_await gate_.Authorized(); !awaited) co_return;
    ServerUDPPacket out;
    if (!Fill(std::move(p), native, out)) co_return;
    if (opt_.TakeUdpFn)
      opt_.TakeUdpFn(out);
    else
      co_await opt_.HandleUdpFn(std::move(out));
  }

  // p into out once it is whole (false before), with what its association
  // shares.
  bool Fill(Packet p, bool native, ServerUDPPacket& out) {
    auto& a = assocs_[p.ASSOC_ID];
    if (!a) {
      a = std::make_shared<Assoc>();
      a->source = UDPSource(uuid_, p.ASSOC_ID, *conn_);
    }
    auto whole = a->reassembly.Feed(std::move(p));
    if (!whole) return false;
    if (a->lastDest.empty() || !(a->lastAddr == whole->ADDR)) {
      a->lastAddr = whole->ADDR;
      a->lastDest = SharedSocksAddr(std::make_shared<const socks5::Addr>(whole->ADDR.SocksAddr()));
    }
    auto& back = a->writeBack[native];
    if (!back)
      back = UDPWriteBack(std::make_shared<Replier>(conn_, opt_.MaxUdpRelayPacketSize, whole->ASSOC_ID, native,
                                                    std::weak_ptr<const void>(a), this->shared_from_this()));
    out.Destination = a->lastDest;
    out.Data = std::move(whole->DATA);
    out.User = user_;
    out.Source = a->source;
    out.InAddr = conn_->LocalAddr();
    out.WriteBack = back;
    return true;
  }

  HandlerOption opt_;
  std::shared_ptr<const typename V::Credentials> creds_;
  quic::ConnectionPtr conn_;
  std::string uuid_;
  AuthGate gate_;
  Shared<std::string> user_;
  std::map<typename W::AssocId, std::shared_ptr<Assoc>> assocs_;
  size_t waiting_ = 0;       // datagrams in tasks of their own
  std::vector<uint8_t> in_;  // the buffer of the next datagram taken at once
  ServerUDPPacket taken_;    // and its record, used again
};

}  // namespace veltrane::transport::tuic::common
