#include "core/transport/shadowsocks/method/method.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/blake3.h"
#include "core/common/crypto/cipher.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/uot/uot.h"

#include <gtest/gtest.h>

namespace veltrane::transport::shadowsocks::method {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;

// Echoes every stream back with the destination in front, and opens real
// UDP sockets for datagram sessions.
class EchoHandler : public Handler {
 public:
  explicit EchoHandler(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> NewConnection(net::ConnPtr conn, net::Address dest) override {
    std::string d = dest.String() + "|";
    co_await conn->Write({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await conn->Read(b);
      if (r.ec) break;
      co_await conn->Write(std::span<const uint8_t>(b).first(r.n));
    }
    conn->Close();
  }
  asio::awaitable<Result<net::PacketConnPtr>> NewPacketSession(const net::Address&) override {
    sessions++;
    auto u = net::UdpConn::Listen(ex_, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!u) co_return u.error();
    co_return net::PacketConnPtr(*u);
  }
  int sessions = 0;

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<void> UdpEcho(std::shared_ptr<net::UdpConn> u) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await u->ReadFrom(b);
    if (r.ec) co_return;
    co_await u->WriteTo(std::span<const uint8_t>(b).first(r.n), r.from);
  }
}

// The 2022 methods take a base64 key of their key size.
std::string Password(std::string_view method) {
  if (method.starts_with("2022-")) {
    size_t n = method.find("128") != std::string_view::npos ? 16 : 32;
    return base64::Encode(std::string(n, 'k'));
  }
  return "secret";
}

class MethodTest : public ::testing::TestWithParam<const char*> {
 protected:
  asio::io_context io;
};

TEST_P(MethodTest, StreamsAndDatagramsReachTheService) {
  auto handler = std::make_shared<EchoHandler>(io.get_executor());
  auto svc = Service::New(GetParam(), Password(GetParam()), handler);
  ASSERT_TRUE(svc) << svc.error().Message();
  auto m = CreateMethod(GetParam(), Password(GetParam()));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Name(), GetParam());
  auto dest = *socks5::AddrFromName("example.test", 8080);
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};

  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early" : "immediate");
    auto pair = veltrane::testing::MakeTcpPair(io);
    runtime::Spawn(io.get_executor(), [](std::shared_ptr<Service> s, net::ConnPtr c) -> asio::awaitable<void> {
      if (co_await s->NewConnection(c)) c->Close();
    }(*svc, pair.server), "serve");
    RunCo(io, [&]() -> asio::awaitable<void> {
      net::ConnPtr c;
      if (early) {
        c = (*m)->DialEarlyConn(pair.client, dest);
      } else {
        auto r = co_await (*m)->DialConn(pair.client, dest);
        EXPECT_TRUE(r);
        c = *r;
      }
      // With the early form the server speaks first only after the header
      // went out with the read.
      std::string want = "example.test:8080|";
      std::vector<uint8_t> got(want.size());
      EXPECT_FALSE(co_await net::ReadFull(*c, got));
      EXPECT_EQ(std::string(got.begin(), got.end()), want);
      co_await c->Write(ping);
      std::vector<uint8_t> back(4);
      EXPECT_FALSE(co_await net::ReadFull(*c, back));
      EXPECT_EQ(back, ping);
      c->Close();
    }());
  }

  auto server = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto echo = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto client = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  runtime::Spawn(io.get_executor(), UdpEcho(echo), "echo");
  runtime::Spawn(io.get_executor(), (*svc)->ServePackets(server), "serve-udp");
  auto pc = (*m)->DialPacketConn(client, server->LocalAddr());
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; i++) {
      std::vector<uint8_t> msg(100 + i, uint8_t(i));
      EXPECT_FALSE(co_await pc->WriteTo(msg, echo->LocalAddr()));
      std::vector<uint8_t> b(2048);
      auto r = co_await pc->ReadFrom(b);
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(r.n)), msg);
      EXPECT_EQ(r.from.Port(), echo->LocalAddr().Port());
    }
  }());
  EXPECT_EQ(handler->sessions, 1);
  server->Close();
  echo->Close();
  client->Close();
  io.run_for(200ms);
}

INSTANTIATE_TEST_SUITE_P(Names, MethodTest,
                         ::testing::Values("none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
                                           "xchacha8-ietf-poly1305", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
                                           "aes-128-gcm-siv", "aes-256-gcm-siv", "deoxys-ii-256-128",
                                           "aegis-128l", "aegis-256", "ascon128", "ascon128a",
                                           "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "rabbit128-poly1305", "aez-384",
                                           "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                                           "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20",
                                           "chacha20", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
                                           "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Identity headers between our client and our services. With two identity
// PSKs a relay written here from the protocol's description sits in front:
// it checks and takes off the first header of each stream and datagram and
// forwards the rest to the service, which takes users by identity.
struct IdentityCase {
  const char* method;
  int hops;  // identity PSKs in the client's password
};

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {
 protected:
  asio::io_context io;
};

std::vector<uint8_t> Psk(size_t n, char c) { return std::vector<uint8_t>(n, uint8_t(c)); }
std::string B64(const std::vector<uint8_t>& k) { return base64::Encode(std::string(k.begin(), k.end())); }
std::array<uint8_t, 16> Hash16(const std::vector<uint8_t>& k) {
  std::array<uint8_t, 16> h;
  crypto::Blake3Hash(k, h);
  return h;
}

asio::awaitable<void> Pipe(net::ConnPtr from, net::ConnPtr to) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await from->Read(b);
    if (r.n) {
      if (auto awaited = co_await to->Write(std::span<const uint8_t>(b).first(r.n)); awaited.ec) break;
    }
    if (r.ec) break;
  }
  to->Close();
  from->Close();
}

// One stream through the relay: its identity header must name next.
asio::awaitable<void> RelayStream(net::ConnPtr in, net::ConnPtr out, std::vector<uint8_t> own,
                                  std::vector<uint8_t> next) {
  const size_t ks = own.size();
  std::vector<uint8_t> head(ks + 16);
  auto ec = co_await net::ReadFull(*in, head);
  if (ec) {
    in->Close();
    co_return;
  }
  std::vector<uint8_t> material(own);
  material.insert(material.end(), head.begin(), head.begin() + long(ks));
  std::vector<uint8_t> sub(ks);
  const std::string ctx = "shadowsocks 2022 identity subkey";
  crypto::Blake3DeriveKey({reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size()}, material, sub);
  std::array<uint8_t, 16> h;
  crypto::AesBlock(sub).Decrypt(head.data() + ks, h.data());
  if (h != Hash16(next)) {
    in->Close();
    co_return;
  }
  head.resize(ks);
  co_await out->Write(head);
  runtime::Spawn(in->GetExecutor(), Pipe(out, in), "relay-back");
  co_await Pipe(in, out);
}

// Datagrams through the relay, for one client.
asio::awaitable<void> RelayPackets(std::shared_ptr<net::UdpConn> in, std::shared_ptr<net::UdpConn> up,
                                   net::Address server, std::vector<uint8_t> own, std::vector<uint8_t> next) {
  auto client = std::make_shared<net::Address>();
  runtime::Spawn(in->GetExecutor(), [](auto in, auto up, auto client) -> asio::awaitable<void> {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await up->ReadFrom(b);
      if (r.ec) co_return;
      co_await in->WriteTo(std::span<const uint8_t>(b).first(r.n), *client);
    }
  }(in, up, client), "relay-replies");
  crypto::AesBlock mine(own), theirs(next);
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await in->ReadFrom(b);
    if (r.ec) co_return;
    if (r.n < 48) continue;
    *client = r.from;
    mine.Decrypt(b.data(), b.data());
    std::array<uint8_t, 16> h;
    mine.Decrypt(b.data() + 16, h.data());
    for (int i = 0; i < 16; i++) h[size_t(i)] ^= b[size_t(i)];
    if (h != Hash16(next)) continue;
    theirs.Encrypt(b.data(), b.data());
    b.erase(b.begin() + 16, b.begin() + 32);
    co_await up->WriteTo(std::span<const uint8_t>(b).first(r.n - 16), server);
    b.resize(4096);
  }
}

TEST_P(IdentityTest, ClientThroughRelaysToUsers) {
  const char* method = GetParam().method;
  const int hops = GetParam().hops;
  const size_t ks = std::string_view(method).find("128") != std::string_view::npos ? 16 : 32;
  std::vector<std::vector<uint8_t>> ids;
  for (int i = 0; i < hops; i++) ids.push_back(Psk(ks, char('a' + i)));
  const auto user = Psk(ks, 'u'), other = Psk(ks, 'o'), stranger = Psk(ks, 's');
  auto password = [&](const std::vector<uint8_t>& last) {
    std::string pw;
    for (const auto& k : ids) pw += B64(k) + ":";
    return pw + B64(last);
  };
  auto handler = std::make_shared<EchoHandler>(io.get_executor());
  // The service is the last identity PSK's server.
  auto svc = Service::NewWithUsers(method, B64(ids.back()), {B64(other), B64(user)}, handler);
  ASSERT_TRUE(svc) << svc.error().Message();
  auto m = CreateMethod(method, password(user));
  ASSERT_TRUE(m) << m.error().Message();
  auto dest = *socks5::AddrFromName("example.test", 8080);

  // Streams: the client's connection reaches the relay (two identity PSKs)
  // or the service.
  auto serve = [&](veltrane::testing::TcpPair& pair) {
    if (hops == 1) {
      runtime::Spawn(io.get_executor(), [](std::shared_ptr<Service> s, net::ConnPtr c) -> asio::awaitable<void> {
        if (co_await s->NewConnection(c)) c->Close();
      }(*svc, pair.server), "serve");
      return;
    }
    auto inner = std::make_shared<veltrane::testing::TcpPair>(veltrane::testing::MakeTcpPair(io));
    runtime::Spawn(io.get_executor(), RelayStream(pair.server, inner->client, ids[0], ids[1]), "relay");
    runtime::Spawn(io.get_executor(), [](std::shared_ptr<Service> s, auto inner) -> asio::awaitable<void> {
      if (co_await s->NewConnection(inner->server)) inner->server->Close();
    }(*svc, inner), "serve");
  };
  {
    auto pair = veltrane::testing::MakeTcpPair(io);
    serve(pair);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await (*m)->DialConn(pair.client, dest);
      EXPECT_TRUE(c);
      if (!c) co_return;
      std::string want = "example.test:8080|ping";
      const std::string ping = "ping";  // no braced list inside a co_await (g++ 12)
      co_await (*c)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
      std::vector<uint8_t> got(want.size());
      EXPECT_FALSE(co_await net::ReadFull(**c, got));
      EXPECT_EQ(std::string(got.begin(), got.end()), want);
      (*c)->Close();
    }());
  }
  // A user the service does not have gets not one byte back.
  auto wrong = *CreateMethod(method, password(stranger));
  {
    auto pair = veltrane::testing::MakeTcpPair(io);
    serve(pair);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await wrong->DialConn(pair.client, dest);
      EXPECT_TRUE(c);
      std::vector<uint8_t> b(64);
      auto r = co_await pair.client->Read(b);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(IsEOFCode(r.ec)) << r.ec.message();
    }());
  }

  // Datagrams: the stranger's are dropped, the user's are echoed.
  auto server = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto echo = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  runtime::Spawn(io.get_executor(), UdpEcho(echo), "echo");
  runtime::Spawn(io.get_executor(), (*svc)->ServePackets(server), "serve-udp");
  net::Address entry = server->LocalAddr();
  std::shared_ptr<net::UdpConn> relayIn, relayUp;
  if (hops == 2) {
    relayIn = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    relayUp = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    runtime::Spawn(io.get_executor(), RelayPackets(relayIn, relayUp, server->LocalAddr(), ids[0], ids[1]), "relay");
    entry = relayIn->LocalAddr();
  }
  auto client = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto strangerSock = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto pc = (*m)->DialPacketConn(client, entry);
  auto bad = wrong->DialPacketConn(strangerSock, entry);
  RunCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await bad->WriteTo(std::vector<uint8_t>(50, 's'), echo->LocalAddr()));
    for (int i = 0; i < 3; i++) {
      std::vector<uint8_t> msg(100 + i, uint8_t(i));
      EXPECT_FALSE(co_await pc->WriteTo(msg, echo->LocalAddr()));
      std::vector<uint8_t> b(2048);
      auto r = co_await pc->ReadFrom(b);
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(r.n)), msg);
      EXPECT_EQ(r.from.Port(), echo->LocalAddr().Port());
    }
  }());
  // The stranger's datagram, sent first, opened no session.
  EXPECT_EQ(handler->sessions, 1);
  server->Close();
  echo->Close();
  client->Close();
  strangerSock->Close();
  if (relayIn) relayIn->Close(), relayUp->Close();
  io.run_for(200ms);
}

INSTANTIATE_TEST_SUITE_P(Methods, IdentityTest,
                         ::testing::Values(IdentityCase{"2022-blake3-aes-128-gcm", 1},
                                           IdentityCase{"2022-blake3-aes-256-gcm", 1},
                                           IdentityCase{"2022-blake3-aes-128-ccm", 1},
                                           IdentityCase{"2022-blake3-aes-256-ccm", 1},
                                           IdentityCase{"2022-blake3-aes-128-gcm", 2},
                                           IdentityCase{"2022-blake3-aes-256-gcm", 2}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.method).substr(12) + "_" +
                                           std::to_string(info.param.hops + 1) + "psks";
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(MethodNamesTest, ExactNamesOnly) {
  for (const char* bad : {"AES-128-GCM", "aes-128-gcm ", "dummy", "chacha20-poly1305", ""})
    EXPECT_EQ(CreateMethod(bad, "pw").error().Message(), std::string("unknown method: ") + bad);
  EXPECT_EQ(CreateMethod("2022-blake3-aes-128-gcm", "").error().Message(), "missing psk");
  EXPECT_EQ(Service::New("2022-blake3-aes-128-gcm", "", nullptr).error().Message(), "missing psk");
  EXPECT_EQ(Service::New("2022-blake3-aes-256-gcm", "a:b", nullptr).error().Message(),
            "decode psk: illegal base64 data at input byte 1");
  EXPECT_EQ(Service::NewWithUsers("aes-128-gcm", "pw", {}, nullptr).error().Message(),
            "users by identity need a 2022 method, not aes-128-gcm");
  EXPECT_EQ(Service::NewWithUsers("2022-blake3-chacha20-poly1305", Password("2022-blake3-chacha20-poly1305"), {},
                                  nullptr)
                .error()
                .Message(),
            "identity headers need an AES method, not 2022-blake3-chacha20-poly1305");
  EXPECT_EQ(CreateMethod("2022-blake3-aes-256-gcm", Password("2022-blake3-aes-128-gcm")).error().Message(),
            "key size error: need 32 bytes");
}

// An idle session is closed; the client's next datagram opens a new one.
class IdleTest : public ::testing::TestWithParam<const char*> {};
TEST_P(IdleTest, IdleUdpSessionsClose) {
  asio::io_context io;
  auto handler = std::make_shared<EchoHandler>(io.get_executor());
  auto svc = *Service::New(GetParam(), Password(GetParam()), handler);
  svc->SetUDPTimeout(100ms);
  auto m = *CreateMethod(GetParam(), Password(GetParam()));
  auto server = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto echo = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto client = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  runtime::Spawn(io.get_executor(), UdpEcho(echo), "echo");
  runtime::Spawn(io.get_executor(), svc->ServePackets(server), "serve-udp");
  auto pc = m->DialPacketConn(client, server->LocalAddr());
  auto exchange = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> msg(10, 1), b(100);
    EXPECT_FALSE(co_await pc->WriteTo(msg, echo->LocalAddr()));
    auto r = co_await pc->ReadFrom(b);
    EXPECT_EQ(r.n, 10u);
  };
  RunCo(io, exchange());
  RunCo(io, exchange());
  EXPECT_EQ(handler->sessions, 1);
  io.run_for(400ms);
  RunCo(io, exchange());
  EXPECT_EQ(handler->sessions, 2);
  server->Close();
  echo->Close();
  client->Close();
  io.run_for(200ms);
}
INSTANTIATE_TEST_SUITE_P(Kinds, IdleTest, ::testing::Values("aes-128-gcm", "2022-blake3-aes-128-gcm",
                                                            "2022-blake3-chacha20-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A 2022 server takes a stream's header and a datagram once: the same bytes
// sent again are refused (the stream) or dropped (the datagram).
class ReplayTest : public ::testing::TestWithParam<const char*> {};
TEST_P(ReplayTest, CapturedTrafficSentTwice) {
  asio::io_context io;
  auto handler = std::make_shared<EchoHandler>(io.get_executor());
  auto svc = *Service::New(GetParam(), Password(GetParam()), handler);
  auto m = *CreateMethod(GetParam(), Password(GetParam()));
  auto tap = veltrane::testing::ScriptedConn::Make(io.get_executor(), "");
  auto dest = *socks5::AddrFromName("example.test", 80);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await m->DialConn(tap, dest);
    EXPECT_TRUE(c);
    const std::string hi = "hi";  // no braced list inside a co_await (g++ 12)
    co_await (*c)->Write({reinterpret_cast<const uint8_t*>(hi.data()), hi.size()});
  }());
  for (int i = 0; i < 2; i++) {
    auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), tap->Written());
    auto err = RunCo(io, svc->NewConnection(conn));
    if (i == 0) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(conn->Written().empty());
    } else {
      EXPECT_EQ(err.Message(), "salt not unique");
      EXPECT_EQ(conn->Written(), "");
    }
  }

  auto server = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto echo = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto relay = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto client = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  runtime::Spawn(io.get_executor(), UdpEcho(echo), "echo");
  runtime::Spawn(io.get_executor(), svc->ServePackets(server), "serve-udp");
  auto pc = m->DialPacketConn(client, relay->LocalAddr());
  int replies = 0;
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> msg(20, 7), b(2048);
    EXPECT_FALSE(co_await pc->WriteTo(msg, echo->LocalAddr()));
    auto r = co_await relay->ReadFrom(b);
    EXPECT_FALSE(r.ec);
    for (int i = 0; i < 2; i++) co_await relay->WriteTo(std::span<const uint8_t>(b).first(r.n), server->LocalAddr());
    for (;;) {
      relay->SetReadDeadline(net::Clock::now() + 300ms);
      auto back = co_await relay->ReadFrom(b);
      if (back.ec) break;
      replies++;
    }
  }());
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(handler->sessions, 1);
  server->Close();
  echo->Close();
  relay->Close();
  client->Close();
  io.run_for(200ms);
}
INSTANTIATE_TEST_SUITE_P(Kinds, ReplayTest, ::testing::Values("2022-blake3-aes-256-gcm", "2022-blake3-chacha8-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A stream to a UDP-over-TCP magic name reaches the handler under that
// name, for a classic and a 2022 method: the listener handler unwraps it.
TEST(MethodServiceTest, UdpOverTcpNamesReachTheHandler) {
  for (const char* method : {"aes-128-gcm", "2022-blake3-aes-128-gcm"}) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << method << " v" << version);
      asio::io_context io;
      auto handler = std::make_shared<EchoHandler>(io.get_executor());
      auto svc = *Service::New(method, Password(method), handler);
      auto m = *CreateMethod(method, Password(method));
      auto pair = veltrane::testing::MakeTcpPair(io);
      runtime::Spawn(io.get_executor(), [](std::shared_ptr<Service> s, net::ConnPtr c) -> asio::awaitable<void> {
        if (co_await s->NewConnection(c)) c->Close();
      }(svc, pair.server), "serve");
      auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
        auto c = co_await m->DialConn(pair.client, uot::RequestDestination(version));
        if (!c) co_return "dial";
        co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
        std::string out;
        std::vector<uint8_t> b(256);
        while (out.find('|') == std::string::npos) {
          auto r = co_await (*c)->Read(b);
          if (r.ec) break;
          out.append(b.begin(), b.begin() + long(r.n));
        }
        (*c)->Close();
        co_return out.substr(0, out.find('|'));
      }());
      EXPECT_EQ(got, std::string(version == 1 ? uot::kLegacyMagicAddress : uot::kMagicAddress) + ":0");
      EXPECT_EQ(handler->sessions, 0);
      io.run_for(100ms);
    }
  }
}

// A header whose name the address parser refuses closes the stream; the
// handler never sees it.
TEST(MethodServiceTest, UnparseableNameIsRefused) {
  asio::io_context io;
  auto handler = std::make_shared<EchoHandler>(io.get_executor());
  auto svc = *Service::New("none", "", handler);
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {std::string("\x03\x0b" "example.com" "\x00\x50", 15), true},
      {std::string("\x03\x0b" "examp[le.co" "\x00\x50", 15), false},
  };
  for (const auto& c : cases) {
    auto conn = veltrane::testing::ScriptedConn::Make(io.get_executor(), c.header);
    auto err = RunCo(io, svc->NewConnection(conn));
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << c.header;
    if (!c.ok) {
      EXPECT_EQ(conn->Written(), "");
    } else {
      EXPECT_EQ(conn->Written().substr(0, 15), "example.com:80|");
    }
  }
}

// A datagram from anyone but the server is not taken for a reply.
TEST(MethodPacketTest, OnlyTheServerAnswers) {
  asio::io_context io;
  auto m = *CreateMethod("none", "");
  auto server = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto stranger = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto client = *net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto pc = m->DialPacketConn(client, server->LocalAddr());
  auto hdr = socks5::AddrFromStdAddrPort({netip::IPAddr::V4(1, 2, 3, 4), 53});
  std::vector<uint8_t> forged(hdr), real(hdr);
  forged.push_back('x');
  real.push_back('y');
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await stranger->WriteTo(forged, client->LocalAddr());
    co_await server->WriteTo(real, client->LocalAddr());
    std::vector<uint8_t> b(100);
    auto r = co_await pc->ReadFrom(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 1u);
    EXPECT_EQ(b[0], 'y');
    EXPECT_EQ(r.from.String(), "1.2.3.4:53");
  }());
}

}  // namespace
}  // namespace veltrane::transport::shadowsocks::method
