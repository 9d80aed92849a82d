// A server on loopback and clients of it, for the tests of this library
// and of the units built on it.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/tcp.h"
#include "core/transport/mieru/client.h"
#include "core/transport/mieru/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>

namespace veltrane::transport::mieru::testutil {

class TCPDialer final : public PacketDialer {
 public:
  explicit TCPDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string, std::string address) override {
    dialed++;
    auto ap = net::Address::ParseSocks(address);
    // Named first: g++ 12 destroys a braced temporary inside co_await twice.
    const netip::AddrPort to{ap.IP(), ap.Port()};
    auto c = co_await net::DialTCP(ex_, to);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string, std::string,
                                                          std::string) override {
    listened++;
    const netip::AddrPort at{netip::IPAddr::V4(127, 0, 0, 1), 0};
    auto u = net::UdpConn::Listen(ex_, at);
    if (!u) co_return u.error();
    if (wrap) co_return wrap(*u);
    co_return net::PacketConnPtr(*u);
  }
  int listened = 0;
  // Tests put their own layer around the client's sockets.
  std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap;
  int dialed = 0;

 private:
  asio::any_io_executor ex_;
};

// Handles one accepted session (the default echoes it after the reply).
using SessionHandler = std::function<asio::awaitable<void>(Accepted)>;

struct Fixture {
  asio::io_context io;
  ServerPtr server = Server::New();
  std::shared_ptr<TCPDialer> dialer = std::make_shared<TCPDialer>(io.get_executor());
  uint16_t port = 0;
  // Where clients go (a relay in front of the server); port when 0.
  uint16_t clientPort = 0;
  TransportProtocol proto;
  int accepted = 0;

  SessionHandler handler;

  explicit Fixture(bool hintMandatory = false, SessionHandler h = {}, TransportProtocol p = TransportProtocol::kTCP)
      : proto(p), handler(std::move(h)) {
    ServerConfig sc;
    sc.listenIP = "127.0.0.1";
    sc.users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    sc.portBindings = {{.port = 0, .portRange = "", .protocol = proto}};
    sc.advanced.userHintIsMandatory = hintMandatory;
    // Port 0 is refused by the binding check, so the test listens itself.
    sc.portBindings[0].port = 1;
    sc.listen.stream = [ex = io.get_executor()](const std::string&,
                                                const std::string&) -> Result<std::vector<net::ListenerPtr>> {
      auto l = net::TcpListener::Listen(ex, netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), 0});
      if (!l) return l.error();
      return std::vector<net::ListenerPtr>{*l};
    };
    sc.listen.packet = [ex = io.get_executor()](const std::string&,
                                                const std::string&) -> Result<std::vector<net::PacketConnPtr>> {
      auto u = net::UdpConn::Listen(ex, netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), 0});
      if (!u) return u.error();
      return std::vector<net::PacketConnPtr>{*u};
    };
    EXPECT_FALSE(server->Store(std::move(sc)));
    EXPECT_FALSE(server->Start({io.get_executor()}));
    port = server->Addrs().at(0).Port();
    asio::co_spawn(io, serve(this), asio::detached);
  }
  ~Fixture() {
    server->Stop();
    io.poll();
  }

  // Answers each session and echoes its bytes back.
  static asio::awaitable<void> serve(Fixture* f) {
    for (;;) {
      auto a = co_await f->server->Accept();
      if (!a) co_return;
      f->accepted++;
      if (f->handler) {
        asio::co_spawn(f->io, f->handler(std::move(*a)), asio::detached);
        continue;
      }
      asio::co_spawn(f->io, [](Accepted a) -> asio::awaitable<void> {
        co_await a.conn->Write(kSuccessReply);
        std::vector<uint8_t> b(70000);
        for (;;) {
          auto r = co_await a.conn->Read(b);
          if (r.ec) break;
          auto w = co_await a.conn->Write(std::span<const uint8_t>(b.data(), r.n));
          if (w.ec) break;
        }
        a.conn->Close();
      }(std::move(*a)), asio::detached);
    }
  }

  ClientPtr NewClient(std::string user, std::string pw, std::optional<MultiplexingLevel> mux = {},
                      std::optional<HandshakeMode> hs = {}, bool hint = true) {
    ClientConfig cc;
    cc.profile.profileName = "test";
    cc.profile.userName = std::move(user);
    cc.profile.password = std::move(pw);
    const int to = clientPort ? clientPort : port;
    cc.profile.servers = {{.ipAddress = "127.0.0.1", .domainName = "", .portBindings = {{.port = to, .portRange = "", .protocol = proto}}}};
    cc.profile.multiplexing = mux;
    cc.profile.handshakeMode = hs;
    cc.dialer = dialer;
    cc.packetDialer = dialer;
    cc.sendUserHint = hint;
    auto c = Client::New();
    EXPECT_FALSE(c->Store(std::move(cc)));
    EXPECT_FALSE(c->Start());
    return c;
  }
};

}  // namespace veltrane::transport::mieru::testutil
