// A test-only Snell server on the protocol's server-side pieces: an
// optional simple-obfs layer, ServerStreamConn, the request header (a
// client id of any length), connect (one request), connect with reuse
// (requests until the stream ends, each ending with end markers both ways)
// and UDP sessions (ParseUDPRequest out, WritePacketResponse back).
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/sync.h"
#include "core/common/net/tcp.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/snell/snell.h"
#include "tests/support/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <memory>
#include <string>

namespace veltrane::testing {

class SnellTestServer {
 public:
  struct Stats {
    std::atomic<int> connections{0};  // accepted TCP connections
    std::atomic<int> requests{0};     // requests of any command
  };

  // obfs: "", "tls" or "http".
  SnellTestServer(asio::io_context& io, std::string psk, int version, std::string obfs = {})
      : psk_(std::move(psk)), version_(version), obfs_(std::move(obfs)) {
    listener_ = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io, acceptLoop(listener_, this), asio::detached);
  }
  ~SnellTestServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->Addr().AddrPort().port; }
  Stats& stats() { return stats_; }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<net::TcpListener> l, SnellTestServer* self) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      self->stats_.connections++;
      // As the engine's listeners do: a reply and its end marker are two
      // small writes, which Nagle would hold for the peer's delayed ack.
      if (auto* t = dynamic_cast<net::TcpConn*>(c->get())) {
        int one = 1;
        ::setsockopt(t->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      asio::co_spawn(l->Acceptor().get_executor(), serve(*c, self), asio::detached);
    }
  }

  static asio::awaitable<std::error_code> writeByte(net::Conn& c, uint8_t b) {
    auto r = co_await c.Write({&b, 1});
    co_return r.ec;
  }

  static asio::awaitable<void> serve(net::ConnPtr raw, SnellTestServer* self) {
    if (self->obfs_ == "tls") raw = transport::simpleobfs::NewTLSObfsServer(raw);
    if (self->obfs_ == "http") raw = transport::simpleobfs::NewHTTPObfsServer(raw);
    std::span<const uint8_t> psk(reinterpret_cast<const uint8_t*>(self->psk_.data()), self->psk_.size());
    auto s = transport::snell::ServerStreamConn(raw, psk, self->version_);
    for (;;) {
      uint8_t head[3];
      if (auto awaited = co_await net::ReadFull(*s, head)) break;
      std::vector<uint8_t> id(head[2]);
      if (!id.empty()) {
        if (auto awaited = co_await net::ReadFull(*s, id)) break;
      }
      self->stats_.requests++;
      const uint8_t cmd = head[1];
      if (cmd == transport::snell::CommandPing) {
        co_await writeByte(*s, transport::snell::ResponsePong);
        break;
      }
      if (cmd == transport::snell::CommandUDP) {
        co_await udp(s);
        break;
      }
      uint8_t hl = 0;
      if (auto awaited = co_await net::ReadFull(*s, {&hl, 1})) break;
      std::vector<uint8_t> hostPort(size_t(hl) + 2);
      if (auto awaited = co_await net::ReadFull(*s, hostPort)) break;
      std::string host(hostPort.begin(), hostPort.end() - 2);
      const uint16_t port = uint16_t(hostPort[hl] << 8 | hostPort[size_t(hl) + 1]);
      auto up = co_await dial(host, port);
      if (!up) {
        const std::string msg = up.error().Message().substr(0, 200);
        std::vector<uint8_t> e = {transport::snell::ResponseError, 1, uint8_t(msg.size())};
        e.insert(e.end(), msg.begin(), msg.end());
        co_await s->Write(e);
        break;
      }
      const bool reuse = cmd != transport::snell::CommandConnect;
      if (auto awaited = co_await relay(s, *up, reuse); !awaited || !reuse) break;
    }
    s->Close();
  }

  // An IP literal is dialled as it is, as the engine's direct dial does;
  // names go through the resolver.
  static asio::awaitable<Result<net::ConnPtr>> dial(std::string host, uint16_t port) {
    // Arguments are named first: g++ 12 may destroy a temporary built
    // inside a co_await twice.
    if (auto ip = netip::IPAddr::Parse(host)) {
      auto ex = co_await asio::this_coro::executor;
      const netip::AddrPort to{*ip, port};
      auto c = co_await net::DialTCP(ex, to);
      if (!c) co_return c.error();
      co_return net::ConnPtr(*c);
    }
    auto r = co_await DialTcp(std::move(host), port);
    co_return r;
  }

  // One request. The success byte leaves with the first data, as the
  // engine's listener sends it (alone when the origin sends nothing). A
  // reused stream ends each way with an end marker, a single request with
  // a half-close. True when both directions ended cleanly.
  static asio::awaitable<bool> relay(transport::snell::SnellPtr s, net::ConnPtr up, bool reuse) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<runtime::AsyncEvent>();
    auto downOk = std::make_shared<bool>(false);
    asio::co_spawn(ex, [](transport::snell::SnellPtr s, net::ConnPtr up, bool reuse,
                          std::shared_ptr<bool> ok) -> asio::awaitable<void> {
      std::vector<uint8_t> b(16385);
      b[0] = transport::snell::ResponseTunnel;
      bool replied = false;
      for (;;) {
        const size_t at = replied ? 0 : 1;
        auto r = co_await up->Read(std::span(b).subspan(at));
        if (r.n) {
          if (auto awaited = co_await s->Write(std::span(b).first(at + r.n)); awaited.ec) co_return;
          replied = true;
        }
        if (r.ec) break;
      }
      if (!replied) {
        if (auto awaited = co_await s->Write(std::span(b).first(1)); awaited.ec) co_return;
      }
      if (reuse) {
        std::span<const uint8_t> none;
        *ok = !(co_await s->Write(none)).ec;
      } else {
        *ok = !net::CloseWriteChain(s);
      }
    }(s, up, reuse, downOk), [done](std::exception_ptr) { done->Set(); });
    std::vector<uint8_t> b(16384);
    bool upOk = false;
    for (;;) {
      auto r = co_await s->Read(b);
      if (r.n) {
        if (auto awaited = co_await up->Write(std::span(b).first(r.n)); awaited.ec) break;
      }
      if (reuse ? r.ec == transport::snell::ErrChunkLengthZero : IsEOFCode(r.ec)) {
        upOk = true;
        break;
      }
      if (r.ec) break;
    }
    if (upOk) {
      net::CloseWriteChain(up);
    } else {
      up->Close();
    }
    co_await done->Wait();
    up->Close();
    co_return upOk && *downOk;
  }

  // Where a client's datagram goes, outside the coroutine: g++ 12 frees
  // the parsed request's temporaries wrongly inside one.
  static bool destination(std::span<const uint8_t> packet, net::Address& to, std::span<const uint8_t>& payload) {
    auto req = transport::snell::ParseUDPRequest(packet);
    if (!req) return false;
    netip::IPAddr ip = req->ip;
    if (!ip.IsValid()) {
      auto p = netip::IPAddr::Parse(req->host == "localhost" ? "127.0.0.1" : req->host);
      if (!p) return false;
      ip = *p;
    }
    to = net::Address::UDP({ip, req->port});
    payload = req->payload;
    return true;
  }

  static asio::awaitable<void> udp(transport::snell::SnellPtr s) {
    auto ex = co_await asio::this_coro::executor;
    if (auto awaited = co_await writeByte(*s, transport::snell::ResponseTunnel)) co_return;
    auto u = *net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    auto wmu = std::make_shared<net::AsyncMutex>();
    asio::co_spawn(ex, [](transport::snell::SnellPtr s, std::shared_ptr<net::UdpConn> u,
                          std::shared_ptr<net::AsyncMutex> wmu) -> asio::awaitable<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await u->ReadFrom(b);
        if (r.ec) co_return;
        (void)co_await wmu->Lock();
        auto w = co_await transport::snell::WritePacketResponse(*s, r.from, std::span(b).first(r.n));
        wmu->Unlock();
        if (!w && !w.error().Is(transport::snell::make_error_code(transport::snell::Errc::udp_payload_too_large)))
          co_return;
      }
    }(s, u, wmu), asio::detached);
    std::vector<uint8_t> b(16384);
    for (;;) {
      auto r = co_await s->Read(b);
      if (r.ec) break;
      net::Address to;
      std::span<const uint8_t> payload;
      if (!destination(std::span(b).first(r.n), to, payload)) continue;
      co_await u->WriteTo(payload, to);
    }
    u->Close();
    s->Close();
  }

  std::string psk_;
  int version_;
  std::string obfs_;
  std::shared_ptr<net::TcpListener> listener_;
  Stats stats_;
};

}  // namespace veltrane::testing
