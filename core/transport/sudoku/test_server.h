// A test-side sudoku server for the tests of the outbound and the peer
// tests: the server handshake on each accepted connection, then a TCP
// target dialled and relayed (IP targets, or names resolved by the system
// through DialTCP's caller), or datagrams carried to their UDP
// destinations, or a multiplexed session whose streams are each relayed.
// A connection that fails the handshake suspiciously goes to the fallback
// address, when one is set, with every byte it sent. In a tunnel mode of
// the HTTP mask the tunnel server reads every connection first: refused
// requests go to the fallback as they came, tunnel connections get the
// handshake with the mask off.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"
#include "core/transport/sudoku/multiplex/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::sudoku::testutil {

class TestServer {
 public:
  TestServer(asio::any_io_executor ex, ProtocolConfig cfg, uint16_t port = 0, std::string fallback = {})
      : s_(std::make_shared<State>()) {
    s_->ex = std::move(ex);
    s_->cfg = std::move(cfg);
    s_->fallback = std::move(fallback);
    if (!s_->cfg.DisableHTTPMask && IsHTTPTunnelMode(s_->cfg.HTTPMaskMode)) {
      httpmask::TunnelServerOptions o;
      o.mode = s_->cfg.HTTPMaskMode;
      o.pathRoot = s_->cfg.HTTPMaskPathRoot;
      o.authKey = ServerAEADSeed(s_->cfg.Key);
      o.passThroughOnReject = !s_->fallback.empty();
      s_->tunnel = httpmask::TunnelServer::New(std::move(o));
      // Tunnelled handshakes: no mask inside, a longer time-out.
      s_->tunnelCfg = s_->cfg;
      s_->tunnelCfg.DisableHTTPMask = true;
      s_->tunnelCfg.HandshakeTimeoutSeconds = std::max(15, s_->cfg.HandshakeTimeoutSeconds);
    }
    auto lis = net::TcpListener::Listen(s_->ex, {netip::IPAddr::V4(127, 0, 0, 1), port});
    if (!lis) return;
    s_->lis = *lis;
    asio::co_spawn(s_->ex, accept(s_), asio::detached);
  }
  ~TestServer() { Close(); }

  uint16_t Port() const { return s_->lis ? s_->lis->Addr().Port() : 0; }
  void Close() {
    if (s_->lis) s_->lis->Close();
  }
  // Called with "handshake", "fallback" or "error: <text>" as they happen.
  void OnEvent(std::function<void(const std::string&)> f) { s_->onEvent = std::move(f); }
  int Handshakes() const { return s_->handshakes; }
  int Fallbacks() const { return s_->fallbacks; }
  int MuxSessions() const { return s_->muxSessions; }
  int MuxStreams() const { return s_->muxStreams; }
  std::vector<std::string> Errors() const {
    std::lock_guard lk(s_->mu);
    return s_->errors;
  }

 private:
  // What the connections share; they keep it alive past the server object.
  struct State {
    asio::any_io_executor ex;
    ProtocolConfig cfg;
    std::string fallback;
    std::shared_ptr<httpmask::TunnelServer> tunnel;
    ProtocolConfig tunnelCfg;
    std::shared_ptr<net::TcpListener> lis;
    std::atomic<int> handshakes{0}, fallbacks{0}, muxSessions{0}, muxStreams{0};
    mutable std::mutex mu;
    std::vector<std::string> errors;
    std::function<void(const std::string&)> onEvent;
    void Event(const std::string& e) {
      if (onEvent) onEvent(e);
    }
  };
  using StatePtr = std::shared_ptr<State>;

  static asio::awaitable<void> accept(StatePtr s) {
    for (;;) {
      auto raw = co_await s->lis->Accept();
      if (!raw) co_return;
      asio::co_spawn(s->ex, serve(s, *raw), asio::detached);
    }
  }

  static asio::awaitable<void> serve(StatePtr st, net::ConnPtr raw) {
    net::ConnPtr conn = raw;
    const ProtocolConfig* cfg = &st->cfg;
    if (st->tunnel) {
      auto in = co_await st->tunnel->HandleConn(raw);
      if (in.outcome == httpmask::IntakeOutcome::kHandled) {
        if (in.err) st->Event("error: " + in.err.Message());
        co_return;
      }
      conn = in.conn;
      if (in.outcome == httpmask::IntakeOutcome::kTunnel) {
        cfg = &st->tunnelCfg;
        st->Event("tunnel");
      } else if (auto pb = std::dynamic_pointer_cast<httpmask::TunnelPreBufferedConn>(conn);
                 pb && pb->IsHTTPMaskRejected() && !st->fallback.empty()) {
        auto rec = pb->GetBufferedAndRecorded();
        std::vector<uint8_t> replay;
        if (rec) replay = std::move(*rec);
        co_await toFallback(st, raw, std::move(replay));
        co_return;
      }
    }
    // A tunnel connection is past its HTTP exchange: nothing of it can go
    // to the fallback.
    bool fallbackOK = cfg != &st->tunnelCfg;
    co_await handshake(st, raw, conn, *cfg, fallbackOK);
  }

  static asio::awaitable<void> handshake(StatePtr st, net::ConnPtr raw, net::ConnPtr conn, const ProtocolConfig& cfg,
                                         bool fallbackOK) {
    auto hs = co_await ServerHandshake(conn, cfg);
    if (hs.Err) {
      {
        std::lock_guard lk(st->mu);
        st->errors.push_back(hs.Err.Message());
      }
      st->Event("error: " + hs.Err.Message());
      if (hs.Suspicious && fallbackOK && !st->fallback.empty()) {
        auto replay = hs.GetBufferedAndRecorded();
        co_await toFallback(st, raw, std::move(replay));
        co_return;
      }
      conn->Close();
      co_return;
    }
    ++st->handshakes;
    st->Event("handshake");
    net::ConnPtr c = hs.Conn;
    auto s = co_await ReadServerSession(*c, &hs.Meta);
    if (!s) {
      c->Close();
      co_return;
    }
    if (s->Type == SessionType::UoT) {
      co_await datagrams(st, c);
      co_return;
    }
    if (s->Type == SessionType::Multiplex) {
      co_await muxSession(st, c);
      co_return;
    }
    std::string target = s->Target;
    auto up = co_await dialTarget(st, target);
    if (!up) {
      c->Close();
      co_return;
    }
    co_await net::Relay(c, *up);
  }

  static asio::awaitable<void> relayStream(StatePtr st, net::ConnPtr c, std::string target) {
    auto up = co_await dialTarget(st, target);
    if (!up) {
      c->Close();
      co_return;
    }
    co_await net::Relay(c, *up);
  }

  static asio::awaitable<void> muxSession(StatePtr st, net::ConnPtr c) {
    auto srv = multiplex::AcceptMultiplexServer(c);
    if (!srv) co_return;
    ++st->muxSessions;
    st->Event("mux");
    auto mux = *srv;
    for (;;) {
      auto in = co_await mux->AcceptTCP();
      if (!in) {
        if (mux->IsClosed()) break;
        continue;
      }
      ++st->muxStreams;
      asio::co_spawn(st->ex, relayStream(st, in->conn, in->target), asio::detached);
    }
  }

  static std::optional<netip::AddrPort> Parse(std::string_view hostport) {
    std::string_view host, port;
    if (!netip::SplitHostPort(hostport, host, port)) return std::nullopt;
    auto ip = netip::IPAddr::Parse(host);
    if (!ip && host == "localhost") ip = netip::IPAddr::V4(127, 0, 0, 1);
    if (!ip || port.empty() || port.size() > 5) return std::nullopt;
    int p = std::stoi(std::string(port));
    if (p < 0 || p > 65535) return std::nullopt;
    return netip::AddrPort{ip->Unmap(), static_cast<uint16_t>(p)};
  }

  static asio::awaitable<Result<net::ConnPtr>> dialTarget(StatePtr st, std::string target) {
    auto to = Parse(target);
    if (!to) co_return Error::New("only IP targets here");
    auto up = co_await net::DialTCP(st->ex, *to);
    if (!up) co_return up.error();
    co_return net::ConnPtr(*up);
  }

  static asio::awaitable<void> toFallback(StatePtr st, net::ConnPtr raw, std::vector<uint8_t> replay) {
    auto to = Parse(st->fallback);
    if (!to) {
      raw->Close();
      co_return;
    }
    auto up = co_await net::DialTCP(st->ex, *to);
    if (!up) {
      raw->Close();
      co_return;
    }
    ++st->fallbacks;
    st->Event("fallback");
    if (!replay.empty()) (void)co_await (*up)->Write(replay);
    co_await net::Relay(raw, *up);
  }

  // Each datagram goes to its destination from one socket; what comes back
  // returns with its sender's address.
  static asio::awaitable<void> datagrams(StatePtr st, net::ConnPtr c) {
    auto udp = net::UdpConn::Listen(st->ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!udp) {
      c->Close();
      co_return;
    }
    auto sock = *udp;
    auto pc = std::make_shared<UoTPacketConn>(c);
    asio::co_spawn(st->ex, [sock, pc]() -> asio::awaitable<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await sock->ReadFrom(b);
        if (r.ec) co_return;
        if (auto awaited = co_await pc->WriteTo({b.data(), r.n}, r.from)) co_return;
      }
    }, asio::detached);
    for (;;) {
      auto d = co_await ReadDatagram(*c);
      if (!d) break;
      auto to = Parse(d->addr);
      if (!to) continue;
      net::Address dst = net::Address::UDP(*to);
      co_await sock->WriteTo(d->payload, dst);
    }
    sock->Close();
    c->Close();
  }

  StatePtr s_;
};

}  // namespace veltrane::sudoku::testutil
