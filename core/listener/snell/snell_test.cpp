// The Snell server: the checks of New, and over a socket with the
// protocol's client side: a ping, a connect through the tunnel, the
// "Remote EOF" reply, reuse with the end markers both ways, and UDP while
// off.
#include "core/listener/snell/snell.h"

#include "core/common/runtime/runtime.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/snell/snell.h"

#include <gtest/gtest.h>

namespace veltrane::listener::snell {
namespace {

namespace sn = transport::snell;
using testing::RunCo;

config::SnellServer Record(int version = 4) {
  config::SnellServer c;
  c.Listen = "127.0.0.1:0";
  c.Psk = "snell-psk";
  c.Version = version;
  return c;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SnellNew, Refusals) {
  struct Case {
    const char* name;
    std::function<void(config::SnellServer&)> change;
    std::string want;
  } cases[] = {
      {"version 6", [](auto& c) { c.Version = 6; }, "snell inbound version 6 is not supported"},
      {"version -1", [](auto& c) { c.Version = -1; }, "snell inbound version -1 is not supported"},
      {"no psk", [](auto& c) { c.Psk.clear(); }, "snell inbound requires psk"},
      {"obfs", [](auto& c) { c.ObfsMode = "ws"; }, "snell inbound obfs mode error: ws"},
      {"two modes",
       [](auto& c) {
         c.ShadowTLS.Enable = true;
         c.ResTLS.Enable = true;
       },
       "security modes are mutually exclusive: shadow-tls, res-tls"},
  };
  for (const auto& c : cases) {
    auto cfg = Record();
    c.change(cfg);
    auto s = NewServer(cfg, std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
  for (int v : {0, 1, 5}) EXPECT_TRUE(NewServer(Record(v), std::make_shared<testutil::DirectTunnel>())) << v;
}

// The client id is the client's own claim: it names the inbound user
// only when no camouflage layer authenticated one, and an empty id leaves
// the layer's user.
TEST(SnellRequest, ClientIdYieldsToTheLayerUser) {
  struct Case {
    std::string layerUser, clientID, want;
  } cases[] = {
      {"", "", ""},
      {"", "phone", "phone"},
      {"alice", "", "alice"},
      {"alice", "mallory", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layerUser + "/" + c.clientID);
    auto tunnel = std::make_shared<testutil::DirectTunnel>();
    tunnel->SetDial(false);
    auto srv = NewServer(Record(), tunnel);
    ASSERT_TRUE(srv);
    // Version 1, connect, the id, then host "h.test" and port 80.
    std::string req("\x01\x01", 2);
    req.push_back(static_cast<char>(c.clientID.size()));
    req += c.clientID;
    req += std::string("\x06h.test\x00\x50", 9);
    asio::io_context io;
    auto conn = testing::ScriptedConn::Make(io.get_executor(), req);
    auto s = std::make_shared<sn::Snell>(conn, true);
    RunCo(io, ServeRequests(*srv, s, conn, c.layerUser));
    auto got = tunnel->TCP(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].InUser, c.want);
    EXPECT_EQ(got[0].DstPort, 80);
  }
}

class SnellSockets : public ::testing::Test, protected testutil::TestWorkers {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<testutil::DirectTunnel>();
    echo_ = *net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    // Echoes until the client half-closes, then closes.
    asio::co_spawn(io_, [](std::shared_ptr<net::TcpListener> l) -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        asio::co_spawn(l->Acceptor().get_executor(), [](net::ConnPtr c) -> asio::awaitable<void> {
          std::vector<uint8_t> b(4096);
          for (;;) {
            auto r = co_await c->Read(b);
            if (r.n) co_await c->Write(std::span(b).first(r.n));
            if (r.ec) break;
          }
          c->Close();
        }(*c), asio::detached);
      }
    }(echo_), asio::detached);
  }
  void TearDown() override { echo_->Close(); }

  // A client stream of version v to the listener on port.
  asio::awaitable<Result<sn::SnellPtr>> Dial(uint16_t port, int v) {
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return c.error();
    (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
    co_return sn::StreamConn(*c, Bytes("snell-psk"), v);
  }

  asio::io_context io_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_;
  std::shared_ptr<net::TcpListener> echo_;
};

TEST_F(SnellSockets, PingConnectAndRemoteEOF) {
  for (int v : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(v);
    auto l = New(Exs(), nullptr, Record(v), tunnel_);
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = (*l)->AddrList()[0].Port();
    const int clientV = v == 5 ? 4 : v;  // a version 5 server frames as version 4
    // A ping gets 0x01, then the connection ends.
    auto ping = [&]() -> asio::awaitable<std::string> {
      auto s = co_await Dial(port, clientV);
      if (!s) co_return "dial";
      std::string req("\x01\x00", 2);
      co_await (*s)->Stream()->Write(Bytes(req));
      std::vector<uint8_t> b(16);
      auto r = co_await (*s)->Stream()->Read(b);
      std::string got(b.begin(), b.begin() + r.n);
      auto again = co_await (*s)->Stream()->Read(b);
      co_return got + (again.ec ? "|end" : "|more");
    };
    EXPECT_EQ(RunCo(io_, ping()), "\x01|end");
    // A connect to the echo: the reply byte comes with the first data. The
    // raw form reads the reply bytes as they are.
    auto connect = [&](uint16_t target, bool raw) -> asio::awaitable<std::string> {
      auto s = co_await Dial(port, clientV);
      if (!s) co_return "dial";
      if (auto err = co_await sn::WriteHeaderWithReuse(**s, "127.0.0.1", target, clientV, false)) co_return "header";
      co_await (*s)->Write(Bytes("hello"));
      std::vector<uint8_t> b(64);
      net::IoResult r;
      if (raw) {
        r = co_await (*s)->Stream()->Read(b);
      } else {
        r = co_await (*s)->Read(b);
      }
      if (r.ec) co_return r.ec.message();
      co_return std::string(b.begin(), b.begin() + r.n);
    };
    EXPECT_EQ(RunCo(io_, connect(echo_->Addr().Port(), false)), "hello");
    // Nothing listens there: the tunnel closes before a byte comes back.
    auto closed = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    const uint16_t dead = (*closed)->Addr().Port();
    (*closed)->Close();
    EXPECT_EQ(RunCo(io_, connect(dead, true)), std::string("\x02\x65\x0a" "Remote EOF"));
    EXPECT_FALSE((*l)->Close());
  }
}

// Reuse (command 5): the client's end marker half-closes the target, the
// target's end comes back as an end marker, and the same connection
// carries the next request.
TEST_F(SnellSockets, ReuseCarriesTwoRequests) {
  for (int v : {2, 4}) {
    SCOPED_TRACE(v);
    auto l = New(Exs(), nullptr, Record(v), tunnel_);
    ASSERT_TRUE(l);
    const uint16_t port = (*l)->AddrList()[0].Port();
    auto run = [&]() -> asio::awaitable<std::string> {
      auto s = co_await Dial(port, v);
      if (!s) co_return "dial";
      std::string out;
      for (std::string_view msg : {"first", "second"}) {
        (*s)->ResetReply();
        if (auto awaited = co_await sn::WriteHeaderWithReuse(**s, "127.0.0.1", echo_->Addr().Port(), v, true)) co_return "header";
        co_await (*s)->Write(Bytes(msg));
        std::span<const uint8_t> none;
        co_await (*s)->Write(none);  // the end of the request
        std::vector<uint8_t> b(64);
        for (;;) {
          auto r = co_await (*s)->Read(b);
          out.append(b.begin(), b.begin() + r.n);
          if (r.ec == sn::ErrChunkLengthZero) break;
          if (r.ec) co_return out + "|" + r.ec.message();
        }
        out += "|";
      }
      co_return out;
    };
    EXPECT_EQ(RunCo(io_, run()), "first|second|");
    EXPECT_FALSE((*l)->Close());
  }
}

TEST_F(SnellSockets, UdpWhileOffClosesWithoutReadyByte) {
  auto cfg = Record(4);
  cfg.UDP = false;
  auto l = New(Exs(), nullptr, cfg, tunnel_);
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->AddrList()[0].Port();
  auto run = [&]() -> asio::awaitable<std::string> {
    auto s = co_await Dial(port, 4);
    if (!s) co_return "dial";
    if (auto awaited = co_await sn::WriteUDPHeader(**s, 4)) co_return "header";
    std::vector<uint8_t> b(16);
    auto r = co_await (*s)->Stream()->Read(b);
    co_return std::to_string(r.n) + (r.ec ? "|end" : "|more");
  };
  EXPECT_EQ(RunCo(io_, run()), "0|end");
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace veltrane::listener::snell
