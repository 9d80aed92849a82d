#include "core/listener/sudoku/sudoku.h"

#include "core/adapter/inbound/settings.h"
#include "core/common/net/adapters.h"
#include "core/common/net/relay.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/utils.h"
#include "core/common/utils/uuid.h"
#include "core/listener/base/listen.h"
#include "core/listener/inner/inner.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/early.h"
#include "core/transport/sudoku/multiplex/client.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::listener::sudoku {

namespace ai = adapter::inbound;
namespace sd = veltrane::sudoku;
namespace s5 = transport::socks5;

struct Server {
  config::SudokuServer cfg;
  sd::ProtocolConfig proto;
  std::string fallback;
  constant::TunnelPtr tunnel;
  sing::ListenerHandlerPtr handler;
  ai::Additions additions;
  std::string inName;
  // The HTTP tunnel front of the stream, poll, auto and ws modes, and the
  // options of the handshakes inside its tunnels.
  std::shared_ptr<sd::httpmask::TunnelServer> front;
  sd::ProtocolConfig tunnelProto;
};

namespace {

constexpr std::chrono::seconds kFallbackWriteTimeout{3};

// One datagram of a session over the stream; replies go back through the
// session's packet connection, which serialises its writes.
class UoTPacket final : public constant::UDPPacket {
 public:
  UoTPacket(std::vector<uint8_t> payload, std::shared_ptr<sd::UoTPacketConn> writer, net::Address rAddr)
      : payload_(std::move(payload)), writer_(std::move(writer)), rAddr_(std::move(rAddr)) {}
  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override { payload_ = {}; }
  net::Address LocalAddr() const override { return rAddr_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    if (!addr.IsValid()) co_return Error::New("address is nil");
    auto w = writer_;
    if (auto ec = co_await w->WriteTo(b, addr)) co_return Error(ec);
    co_return b.size();
  }

 private:
  std::vector<uint8_t> payload_;
  std::shared_ptr<sd::UoTPacketConn> writer_;
  net::Address rAddr_;
};

asio::awaitable<void> relayToFallback(net::ConnPtr accepted, net::ConnPtr fb, std::vector<uint8_t> replay) {
  if (!replay.empty()) {
    fb->SetWriteDeadline(net::Clock::now() + kFallbackWriteTimeout);
    auto w = co_await fb->Write(replay);
    fb->SetWriteDeadline(net::kNoDeadline);
    if (w.ec) {
      fb->Close();
      accepted->Close();
      co_return;
    }
  }
  co_await net::Relay(std::move(accepted), std::move(fb));
}

asio::awaitable<void> serveStream(ServerPtr s, s5::Addr target, net::ConnPtr stream) {
  co_await s->handler->HandleSocket(target, stream);
  stream->Close();
}

asio::awaitable<void> handleUoT(ServerPtr s, net::ConnPtr accepted, net::ConnPtr c) {
  auto pc = std::make_shared<sd::UoTPacketConn>(c);
  const net::Address local = net::NewCustomAddr("Sudoku", utils::NewUUIDV4().String(), accepted->RemoteAddr());
  for (;;) {
    auto d = co_await sd::ReadDatagram(*c);
    if (!d) {
      if (!d.error().Is(NetErrc::eof)) log::Debugln("[Sudoku][UoT] session closed: {}", d.error().Message());
      break;
    }
    auto target = s5::ParseAddr(d->addr);
    if (target.empty()) {
      log::Debugln("[Sudoku][UoT] drop invalid target: {}", d->addr);
      continue;
    }
    auto p = std::make_shared<UoTPacket>(std::move(d->payload), pc, local);
    auto md = ai::NewPacket(target, *p, constant::Type::kSudoku, s->additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(md));
  }
  c->Close();
}

asio::awaitable<void> handleMux(ServerPtr s, net::ConnPtr c) {
  auto srv = sd::multiplex::AcceptMultiplexServer(c);
  if (!srv) {
    c->Close();
    co_return;
  }
  auto mux = *srv;
  for (;;) {
    auto in = co_await mux->AcceptTCP();
    if (!in) {
      // A stream whose target does not decode is closed by AcceptTCP; the
      // session's other streams go on.
      if (mux->IsClosed()) break;
      continue;
    }
    auto target = s5::ParseAddr(in->target);
    if (target.empty()) {
      in->conn->Close();
      continue;
    }
    asio::co_spawn(in->conn->GetExecutor(), serveStream(s, std::move(target), net::NewDeadlineConn(in->conn)),
                   asio::detached);
  }
  mux->Close();
}

}  // namespace

const sd::ProtocolConfig& ProtocolConfigOf(const ServerPtr& s) { return s->proto; }

namespace {

// The handshake package's answer in the tunnel's record; a coroutine of its
// own, as a capturing coroutine lambda would outlive its captures.
asio::awaitable<Result<sd::httpmask::PreparedServerEarlyHandshake>> PrepareEarly(
    std::function<asio::awaitable<Result<sd::PreparedServerEarlyHandshake>>(std::vector<uint8_t>)> prepare,
    std::vector<uint8_t> payload) {
  auto r = co_await prepare(std::move(payload));
  if (!r) co_return r.error();
  sd::httpmask::PreparedServerEarlyHandshake p;
  p.ResponsePayload = std::move(r->ResponsePayload);
  p.WrapConn = std::move(r->WrapConn);
  co_return p;
}

}  // namespace

std::shared_ptr<sd::httpmask::TunnelServer> NewTunnelFront(const sd::ProtocolConfig& proto, bool passThroughOnReject) {
  const auto ec = sd::EarlyCodecOf(proto, sd::ServerAEADSeed(proto.Key));
  std::vector<sd::TablePtr> candidates = proto.Tables;
  if (candidates.empty() && proto.Table) candidates.push_back(proto.Table);
  auto hook = sd::NewHTTPMaskServerEarlyHandshake(ec, std::move(candidates), sd::GlobalEarlyReplayCheck());
  sd::httpmask::TunnelServerOptions o;
  o.mode = proto.HTTPMaskMode;
  o.pathRoot = proto.HTTPMaskPathRoot;
  o.authKey = sd::ServerAEADSeed(proto.Key);
  o.passThroughOnReject = passThroughOnReject;
  // A connection's first request is its handshake.
  o.intakeTimeout = [] { return std::chrono::nanoseconds(adapter::inbound::HandshakeTimeout()); };
  // The tunnel's hook record mirrors the handshake package's (httpmask
  // sits below it).
  sd::httpmask::TunnelServerEarlyHandshake h;
  h.Prepare = [prepare = hook.Prepare](std::vector<uint8_t> payload) {
    return PrepareEarly(prepare, std::move(payload));
  };
  o.earlyHandshake = std::move(h);
  return sd::httpmask::TunnelServer::New(std::move(o));
}

Result<sd::ProtocolConfig> BuildProtocolConfig(const config::SudokuServer& cfg) {
  auto tableType = sd::NormalizeTableType(cfg.TableType);
  if (!tableType) return tableType.error();
  sd::ProtocolConfig c;
  c.PaddingMin = cfg.PaddingMin.value_or(10);
  c.PaddingMax = cfg.PaddingMax.value_or(30);
  if (cfg.PaddingMax && !cfg.PaddingMin && c.PaddingMax < c.PaddingMin) c.PaddingMin = c.PaddingMax;
  if (cfg.PaddingMin && !cfg.PaddingMax && c.PaddingMax < c.PaddingMin) c.PaddingMax = c.PaddingMin;
  c.EnablePureDownlink = cfg.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = cfg.HandshakeTimeoutSecond.value_or(5);
  auto tables = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(cfg.Key), *tableType, cfg.CustomTable,
                                                      cfg.CustomTables);
  if (!tables) return Error::Wrap("build table(s) failed", tables.error());
  c.Key = cfg.Key;
  c.AEADMethod = cfg.AEADMethod.empty() ? std::string("chacha20-poly1305") : cfg.AEADMethod;
  c.DisableHTTPMask = cfg.DisableHTTPMask;
  c.HTTPMaskMode = cfg.HTTPMaskMode;
  c.HTTPMaskPathRoot = std::string(utils::TrimSpace(cfg.PathRoot));
  c.ServerAddress.clear();
  c.Multiplex.clear();
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  // Settings the handshake would refuse for every client are refused here,
  // before the listener opens.
  if (Error e = c.Validate()) return e;
  return c;
}

Result<ServerPtr> NewServer(const config::SudokuServer& cfg, constant::TunnelPtr tunnel, ai::Additions additions) {
  if (additions.empty()) additions = DefaultAdditions("DEFAULT-SUDOKU");
  auto h = sing::ListenerHandler::New({.Tunnel = tunnel,
                                       .Type = constant::Type::kSudoku,
                                       .Additions = additions,
                                       .UDPTimeout = {},
                                       .MuxOption = cfg.MuxOption});
  if (!h) return h.error();
  auto proto = BuildProtocolConfig(cfg);
  if (!proto) return proto.error();
  auto s = std::make_shared<Server>();
  s->cfg = cfg;
  s->proto = std::move(*proto);
  s->fallback = std::string(utils::TrimSpace(cfg.Fallback));
  if (!s->proto.DisableHTTPMask && sd::IsHTTPTunnelMode(s->proto.HTTPMaskMode)) {
    s->front = NewTunnelFront(s->proto, !s->fallback.empty());
    // Tunnelled handshakes: no mask inside, at least 15 s.
    s->tunnelProto = s->proto;
    s->tunnelProto.DisableHTTPMask = true;
    s->tunnelProto.HandshakeTimeoutSeconds = std::max(15, s->proto.HandshakeTimeoutSeconds);
  }
  s->tunnel = std::move(tunnel);
  s->handler = std::move(*h);
  s->additions = std::move(additions);
  s->inName = InNameOf(s->additions);
  return ServerPtr(std::move(s));
}

asio::awaitable<void> HandleConn(ServerPtr s, net::ConnPtr c) {
  const std::string remote = c->RemoteAddr().String();
  log::Debugln("[Sudoku] accepted {}", remote);
  net::ConnPtr conn = c;
  const sd::ProtocolConfig* proto = &s->proto;
  bool tunnelled = false;
  if (s->front) {
    // The front bounds the first request by the handshake time-out itself,
    // and the requests after it by its own limits.
    EndHandshake(*c);
    auto in = co_await s->front->HandleConn(c);
    if (in.outcome == sd::httpmask::IntakeOutcome::kHandled) {
      if (in.err) log::Debugln("[Sudoku] http tunnel request from {}: {}", remote, in.err.Message());
      co_return;
    }
    conn = in.conn;
    if (in.outcome == sd::httpmask::IntakeOutcome::kTunnel) {
      proto = &s->tunnelProto;
      tunnelled = true;
    } else {
      auto pb = std::dynamic_pointer_cast<sd::httpmask::TunnelPreBufferedConn>(conn);
      if (pb && pb->IsHTTPMaskRejected() && !s->fallback.empty()) {
        auto fb = inner::HandleTcp(c->GetExecutor(), s->tunnel, s->fallback, "", c->RemoteAddr());
        if (fb) {
          auto rec = pb->GetBufferedAndRecorded();
          std::vector<uint8_t> replay;
          if (rec) replay = std::move(*rec);
          co_await relayToFallback(c, *fb, std::move(replay));
          co_return;
        }
        c->Close();
        co_return;
      }
      BeginHandshake(*c);
    }
  }
  auto hs = co_await sd::ServerHandshake(conn, *proto);
  if (hs.Err && hs.WrongKey) LogRefusedLogin("Sudoku", s->inName, c->RemoteAddr(), "wrong key");
  if (hs.Err && tunnelled) {
    // Past its HTTP exchange, a tunnel has nothing for the fallback.
    if (!hs.WrongKey) log::Debugln("[Sudoku] tunnelled handshake failed from {}: {}", remote, hs.Err.Message());
    conn->Close();
    co_return;
  }
  if (hs.Err) {
    if (hs.Suspicious) {
      if (!hs.WrongKey) log::Warnln("[Sudoku] suspicious handshake from {}: {}", remote, hs.Err.Message());
      if (!s->fallback.empty()) {
        auto fb = inner::HandleTcp(c->GetExecutor(), s->tunnel, s->fallback, "", c->RemoteAddr());
        if (fb) {
          EndHandshake(*c);
          std::vector<uint8_t> replay;
          if (hs.GetBufferedAndRecorded) replay = hs.GetBufferedAndRecorded();
          co_await relayToFallback(conn, *fb, std::move(replay));
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from {}: {}", remote, hs.Err.Message());
    }
    conn->Close();
    co_return;
  }
  EndHandshake(*c);
  co_await ServeSession(s, c, hs.Conn, hs.Meta);
}

asio::awaitable<void> ServeSession(ServerPtr s, net::ConnPtr accepted, net::ConnPtr session, sd::HandshakeMeta meta) {
  const std::string remote = accepted->RemoteAddr().String();
  auto sc = net::NewDeadlineConn(session);
  auto kind = co_await sd::ReadServerSession(*sc, &meta);
  if (!kind) {
    log::Warnln("[Sudoku] read session failed from {}: {}", remote, kind.error().Message());
    sc->Close();
    accepted->Close();
    co_return;
  }
  switch (kind->Type) {
    case sd::SessionType::UoT:
      co_await handleUoT(s, accepted, sc);
      co_return;
    case sd::SessionType::Multiplex:
      co_await handleMux(s, sc);
      co_return;
    case sd::SessionType::TCP:
      break;
  }
  auto target = s5::ParseAddr(kind->Target);
  if (target.empty()) {
    log::Warnln("[Sudoku] invalid target from {}: {}", remote, textfmt::Quote(kind->Target));
    sc->Close();
    co_return;
  }
  co_await s->handler->HandleSocket(target, sc);
  sc->Close();
}

Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::SudokuServer& cfg, constant::TunnelPtr tunnel,
                                 ai::Additions additions) {
  auto s = NewServer(cfg, std::move(tunnel), std::move(additions));
  if (!s) return s.error();
  ServerPtr server = *s;
  ProtocolSockets p;
  p.name = "sudoku";
  p.stream = [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); };
  p.closed = [server] {
    if (server->front) server->front->CloseSessions();
  };
  // One address per server: the inbound splits its list itself.
  return MultiAddrListener::New(exs, lc, cfg.Listen, cfg.String(), std::move(p));
}

}  // namespace veltrane::listener::sudoku
