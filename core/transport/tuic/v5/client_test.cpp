// The client against our server over loopback QUIC: authentication with the
// exporter token, TCP streams, UDP in both relay modes with payloads above
// the relay size, and the refusal of a wrong password.
#include "core/transport/tuic/v5/client.h"
#include "core/transport/tuic/server.h"

#include "core/testing/async.h"
#include "core/testing/log_capture.h"
#include "core/transport/tuic/common/loopback_test.h"

#include <gtest/gtest.h>

namespace veltrane::transport::tuic::v5 {
namespace {

using namespace common::loopback;
using veltrane::testing::RunCo;

const std::array<uint8_t, 16> kUser = {0x8f, 0x1c, 0x2a, 0x44, 0x10, 0x5e, 0x4b, 0x7a,
                                       0x9d, 0x01, 0x33, 0xc2, 0x6e, 0x55, 0x0b, 0x9a};

quic::Config QuicConfig() {
  quic::Config c;
  c.enableDatagrams = true;
  c.maxIdleTimeout = 10s;
  c.handshakeIdleTimeout = 1s;
  return c;
}

// What the outbound dials with: the library's handshake time-out, a
// heartbeat every 10 s.
quic::Config OutboundQuicConfig() {
  quic::Config c;
  c.enableDatagrams = true;
  c.keepAlivePeriod = 10s;
  return c;
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<tuic::Server> server;
  std::vector<std::string> users;  // the user each request came with
  std::vector<socks5::Addr> dests;

  Fixture() { Start(0); }
  // A server on port (any when 0): a restart takes the port it had.
  void Start(uint16_t port) {
    tuic::ServerOption opt;
    opt.TlsConfig = ServerTls();
    opt.QuicConfig = QuicConfig();
    opt.Users[kUser] = "secret";
    // TCP: an echo prefixed with "ok:"; UDP: the payload back, reversed.
    opt.HandleTcpFn = [this](net::ConnPtr c, socks5::Addr dest, std::string user) -> asio::awaitable<Error> {
      users.push_back(user);
      dests.push_back(dest);
      SpawnEchoAfterOk(c);
      co_return Error{};
    };
    opt.HandleUdpFn = [this](ServerUDPPacket p) -> asio::awaitable<void> {
      users.push_back(p.User);
      dests.push_back(p.Destination);
      std::reverse(p.Data.begin(), p.Data.end());
      co_await p.WriteBack(std::move(p.Data), socks5::UDPAddr(p.Destination));
    };
    auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), port});
    EXPECT_TRUE(pc.ok());
    spc = *pc;
    auto srv = tuic::Server::New(std::move(opt), spc);
    EXPECT_TRUE(srv.ok());
    server = *srv;
    listener = server->Listener();
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { co_await s->Serve(); }, asio::detached);
  }
  ~Fixture() {
    server->Close();
    io.run_for(100ms);
  }

  ClientPtr NewClient(std::string password, bool udp, UdpRelayMode mode = UdpRelayMode::Native,
                      int64_t maxStreams = 100) {
    ClientOption o;
    o.Uuid = kUser;
    o.Password = std::move(password);
    o.RelayMode = mode;
    o.MaxUdpRelayPacketSize = 1200;
    o.MaxOpenStreams = maxStreams;
    auto addr = listener->Addr();
    return Client::New(o, udp, [this, addr](Context::Ptr ctx) -> asio::awaitable<Result<quic::ConnectionPtr>> {
      dials++;
      // As the outbound's dial: the handshake ends with the dial's time.
      auto cfg = clientQuic;
      if (auto d = ctx->Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return Error(ErrDeadlineExceeded);
        cfg.handshakeIdleTimeout = std::min(cfg.handshakeIdleTimeout, left);
      }
      co_return co_await quic::Dial(Udp(io), addr, ClientTls(), cfg);
    });
  }
  // The server dies without a word: its socket goes first.
  void Kill() {
    spc->Close();
    server->Close();
  }
  int dials = 0;
  quic::Config clientQuic = QuicConfig();
  quic::ListenerPtr listener;
  net::PacketConnPtr spc;
};

TEST(TuicV5Client, StreamsCarryTheTargetAndTheAuthenticatedUser) {
  Fixture f;
  auto client = f.NewClient("secret", false);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto dest = *socks5::AddrFromName("example.com", 443);
    for (int i = 0; i < 3; i++) {
      auto c = co_await client->DialContext(Context::Background(), dest);
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c.ok()) co_return;
      std::string big(200000, char('a' + i));
      co_await (*c)->Write(Bytes(big));
      EXPECT_EQ(co_await ReadN(**c, big.size() + 3), "ok:" + big);
      (*c)->Close();
    }
  }());
  EXPECT_EQ(f.dials, 1);
  ASSERT_EQ(f.users.size(), 3u);
  EXPECT_EQ(f.users[0], "8f1c2a44-105e-4b7a-9d01-33c26e550b9a");
  EXPECT_EQ(f.dests[0], *socks5::AddrFromName("example.com", 443));
  EXPECT_EQ(client->OpenStreams(), 3);  // released five seconds after close
}

TEST(TuicV5Client, UdpPayloadsAboveTheRelaySizeArriveWholeInBothModes) {
  for (auto mode : {UdpRelayMode::Native, UdpRelayMode::Quic}) {
    SCOPED_TRACE(int(mode));
    Fixture f;
    auto client = f.NewClient("secret", true, mode);
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto s = co_await client->ListenPacket(Context::Background());
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      co_await UdpRoundTrips(**s, {10, 1200, 3000, 20000}, 70000);
    }());
    EXPECT_EQ(f.users.size(), 4u);
  }
}

TEST(TuicV5Client, ReadDeadlineEndsAWaitingRead) {
  Fixture f;
  auto client = f.NewClient("secret", true);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->ListenPacket(Context::Background());
    if (!s.ok()) co_return;
    (*s)->SetReadDeadline(net::Clock::now() + 100ms);
    std::vector<uint8_t> b(10);
    EXPECT_EQ((co_await (*s)->ReadFrom(b)).ec, make_error_code(NetErrc::timeout));
  }());
}

TEST(TuicV5Client, AWrongPasswordIsRefusedAndTheNextUseDialsAnew) {
  Fixture f;
  auto client = f.NewClient("wrong", false);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto dest = *socks5::AddrFromName("example.com", 80);
    auto c = co_await client->DialContext(Context::Background(), dest);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    std::vector<uint8_t> b(16);
    auto r = co_await (*c)->Read(b);
    EXPECT_TRUE(r.ec);
    auto qc = std::dynamic_pointer_cast<quic::Stream>((*c)->Upstream())->Conn();
    co_await qc->Done();
    ExpectRemoteClose(qc->CloseReason(), AuthenticationFailed, "AuthenticationFailed");
    co_await Sleep(50ms);
    (void)co_await client->DialContext(Context::Background(), dest);
  }());
  EXPECT_TRUE(f.users.empty());
  EXPECT_EQ(f.dials, 2);
}

TEST(TuicV5Client, TheStreamLimitTripsBelowItsValue) {
  Fixture f;
  auto client = f.NewClient("secret", false, UdpRelayMode::Native, 2);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto dest = *socks5::AddrFromName("example.com", 80);
    auto a = co_await client->DialContext(Context::Background(), dest);
    EXPECT_TRUE(a.ok());
    auto b = co_await client->DialContext(Context::Background(), dest);
    EXPECT_FALSE(b.ok());
    if (!b.ok()) {
      EXPECT_TRUE(b.error().Is(ErrTooManyOpenStreams));
    }
    EXPECT_EQ(client->OpenStreams(), 1);
  }());
}

// Close keeps the connection for streams still counted; the release five
// seconds after the last one ends it with 0xfffffff0 "tuic: client closed".
TEST(TuicV5Client, CloseWaitsForTheLastStreamsRelease) {
  Fixture f;
  auto client = f.NewClient("secret", false);
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await client->DialContext(Context::Background(), *socks5::AddrFromName("example.com", 80));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    auto qc = std::dynamic_pointer_cast<quic::Stream>((*c)->Upstream())->Conn();
    (*c)->Close();
    client->Close();
    co_await Sleep(4500ms);
    EXPECT_FALSE(qc->CloseReason());
    EXPECT_EQ(client->OpenStreams(), 1);
    co_await Sleep(1000ms);
    auto why = qc->CloseReason();
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_EQ(why->code, ProtocolError);
      EXPECT_EQ(why->reason, "tuic: client closed");
    }
    EXPECT_EQ(client->OpenStreams(), 0);
  }());
}

// A server that died under a quiet pooled connection, met as the engine
// meets it: the outbound's QUIC settings and the tunnel's 5-second dial
// budget. The request is not taken on the dead connection (it would hang
// until the idle time-out); the check leaves the budget room for a new
// connection, so with the server back on its port the request goes out on
// one, and with none there it fails within the budget, saying so.
TEST(TuicV5Client, AServerThatDiedIsNoticedAndTheRequestRetriedOnANewConnection) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "dead");
    Fixture f;
    f.clientQuic = OutboundQuicConfig();
    auto client = f.NewClient("secret", false);
    veltrane::testing::LogLines log;
    std::string server;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      auto dest = *socks5::AddrFromName("example.com", 443);
      auto c = co_await client->DialContext(Context::Background(), dest);
      EXPECT_TRUE(c.ok());
      if (!c.ok()) co_return;
      co_await (*c)->Write(Bytes("one"));
      EXPECT_EQ(co_await ReadN(**c, 6), "ok:one");
      // Quiet only once path MTU discovery is over (loopback carries the
      // largest probe): a probe sent after the kill would reach the
      // restarted server, whose stateless reset would end the connection
      // before any check.
      auto qc = std::dynamic_pointer_cast<quic::Stream>((*c)->Upstream())->Conn();
      for (int i = 0; i < 200 && qc->Stats().pathMTU < 1444; i++) co_await Sleep(10ms);
      (*c)->Close();
      server = f.listener->Addr().String();
      const uint16_t port = f.listener->Addr().Port();
      f.Kill();
      if (restart) f.Start(port);
      co_await Sleep(quic::Connection::kReuseQuiet + 200ms);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
      const auto deadline = *ctx->Deadline();
      c = co_await client->DialContext(ctx, dest);
      const auto ended = std::chrono::steady_clock::now();
      cancel();
      if (!restart) {
        EXPECT_FALSE(c.ok()) << "a request on a dead server was taken";
        if (c.ok()) co_return;
        EXPECT_NE(c.error().Message().find("did not answer a PING"), std::string::npos) << c.error().Message();
        // At the budget's end, not a whole handshake time-out past it.
        EXPECT_LT(ended, deadline + 500ms);
        co_return;
      }
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (!c.ok()) co_return;
      EXPECT_LT(ended, deadline);
      co_await (*c)->Write(Bytes("two"));
      EXPECT_EQ(co_await ReadN(**c, 6), "ok:two");
      (*c)->Close();
    }());
    EXPECT_EQ(f.dials, 2);
    EXPECT_EQ(log.Count("TuicV5: the QUIC server at " + server +
                        " did not answer a PING within 1000 ms; dialing a new connection"),
              1u)
        << log.Text();
  }
}

}  // namespace
}  // namespace veltrane::transport::tuic::v5
