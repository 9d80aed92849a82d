#include "core/transport/shadowquic/server.h"

#include "core/transport/tuic/common/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::shadowquic {

BrutalDecision DecideBrutal(const ServerOption& opt, uint64_t c) {
  if (opt.ReceiveBPS > 0 && opt.IgnoreClientBandwidth && c == 0) return {};  // ErrBrutalNegotiation
  if (opt.ReceiveBPS == 0 && opt.IgnoreClientBandwidth) return {true, true, 0};
  if (c > 0) return {true, false, opt.SendBPS != 0 && opt.SendBPS < c ? opt.SendBPS : c};
  return {true, true, 0};
}

Result<std::shared_ptr<Server>> Server::New(ServerOption opt, net::PacketConnPtr pc) {
  // A ShadowQUIC port passes for its JLS upstream's QUIC server, which
  // answers no noise: a datagram of no connection of ours draws nothing
  // (no version negotiation, no stateless reset).
  auto qc = opt.QUICConfig;
  qc.silentToStrangers = true;
  auto l = tuic::common::ListenEarlyData(std::move(pc), opt.TLSConfig, std::move(qc));
  if (!l) return l.error();
  return std::shared_ptr<Server>(new Server(std::move(opt), std::move(*l)));
}

asio::awaitable<Error> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return c.error();
    ServeConnection(std::move(*c));
  }
}

ConnStatePtr Server::ServeConnection(quic::ConnectionPtr conn) {
  auto state = ConnState::New(conn);
  state->UseController(opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
  asio::co_spawn(conn->GetExecutor(), handleConnection(shared_from_this(), state), asio::detached);
  return state;
}

std::string Server::jlsUser(const ConnStatePtr& state) const {
  const auto& c = state->Conn();
  return c->JLSState() == quic::kJLSAuthenticated ? c->AuthenticatedUser() : std::string();
}

asio::awaitable<void> Server::handleConnection(std::shared_ptr<Server> srv, ConnStatePtr state) {
  for (;;) {
    auto s = co_await state->Conn()->AcceptStream();
    if (!s || state->Ctx()->Done()) break;
    asio::co_spawn(state->Conn()->GetExecutor(), handleStream(srv, state, std::move(*s)), asio::detached);
  }
  state->Cancel();
}

asio::awaitable<void> Server::handleStream(std::shared_ptr<Server> srv, ConnStatePtr state, quic::StreamPtr s) {
  // Refused streams end both ways; an association keeps its stream open.
  auto refuse = [](const quic::StreamPtr& s) {
    s->CancelRead(0);
    s->Close();
  };
  uint8_t cmd[1];
  if (auto awaited = co_await net::ReadFull(*s, cmd)) {
    refuse(s);
    co_return;
  }
  switch (cmd[0]) {
    case CommandConnect: {
      auto dest = co_await socks5::ReadAddr0(*s);
      if (!dest || !srv->opt_.HandleTcpFn) {
        refuse(s);
        co_return;
      }
      auto c = std::make_shared<QuicStreamConn>(s, nullptr);
      if (Error e = co_await srv->opt_.HandleTcpFn(c, std::move(*dest), srv->jlsUser(state))) c->Close();
      co_return;
    }
    case CommandAssociateDatagram:
    case CommandAssociateStream: {
      auto ignored = co_await socks5::ReadAddr0(*s);
      if (!ignored || (!srv->opt_.HandleUdpFn && !srv->opt_.TakeUdpFn)) {
        refuse(s);
        co_return;
      }
      auto a = Association::New(state, s, cmd[0] == CommandAssociateStream ? UDPMode::Stream : UDPMode::Datagram);
      asio::co_spawn(state->Conn()->GetExecutor(), handleAssociation(srv, std::move(a)), asio::detached);
      co_return;
    }
    case CommandExtension: co_await handleExtension(srv, state, std::make_shared<QuicStreamConn>(s, nullptr)); co_return;
    default: refuse(s); co_return;
  }
}

asio::awaitable<void> Server::handleExtension(std::shared_ptr<Server> srv, ConnStatePtr state, net::ConnPtr c) {
  auto op = co_await ReadExtensionOpcode(*c);
  if (!op) {
    c->Close();
    co_return;
  }
  if (*op == ExtensionConnStats || *op == ExtensionReserved) {
    auto sub = co_await ReadExtensionSubcommand(*c);
    if (!sub) {
      c->Close();
      co_return;
    }
    if (*op == ExtensionConnStats && *sub == 0) {
      const auto st = state->Conn()->Stats();
      const auto rtt = st.smoothedRTT.count() ? st.smoothedRTT : st.latestRTT;
      ConnStats cs{st.packetsLost, st.packetsSent, static_cast<uint16_t>(std::min<size_t>(st.pathMTU, 65535)),
                   static_cast<double>(rtt.count()) / 1e6};
      (void)co_await WriteExtensionConnStatsResult(*c, cs);
    } else {
      (void)co_await WriteExtensionErrorResult(*c, 0);
    }
  } else if (*op == ExtensionBrutal) {
    auto f = co_await ReadBrutalNegotiationFrame(*c);
    if (f) {
      auto d = DecideBrutal(srv->opt_, f->rate);
      if (d.answer) {
        if (d.brutalRate) state->UseBrutal(d.brutalRate);
        else state->UseController("bbr", srv->opt_.CWND, srv->opt_.BBRProfile);
        (void)co_await WriteBrutalNegotiationResponse(*c, srv->opt_.ReceiveBPS, d.declined);
      }
    }
  } else {
    (void)co_await WriteExtensionErrorResult(*c, 0);
  }
  c->Close();
}

asio::awaitable<void> Server::handleAssociation(std::shared_ptr<Server> srv, AssociationPtr a) {
  const auto& conn = a->Parent()->Conn();
  const net::Address source = net::Address::Custom("shadowquic", "shadowquic-" + a->ID(), conn->RemoteAddr());
  const std::string user = srv->jlsUser(a->Parent());
  if (srv->opt_.TakeUdpFn) {
    // Straight from the receive path; the record is used again, its
    // association held only during the call.
    auto take = [srv, weak = std::weak_ptr<Association>(a), source, in = conn->LocalAddr(), user,
                 out = std::make_shared<ServerUDPPacket>()](ReceivedPacket& p) {
      out->assoc = weak.lock();
      if (!out->assoc) return;
      out->data = std::move(p.data);
      out->destination = std::move(p.socksAddr);
      out->source = source;
      out->inAddr = in;
      if (out->user != user) out->user = user;
      srv->opt_.TakeUdpFn(*out);
      out->assoc.reset();
      out->data = {};  // back to its pool
    };
    // What is queued goes first, then the rest as it comes, until the
    // association closes.
    while (auto p = a->TryReadPacket()) take(*p);
    a->TakePackets(take);
    for (;;) {
      auto r = co_await a->ReadPacket();
      if (!r) break;
      take(*r);
    }
    a->TakePackets(nullptr);
    co_return;
  }
  for (;;) {
    // Packets already queued are taken without a wait of their own.
    std::optional<ReceivedPacket> p = a->TryReadPacket();
    if (!p) {
      auto r = co_await a->ReadPacket();
      if (!r) co_return;
      p = std::move(*r);
    }
    ServerUDPPacket out{a, std::move(p->data), std::move(p->socksAddr), source, conn->LocalAddr(), user};
    co_await srv->opt_.HandleUdpFn(std::move(out));
  }
}

}  // namespace veltrane::transport::shadowquic
