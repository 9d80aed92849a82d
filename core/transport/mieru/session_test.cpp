// Our client against our server over loopback TCP and UDP: every
// multiplexing level and both handshake modes carry a stream both ways; a
// wrong password, an unknown user and a missing hint where one is
// mandatory reach no session; datagrams cross in the packet-over-stream
// framing; the UDP underlay delivers everything in order through loss,
// reordering and duplicates.
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/mieru/client.h"
#include "core/transport/mieru/datagram.h"
#include "core/transport/mieru/packet.h"
#include "core/transport/mieru/server.h"
#include "core/transport/mieru/test_fixture.h"
#include "core/transport/socks5/socks5.h"

#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::mieru {
namespace {

using testing::RunCo;

using testutil::Fixture;

constexpr TransportProtocol kBoth[] = {TransportProtocol::kTCP, TransportProtocol::kUDP};
const char* Name(TransportProtocol p) { return p == TransportProtocol::kUDP ? "UDP" : "TCP"; }

NetAddrSpec Dest() {
  NetAddrSpec d;
  d.fqdn = "example.com";
  d.port = 443;
  return d;
}

std::string Exchange(asio::io_context& io, const net::ConnPtr& c, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 7);
  auto w = RunCo(io, c->Write(out));
  if (w.ec) return "write: " + w.ec.message();
  std::vector<uint8_t> in(size);
  auto ec = RunCo(io, net::ReadFull(*c, in));
  if (ec) return "read: " + ec.message();
  return in == out ? "ok" : "different bytes";
}

TEST(MieruSession, EveryLevelAndModeCarriesAStream) {
  for (auto proto : kBoth) {
    SCOPED_TRACE(Name(proto));
    Fixture f(false, {}, proto);
    for (auto mux : {MultiplexingLevel::kDefault, MultiplexingLevel::kOff, MultiplexingLevel::kLow,
                     MultiplexingLevel::kMiddle, MultiplexingLevel::kHigh}) {
      for (auto hs : {HandshakeMode::kStandard, HandshakeMode::kNoWait}) {
        SCOPED_TRACE(::testing::Message() << "multiplexing " << int(mux) << " handshake " << int(hs));
        auto client = f.NewClient("bob", "bob pw", mux, hs);
        std::vector<net::ConnPtr> conns;
        for (int i = 0; i < 5; i++) {
          auto c = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
          ASSERT_TRUE(c) << c.error().Message();
          conns.push_back(*c);
        }
        for (auto& c : conns) EXPECT_EQ(Exchange(f.io, c, 40000), "ok");
        // Off: one underlay per session; low: four sessions share one.
        size_t want = 0;
        if (mux == MultiplexingLevel::kOff) want = 5;
        if (mux == MultiplexingLevel::kLow || mux == MultiplexingLevel::kDefault) want = 2;
        if (mux == MultiplexingLevel::kMiddle || mux == MultiplexingLevel::kHigh) want = 1;
        EXPECT_EQ(client->NumUnderlays(), want);
        for (auto& c : conns) c->Close();
        client->Stop();
      }
    }
    // Each transport on its own sockets only.
    EXPECT_EQ(f.dialer->listened > 0, proto == TransportProtocol::kUDP);
    EXPECT_EQ(f.dialer->dialed > 0, proto == TransportProtocol::kTCP);
  }
}

// The server's receive buffer against one client stream cut in every way:
// a byte at a time, odd pieces across metadata and payloads, and runs of
// whole segments in one read.
TEST(MieruUnderlay, ServerReadsAnyCutOfTheStream) {
  asio::io_context io;
  const auto hashed = HashPassword("bob", "bob pw");
  testing::ScriptedConn::Options quiet;
  quiet.end = {};
  auto wire = testing::ScriptedConn::Make(io.get_executor(), "", quiet);
  auto client = Underlay::NewClient(wire, "bob", DeriveKey(hashed, SystemUnixTime()), {});
  Request req;
  req.fqdn = "example.com";
  req.port = 443;
  auto head = EncodeRequest(req);
  ASSERT_TRUE(head);
  auto s = RunCo(io, client->OpenSession(*head, false));
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<uint8_t> data(70000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 251);
  ASSERT_FALSE(RunCo(io, (*s)->Write(data)).ec);
  const std::string sent = wire->Written();
  client->Close();

  auto users = std::make_shared<UserTable>();
  users->users.push_back({"bob", hashed});
  const std::vector<std::vector<size_t>> cuts = {
      std::vector<size_t>(sent.size(), 1), {1, 71, 3, 16000, 500, 5, 40000}, {sent.size()}, {73, 16449, 16449}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(::testing::Message() << "first read " << cut[0] << ", " << cut.size() << " reads");
    testing::ScriptedConn::Options o;
    o.chunks = cut;
    auto in = testing::ScriptedConn::Make(io.get_executor(), sent, o);
    SessionPtr got;
    auto server = Underlay::NewServer(in, users, std::make_shared<ReplayCache>(),
                                      [&got](SessionPtr s, Request) { got = std::move(s); }, {});
    asio::co_spawn(io, server->Run(), asio::detached);
    auto opened = [&got] { return got != nullptr; };
    ASSERT_TRUE(RunCo(io, testing::Eventually(opened, std::chrono::seconds(5))));
    std::vector<uint8_t> back(data.size());
    EXPECT_FALSE(RunCo(io, net::ReadFull(*got, back)));
    EXPECT_EQ(back, data);
    server->Close();
    io.poll();
  }
}

TEST(MieruSession, IdleUnderlaysClose) {
  for (auto proto : kBoth) {
    SCOPED_TRACE(Name(proto));
    Fixture f(false, {}, proto);
    auto client = f.NewClient("bob", "bob pw", MultiplexingLevel::kLow, HandshakeMode::kStandard);
    auto cfg = client->Load();
    ASSERT_TRUE(cfg);
    cfg->idleTimeout = std::chrono::milliseconds(50);
    ASSERT_FALSE(client->Store(std::move(*cfg)));
    auto c = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(Exchange(f.io, *c, 10), "ok");
    EXPECT_EQ(client->NumUnderlays(), 1u);
    (*c)->Close();
    for (int i = 0; i < 500 && client->NumUnderlays() != 0; i++) f.io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(client->NumUnderlays(), 0u);
    // The next dial makes a new one.
    auto again = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(Exchange(f.io, *again, 10), "ok");
    client->Stop();
  }
}

TEST(MieruSession, RefusedClientsReachNoSession) {
  struct Case {
    const char* user;
    const char* password;
    bool hint;
    bool mandatory;
    bool ok;
  } cases[] = {
      {"alice", "alice pw", true, false, true},  {"alice", "wrong", true, false, false},
      {"carol", "alice pw", true, false, false}, {"alice", "alice pw", false, false, true},
      {"alice", "alice pw", false, true, false}, {"alice", "alice pw", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.user << "/" << c.password << " hint " << c.hint << " mandatory "
                                      << c.mandatory);
    Fixture f(c.mandatory);
    auto client = f.NewClient(c.user, c.password, MultiplexingLevel::kOff, HandshakeMode::kStandard, c.hint);
    auto conn = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
    EXPECT_EQ(bool(conn), c.ok) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ(Exchange(f.io, *conn, 100), "ok");
    }
    EXPECT_EQ(f.accepted, c.ok ? 1 : 0);
    client->Stop();
  }
}

TEST(MieruSession, ReadDeadlineLosesNothing) {
  for (auto proto : kBoth) {
    SCOPED_TRACE(Name(proto));
    Fixture f(false, {}, proto);
    auto client = f.NewClient("bob", "bob pw");
    auto c = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(c) << c.error().Message();
    std::vector<uint8_t> b(16);
    (*c)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(30));
    auto r = RunCo(f.io, (*c)->Read(b));
    EXPECT_EQ(r.ec, make_error_code(NetErrc::timeout));
    (*c)->SetReadDeadline(net::kNoDeadline);
    EXPECT_EQ(Exchange(f.io, *c, 3000), "ok");
    client->Stop();
  }
}

TEST(MieruSession, NoWaitRefusalIsNoCleanEnd) {
  Fixture f;
  auto client = f.NewClient("alice", "wrong", MultiplexingLevel::kLow, HandshakeMode::kNoWait);
  auto c = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<uint8_t> b(16);
  auto r = RunCo(f.io, (*c)->Read(b));
  EXPECT_EQ(r.ec, std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(f.accepted, 0);
  client->Stop();
}

TEST(MieruSession, DatagramsCrossTheAssociation) {
  for (auto proto : kBoth) {
    SCOPED_TRACE(Name(proto));
    Fixture f(false, {}, proto);
    auto client = f.NewClient("alice", "alice pw");
    NetAddrSpec d;
    d.net = "udp";
    d.ip = {127, 0, 0, 1};
    d.port = 53;
    auto c = RunCo(f.io, client->DialUDPAssociation(Context::Background(), d));
    ASSERT_TRUE(c) << c.error().Message();
    auto pc = NewUDPAssociateWrapper(NewPacketOverStreamTunnel(*c));
    const std::string msg = "datagram";
    const auto to = net::Address::UDP({netip::IPAddr::V4(10, 1, 2, 3), 5353});
    auto ec = RunCo(f.io, pc->WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, to));
    ASSERT_FALSE(ec);
    // The echo returns the SOCKS5 datagram as sent: its address is the
    // destination, its payload the message.
    std::vector<uint8_t> b(100);
    auto r = RunCo(f.io, pc->ReadFrom(b));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), msg);
    EXPECT_EQ(r.from.String(), "10.1.2.3:5353");
    pc->Close();
    client->Stop();
  }
}

// The UDP underlay through a relay that loses, delays, reorders and
// doubles datagrams both ways: every byte arrives, in order, on several
// sessions at once.
TEST(MieruDatagram, ImpairedPathLosesNothing) {
  Fixture f(false, {}, TransportProtocol::kUDP);
  namespace vt = veltrane::testing;
  const vt::Impairment bad{.loss = 0.05, .delay = std::chrono::microseconds(500), .jitter = std::chrono::microseconds(500),
                           .reorder = 0.05, .reorderBy = std::chrono::milliseconds(3), .duplicate = 0.03};
  vt::UdpImpairRelay relay({asio::ip::make_address("127.0.0.1"), f.port}, bad, bad, 7);
  relay.PerClient();
  f.clientPort = relay.Addr().port();
  auto client = f.NewClient("alice", "alice pw", MultiplexingLevel::kLow, HandshakeMode::kStandard);
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 3; i++) {
    auto c = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(c) << c.error().Message();
    conns.push_back(*c);
  }
  for (auto& c : conns) EXPECT_EQ(Exchange(f.io, c, 300000), "ok");
  EXPECT_GT(relay.Up().lost.load(), 0u);
  EXPECT_GT(relay.Down().lost.load(), 0u);
  for (auto& c : conns) c->Close();
  client->Stop();
}

// Over UDP a client the server does not take gets no datagram back at all
// (a datagram with a wrong key, an unknown user, no hint where one is
// mandatory); the one it takes is answered.
TEST(MieruDatagram, RefusedClientsGetNoAnswer) {
  struct Case {
    const char* user;
    const char* password;
    bool hint;
    bool answered;
  } cases[] = {
      {"alice", "alice pw", true, true},
      {"alice", "wrong", true, false},
      {"carol", "alice pw", true, false},
      {"alice", "alice pw", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.user << "/" << c.password << " hint " << c.hint);
    Fixture f(true, {}, TransportProtocol::kUDP);
    namespace vt = veltrane::testing;
    vt::UdpImpairRelay relay({asio::ip::make_address("127.0.0.1"), f.port}, {}, {}, 1);
    f.clientPort = relay.Addr().port();
    auto client = f.NewClient(c.user, c.password, MultiplexingLevel::kOff, HandshakeMode::kNoWait, c.hint);
    auto conn = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
    ASSERT_TRUE(conn) << conn.error().Message();
    for (int i = 0; i < 100 && f.accepted == 0; i++) f.io.run_for(std::chrono::milliseconds(10));
    if (c.answered) {
      EXPECT_EQ(Exchange(f.io, *conn, 100), "ok");
    } else {
      // Long enough for the open request to be sent again.
      f.io.run_for(std::chrono::milliseconds(700));
    }
    EXPECT_EQ(f.accepted, c.answered ? 1 : 0);
    EXPECT_GE(relay.Up().received.load(), c.answered ? 1u : 2u);
    EXPECT_EQ(relay.Down().received.load() > 0, c.answered);
    (*conn)->Close();
    client->Stop();
  }
}

// A session the server closes right after its data ends the client's
// reads only after all of it, over a lossy path that reorders (the close
// request takes its place in the sequence).
TEST(MieruDatagram, CloseComesAfterTheData) {
  constexpr size_t kSize = 200000;
  Fixture f(false, [](Accepted a) -> asio::awaitable<void> {
    co_await a.conn->Write(kSuccessReply);
    std::vector<uint8_t> b(kSize);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 13);
    co_await a.conn->Write(b);
    a.conn->Close();
  }, TransportProtocol::kUDP);
  namespace vt = veltrane::testing;
  const vt::Impairment bad{.loss = 0.05, .reorder = 0.1, .reorderBy = std::chrono::milliseconds(2)};
  vt::UdpImpairRelay relay({asio::ip::make_address("127.0.0.1"), f.port}, bad, bad, 3);
  f.clientPort = relay.Addr().port();
  auto client = f.NewClient("alice", "alice pw", MultiplexingLevel::kOff, HandshakeMode::kStandard);
  auto c = RunCo(f.io, client->DialContext(Context::Background(), Dest()));
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<uint8_t> got, b(50000);
  for (;;) {
    auto r = RunCo(f.io, (*c)->Read(b));
    got.insert(got.end(), b.begin(), b.begin() + long(r.n));
    if (r.ec) {
      EXPECT_EQ(r.ec, make_error_code(NetErrc::eof));
      break;
    }
  }
  ASSERT_EQ(got.size(), kSize);
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], uint8_t(i * 13)) << i;
  (*c)->Close();
  client->Stop();
}

// A server socket opens a session only for an open request that is new
// and timely: a copy from another address (a replay), one whose time is
// off by ten minutes, one sealed with another key and data before any open
// all open nothing; a further open of the same client does.
TEST(MieruDatagram, ServerTakesOnlyFreshOpens) {
  asio::io_context io;
  constexpr int64_t kNow = 1700000000;
  auto users = std::make_shared<UserTable>();
  users->users.push_back({"alice", HashPassword("alice", "alice pw")});
  auto sock = net::UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sock) << sock.error().Message();
  int opened = 0;
  UnderlayOptions opt;
  opt.clock = [] { return kNow; };
  auto server = std::make_shared<PacketServer>(
      *sock, users, std::make_shared<ReplayCache>(),
      [&opened](SessionPtr s, Request) {
        opened++;
        s->Close();
      },
      opt);
  const RandomSource zeros = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t(0)); };
  auto datagram = [&](ProtocolType t, uint32_t sid, int64_t at, uint8_t tag, const char* password) {
    Metadata m;
    m.type = t;
    m.timestamp = uint32_t(at / 60);
    m.sessionID = sid;
    Nonce n{};
    n[0] = tag;
    SetUserHint("alice", n);
    Cipher c(DeriveKey(HashPassword("alice", password), kNow), n);
    const std::vector<uint8_t> req = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    std::vector<uint8_t> d;
    AppendDatagram(d, c, n, m, req, zeros);
    return d;
  };
  const auto a = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 2), 4000});
  const auto b = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 3), 4000});
  const auto kOpen = ProtocolType::kOpenSessionRequest;
  struct Step {
    std::vector<uint8_t> d;
    net::Address from;
    int opened;
  } steps[] = {
      {datagram(ProtocolType::kDataClientToServer, 9, kNow, 1, "alice pw"), a, 0},
      {datagram(kOpen, 1, kNow, 2, "alice pw"), a, 1},
      {datagram(kOpen, 1, kNow, 2, "alice pw"), b, 1},
      {datagram(kOpen, 2, kNow - 600, 3, "alice pw"), b, 1},
      {datagram(kOpen, 3, kNow, 4, "wrong"), b, 1},
      {datagram(kOpen, 4, kNow, 5, "alice pw"), a, 2},
  };
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    server->Input(steps[i].d, steps[i].from);
    server->FlushAcks();
    // A poll that ran out of work stopped the context.
    io.restart();
    io.poll();
    EXPECT_EQ(opened, steps[i].opened);
  }
  server->Close();
  io.restart();
  for (int i = 0; i < 1000 && io.poll() > 0; i++) {
  }
}

}  // namespace
}  // namespace veltrane::transport::mieru
