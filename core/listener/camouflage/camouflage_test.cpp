// The camouflage listener layers with stand-ins for their transports: what
// each New hands the transport, the texts of the checks, the handshake
// listener, and the TLSMirror enrolment tunnel's routing; the TLSMirror
// layer with its transport, through the tunnel to a TLS decoy.
#include "core/listener/camouflage/camouflage.h"

#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"
#include "core/transport/tlsmirror/enrollment.h"
#include "core/transport/tlsmirror/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace veltrane::listener {
namespace {

namespace t_shadow = transport::shadowtls;

TEST(ShadowTLSLayer, NewHandsOverTheSettings) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  shadowtls::Options o;
  o.Password = "pw";
  o.Users = {{"a", "1"}, {"b", "2"}};
  o.Handshake = {"decoy.test:443", ""};
  o.HandshakeForServerName = {{"x.test", {"x.test:443", "PROXY"}}};
  o.Version = 3;
  EXPECT_TRUE(shadowtls::New(tunnel, o).ok());
  o.Version = 0;
  EXPECT_EQ(shadowtls::New(tunnel, o).error().Message(), "shadow-tls: unknown protocol version: 0");

  std::optional<t_shadow::ServerConfig> seen;
  t_shadow::SetServer(
      [&seen](t_shadow::ServerConfig c) -> Result<std::shared_ptr<const t_shadow::ServerConfig>> {
        seen = c;
        if (c.Version == 9) return Error::New("shadow-tls: unknown protocol version: 9");
        return std::make_shared<const t_shadow::ServerConfig>(std::move(c));
      },
      nullptr);
  struct Case {
    int version;
    std::string wildcard;
    size_t per_name;
    t_shadow::WildcardSNI want;
  };
  const Case cases[] = {
      {1, "all", 0, t_shadow::WildcardSNI::kAll},
      {2, "authed", 1, t_shadow::WildcardSNI::kAuthed},
      {3, "ALL", 1, t_shadow::WildcardSNI::kOff},
      {3, "", 1, t_shadow::WildcardSNI::kOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    o.Version = c.version;
    o.WildcardSNI = c.wildcard;
    auto b = shadowtls::New(tunnel, o);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->HandshakeForServerName.size(), c.per_name);
    EXPECT_EQ(seen->Wildcard, c.want);
    EXPECT_EQ(seen->Users.size(), 2u);
    EXPECT_EQ(seen->Handshake.Server, "decoy.test:443");
    EXPECT_TRUE(seen->Handshake.Dial);
  }
  o.Version = 9;
  EXPECT_EQ(shadowtls::New(tunnel, o).error().Message(), "shadow-tls: unknown protocol version: 9");
  t_shadow::SetServer(nullptr, nullptr);
}

TEST(JLSLayer, Texts) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  struct Case {
    jls::Options o;
    std::string err;
  };
  const Case cases[] = {
      {{.Users = {{"u", "p"}}}, "jls: dest is required"},
      {{.Users = {{"u", "p"}}, .Dest = "nohost"}, "jls: invalid dest address: address nohost: missing port in address"},
      {{.Dest = "a.test:443"}, "jls: at least one user is required"},
      {{.Users = {{"", "p"}}, .Dest = "a.test:443"}, "jls: username is required"},
      {{.Users = {{"u", ""}}, .Dest = "a.test:443"}, "jls: password is required"},
      {{.Users = {{"u", "p"}}, .Dest = "a.test:443"}, ""},
  };
  for (const auto& c : cases) {
    auto b = jls::New(tunnel, c.o);
    if (c.err.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().Message();
      EXPECT_EQ((*b)->Get().ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
    } else {
      EXPECT_EQ(b.error().Message(), c.err);
    }
  }
}

TEST(RestlsLayer, NewCannotFail) {
  auto b = restls::New(std::make_shared<testutil::DirectTunnel>(),
                       {.Dest = "site.test:443", .Password = "p", .RestlsScript = "s", .MinRecordLen = 5, .RateLimit = 7});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Get().ServerName, "site.test:443");
  EXPECT_EQ(b->Get().MinRecordLen, 5);
  EXPECT_EQ(b->Get().RateLimit, 7u);
  EXPECT_TRUE(b->Get().Dial);
}

TEST(LayerListener, HandsOverWhatPassedAndClosesTheRest) {
  asio::io_context io;
  auto l = *net::TcpListener::Listen(io.get_executor(), netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), 0});
  const uint16_t port = l->Addr().Port();
  int calls = 0;
  auto layer = NewLayerListener(
      l,
      [&calls](Context::Ptr, net::ConnPtr raw) -> asio::awaitable<Result<net::ConnPtr>> {
        if (++calls == 1) co_return Error::New("refused");
        co_return raw;
      },
      "test");
  auto run = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto to = netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), port};
    auto accepted = [&]() -> asio::awaitable<bool> {
      auto c = co_await layer->Accept();
      co_return c.ok();
    };
    auto first = co_await net::DialTCP(ex, to);
    auto second = co_await net::DialTCP(ex, to);
    bool got = co_await accepted();
    // The refused one was closed: its read ends.
    std::array<uint8_t, 1> b{};
    auto r = co_await (*first)->Read(b);
    (*second)->Close();
    co_return std::make_pair(got, bool(r.ec));
  };
  auto [got, closed] = testing::RunCo(io, run());
  EXPECT_TRUE(got);
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, 2);
  layer->Close();
}

TEST(TLSMirrorLayer, EnrolmentTunnel) {
  namespace tm = transport::tlsmirror;
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(false);
  tlsmirror::Options o;
  o.PrimaryKey = "good";
  tlsmirror::Builder plain(o, tunnel);
  EXPECT_EQ(plain.WrapTunnel(tunnel), tunnel) << "no enrolment";
  o.ConnectionEnrolment = tm::ConnectionEnrolment{"in", "out"};
  // The transport's own hooks: "good" is no primary key.
  EXPECT_EQ(tlsmirror::Builder(o, tunnel).WrapTunnel(tunnel), tunnel) << "an undecodable key";
  o.PrimaryKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  EXPECT_NE(tlsmirror::Builder(o, tunnel).WrapTunnel(tunnel), tunnel) << "the transport serves enrolment";
  o.PrimaryKey = "good";

  std::string served;
  tm::ServerHooks h;
  h.DecodePrimaryKey = [](std::string_view t) -> Result<std::vector<uint8_t>> {
    if (t != "good") return Error::New("bad key");
    return std::vector<uint8_t>(32, 1);
  };
  h.ServerIdentifierHost = [](std::span<const uint8_t>) -> Result<std::string> { return std::string("ctl.mirror.arpa"); };
  h.ServeEnrollmentControlConnection = [&served](Context::Ptr, net::ConnPtr c, std::string key) -> asio::awaitable<Error> {
    served = key;
    c->Close();
    co_return Error{};
  };
  tm::SetServer(h);
  o.PrimaryKey = "bad";
  EXPECT_EQ(tlsmirror::Builder(o, tunnel).WrapTunnel(tunnel), tunnel) << "an undecodable key disables enrolment";
  o.PrimaryKey = "good";
  auto wrapped = tlsmirror::Builder(o, tunnel).WrapTunnel(tunnel);
  ASSERT_NE(wrapped, tunnel);

  asio::io_context io;
  auto send = [&](std::string host, uint16_t port) {
    auto pair = testing::MakeTcpPair(io);
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    m->DstPort = port;
    testing::RunCo(io, wrapped->HandleTCPConn(pair.server, m));
  };
  send("CTL.Mirror.arpa", 80);
  EXPECT_EQ(served, "good");
  served.clear();
  send("ctl.mirror.arpa", 443);
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(tunnel->TCP(1).size(), 1u) << "other connections go to the wrapped tunnel";
  tm::SetServer({});
}

asio::awaitable<void> DecoySession(net::ConnPtr c, std::shared_ptr<tls::Config> cfg) {
  auto s = tls::Conn::Server(c, cfg);
  if (Error err = co_await s->HandshakeContext(Context::Background())) co_return;
  std::vector<uint8_t> b(4096);
  for (;;) {
    if (auto r = co_await s->Read(b); r.ec) break;
  }
}

// The decoy: the engine's TLS server, reading whatever its clients send.
asio::awaitable<void> Decoy(std::shared_ptr<net::TcpListener> l, std::shared_ptr<tls::Config> cfg) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(l->Acceptor().get_executor(), DecoySession(*c, cfg), asio::detached);
  }
}

// The layer's accept loop runs once somebody waits in Accept.
asio::awaitable<void> AcceptOne(net::ListenerPtr layer, std::shared_ptr<Result<net::ConnPtr>> out) {
  *out = co_await layer->Accept();
}

asio::awaitable<Result<net::ConnPtr>> NestedDial(Context::Ptr ctx, uint16_t port, transport::tlsmirror::ClientConfig cc) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return raw.error();
  net::ConnPtr rawConn = *raw;
  co_return co_await transport::tlsmirror::DialMirror(std::move(ctx), rawConn, std::move(cc));
}

asio::awaitable<Result<std::string>> ThroughTheLayer(net::ListenerPtr layer, uint16_t port) {
  namespace tm = transport::tlsmirror;
  auto ex = co_await asio::this_coro::executor;
  auto served = std::make_shared<Result<net::ConnPtr>>(Error::New("not accepted"));
  asio::co_spawn(ex, AcceptOne(layer, served), asio::detached);
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return raw.error();
  tm::ClientConfig cc;
  cc.Settings.PrimaryKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  cc.ServerName = "decoy.test";
  cc.SkipCertVerify = true;
  net::ConnPtr rawConn = *raw;
  auto client = co_await tm::DialMirror(Context::Background(), rawConn, std::move(cc));
  if (!client) co_return client.error();
  const std::string hello = "hidden hello";
  co_await (*client)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  for (int i = 0; i < 2000 && !served->ok(); ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  if (!served->ok()) co_return served->error();
  std::string got(hello.size(), '\0');
  if (auto ec = co_await net::ReadFull(***served, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    co_return Error(ec);
  (*client)->Close();
  (**served)->Close();
  co_return got;
}

TEST(TLSMirrorLayer, HandsOnTheHiddenConnection) {
  asio::io_context io;
  auto root = tls::testcerts::MakeCA("Layer Root");
  auto leaf = tls::testcerts::MakeLeaf("decoy.test", {"decoy.test"}, &root);
  auto tcfg = std::make_shared<tls::Config>();
  tcfg->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
  auto decoy = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  asio::co_spawn(io, Decoy(decoy, tcfg), asio::detached);
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(true);
  tlsmirror::Options o;
  o.PrimaryKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  o.Dest = "127.0.0.1:" + std::to_string(decoy->Addr().Port());
  auto raw = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  const uint16_t port = raw->Addr().Port();
  auto layer = tlsmirror::Builder(o, tunnel).NewListener(raw);
  auto got = testing::RunCo(io, ThroughTheLayer(layer, port));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "hidden hello");
  layer->Close();
  decoy->Close();
}

// What the VMess server does with the layer's connections, in short: the
// first hidden connection (the client's control connection, opened while
// its own dial waits) goes to the tunnel as a TCP connection to the
// pseudo host's port 80, the second is echoed.
asio::awaitable<void> ServeTwo(net::ListenerPtr layer, constant::TunnelPtr wrapped, std::string host) {
  auto control = co_await layer->Accept();
  if (!control) co_return;
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstPort = 80;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, wrapped->HandleTCPConn(*control, m), asio::detached);
  auto data = co_await layer->Accept();
  if (!data) co_return;
  std::vector<uint8_t> b(1024);
  auto r = co_await (*data)->Read(b);
  if (r.n) co_await (*data)->Write(std::span<const uint8_t>(b.data(), r.n));
}

asio::awaitable<Result<std::string>> EnrolledDial(uint16_t port, std::string key) {
  namespace tm = transport::tlsmirror;
  tm::ClientConfig cc;
  cc.Settings.PrimaryKey = key;
  cc.Settings.ConnectionEnrolment = tm::ConnectionEnrolment{};
  cc.ServerName = "decoy.test";
  cc.SkipCertVerify = true;
  // The control connection: a nested TLSMirror dial to the same server,
  // with the marks of the context it is given.
  cc.EnrollmentDialer = [port, cc](Context::Ptr ctx, std::string, std::string) {
    return NestedDial(std::move(ctx), port, cc);
  };
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return raw.error();
  net::ConnPtr rawConn = *raw;
  auto c = co_await tm::DialMirror(Context::Background(), rawConn, cc);
  if (!c) co_return c.error();
  const std::string hello = "enrolled";
  co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  std::string got(hello.size(), '\0');
  if (auto ec = co_await net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    co_return Error(ec);
  (*c)->Close();
  co_return got;
}

TEST(TLSMirrorLayer, EnrolmentThroughTheLayerAndItsTunnel) {
  asio::io_context io;
  auto root = tls::testcerts::MakeCA("Layer Root");
  auto leaf = tls::testcerts::MakeLeaf("decoy.test", {"decoy.test"}, &root);
  auto tcfg = std::make_shared<tls::Config>();
  tcfg->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
  auto decoy = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  asio::co_spawn(io, Decoy(decoy, tcfg), asio::detached);
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  tunnel->SetDial(true);
  tlsmirror::Options o;
  o.PrimaryKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  o.Dest = "127.0.0.1:" + std::to_string(decoy->Addr().Port());
  o.ConnectionEnrolment = transport::tlsmirror::ConnectionEnrolment{};
  tlsmirror::Builder b(o, tunnel);
  auto wrapped = b.WrapTunnel(tunnel);
  ASSERT_NE(wrapped, tunnel);
  auto raw = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  const uint16_t port = raw->Addr().Port();
  auto layer = b.NewListener(raw);
  auto key = transport::tlsmirror::DecodePrimaryKey(o.PrimaryKey);
  auto host = transport::tlsmirror::ServerIdentifierHost(*key);
  asio::co_spawn(io, ServeTwo(layer, wrapped, *host), asio::detached);
  auto got = testing::RunCo(io, EnrolledDial(port, o.PrimaryKey));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "enrolled");
  layer->Close();
  decoy->Close();
}

}  // namespace
}  // namespace veltrane::listener
