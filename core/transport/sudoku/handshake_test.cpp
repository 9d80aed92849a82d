#include "core/transport/sudoku/handshake.h"

#include "core/common/keytext/sudoku.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <deque>

#include <gtest/gtest.h>

namespace veltrane::sudoku {
namespace {

// Keeps what the client wrote, for replays.
class TapConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    tap.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return co_await conn_->Write(b);
  }
  std::string tap;
};

struct Pair {
  ProtocolConfig client, server;
};

Pair Configs(const std::string& tableType, bool pure, const std::string& aead, int tables, bool legacy) {
  auto kp = GenKeyPair();
  Pair p;
  std::vector<std::string> pats;
  if (tables == 3) pats = {"xpxvvpvv", "vvpxxpvv", "pxvvxpvv"};
  auto ct = NewTablesWithCustomPatterns(ClientAEADSeed(kp->Private), tableType, "", pats);
  auto st = NewServerTablesWithCustomPatterns(ServerAEADSeed(kp->Public), tableType, "", pats);
  for (auto* c : {&p.client, &p.server}) {
    c->EnablePureDownlink = pure;
    c->AEADMethod = aead;
    c->DisableHTTPMask = !legacy;
    c->ServerAddress = "sudoku.test:443";
    c->TargetAddress = "example.com:80";
  }
  p.client.Key = kp->Private;
  p.server.Key = kp->Public;
  if (ct->size() == 1) {
    p.client.Table = ct->front();
  } else {
    p.client.Tables = *ct;
  }
  if (st->size() == 1) {
    p.server.Table = st->front();
  } else {
    p.server.Tables = *st;
  }
  return p;
}

struct Outcome {
  std::string clientErr, serverErr, serverGot, clientGot, target;
  bool suspicious = false;
  std::vector<uint8_t> replay;
};

asio::awaitable<Outcome> RunBoth(net::ConnPtr c, net::ConnPtr s, ProtocolConfig cc, ProtocolConfig sc, HandshakeEnv ce,
                                 HandshakeEnv se) {
  Outcome out;
  auto ex = co_await asio::this_coro::executor;
  auto serverSide = [](net::ConnPtr s, ProtocolConfig sc, HandshakeEnv se, Outcome& out) -> asio::awaitable<void> {
    auto r = co_await ServerHandshake(s, sc, se);
    if (r.Err) {
      out.serverErr = r.Err.Message();
      out.suspicious = r.Suspicious;
      if (r.GetBufferedAndRecorded) out.replay = r.GetBufferedAndRecorded();
      s->Close();
      co_return;
    }
    auto sess = co_await ReadServerSession(*r.Conn, &r.Meta);
    if (!sess) {
      out.serverErr = sess.error().Message();
      co_return;
    }
    out.target = sess->Target;
    uint8_t b[4];
    if (auto ec = co_await net::ReadFull(*r.Conn, b)) co_return;
    out.serverGot.assign(reinterpret_cast<char*>(b), 4);
    std::string reply = "pong:" + out.serverGot;
    (void)co_await r.Conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  };
  bool serverDone = false;
  asio::co_spawn(ex, serverSide(s, sc, se, out), [&serverDone](std::exception_ptr) { serverDone = true; });
  auto rec = co_await ClientHandshake(c, cc, ce);
  if (!rec) {
    out.clientErr = rec.error().Message();
    c->Close();
  } else {
    auto addr = EncodeAddress(cc.TargetAddress);
    (void)co_await WriteKIPMessage(**rec, KIPTypeOpenTCP, *addr);
    std::string ping = "ping";
    (void)co_await (*rec)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), 4));
    uint8_t b[9];
    if (auto awaited = co_await net::ReadFull(**rec, b); !awaited) out.clientGot.assign(reinterpret_cast<char*>(b), 9);
  }
  auto done = [&serverDone] { return serverDone; };
  (void)co_await testing::Eventually(done, std::chrono::seconds(20));
  co_return out;
}

TEST(SudokuHandshake, ClientAndServerAgree) {
  asio::io_context io;
  for (std::string type : {"prefer_entropy", "prefer_ascii", "up_ascii_down_entropy", "up_entropy_down_ascii"}) {
    for (bool pure : {true, false}) {
      for (std::string aead : {"chacha20-poly1305", "aes-128-gcm", "none"}) {
        for (int tables : {1, 3}) {
          bool legacy = tables == 1;
          SCOPED_TRACE(type + (pure ? " pure " : " packed ") + aead + " tables=" + std::to_string(tables));
          auto cfg = Configs(type, pure, aead, tables, legacy);
          auto tcp = testing::MakeTcpPair(io);
          auto out = testing::RunCo(io, RunBoth(tcp.client, tcp.server, cfg.client, cfg.server, HandshakeEnv::System(),
                                                HandshakeEnv::System()));
          EXPECT_EQ(out.clientErr, "");
          EXPECT_EQ(out.serverErr, "");
          EXPECT_EQ(out.target, "example.com:80");
          EXPECT_EQ(out.serverGot, "ping");
          EXPECT_EQ(out.clientGot, "pong:ping");
        }
      }
    }
  }
}

// A clock stopped at base + by: both ends read fixed times, so a second
// that ends between the client's and the server's reading cannot move a
// case across the window's edge.
HandshakeEnv At(int64_t base, int64_t by) {
  auto e = HandshakeEnv::System();
  e.UnixNow = [base, by] { return base + by; };
  return e;
}

TEST(SudokuHandshake, ClockWindowAndReplay) {
  asio::io_context io;
  struct Case {
    int tables;
    int64_t skew;
    std::string err;
  } cases[] = {{1, 60, ""},
               {1, -60, ""},
               {1, 61, "time skew/replay"},
               {3, 61, "handshake table selection failed"},
               {1, INT64_MIN / 2, "time skew/replay"}};
  for (const auto& c : cases) {
    auto cfg = Configs("prefer_entropy", true, "chacha20-poly1305", c.tables, false);
    auto tcp = testing::MakeTcpPair(io);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    auto out = testing::RunCo(io, RunBoth(tcp.client, tcp.server, cfg.client, cfg.server, At(now, c.skew),
                                          At(now, 0)));
    EXPECT_EQ(out.serverErr, c.err) << c.skew;
    if (!c.err.empty()) {
      EXPECT_TRUE(out.suspicious);
    }
  }
  // A first flight replayed gives "replay", and the fallback gets it whole.
  auto cfg = Configs("prefer_entropy", false, "aes-128-gcm", 1, true);
  auto tcp = testing::MakeTcpPair(io);
  auto tap = std::make_shared<TapConn>(tcp.client);
  auto first = testing::RunCo(io, RunBoth(tap, tcp.server, cfg.client, cfg.server, HandshakeEnv::System(),
                                          HandshakeEnv::System()));
  ASSERT_EQ(first.serverErr, "");
  // The client's writes before the session message: header and hello.
  auto again = testing::MakeTcpPair(io);
  std::string flight = tap->tap;
  auto replayer = [](net::ConnPtr c, std::string bytes) -> asio::awaitable<void> {
    (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  testing::RunCo(io, replayer(again.client, flight));
  auto r = testing::RunCo(io, ServerHandshake(again.server, cfg.server));
  EXPECT_EQ(r.Err.Message(), "replay");
  ASSERT_TRUE(r.Suspicious);
  auto bytes = r.GetBufferedAndRecorded();
  std::string got(bytes.begin(), bytes.end());
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(flight.substr(0, got.size()), got);
  EXPECT_TRUE(got.starts_with("POST ") || got.starts_with("GET "));
}

TEST(SudokuHandshake, SuspiciousFirstBytes) {
  asio::io_context io;
  auto cfg = Configs("prefer_entropy", true, "chacha20-poly1305", 3, false);
  cfg.server.HandshakeTimeoutSeconds = 1;
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"garbage", "this is not sudoku at all, just text\r\n", "handshake table selection failed"},
      {"header to a mask-disabled server", "POST /x HTTP/1.1\r\nHost: a\r\n\r\nzzzz", "handshake probe read failed: i/o timeout"},
      {"silence", "", "handshake probe read failed: i/o timeout"},
  };
  for (const auto& c : cases) {
    auto tcp = testing::MakeTcpPair(io);
    auto w = [](net::ConnPtr conn, std::string b) -> asio::awaitable<void> {
      if (!b.empty()) (void)co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    };
    testing::RunCo(io, w(tcp.client, c.bytes));
    if (c.name == "garbage") tcp.client->CloseWrite();
    auto r = testing::RunCo(io, ServerHandshake(tcp.server, cfg.server));
    EXPECT_TRUE(r.Suspicious) << c.name;
    auto b = r.GetBufferedAndRecorded();
    EXPECT_EQ(std::string(b.begin(), b.end()), c.bytes) << c.name;
    if (c.name != "garbage") {
      EXPECT_EQ(r.Err.Message(), c.err) << c.name;
    }
  }
  // A bad legacy header to a legacy server is replayed from its first byte.
  auto legacy = Configs("prefer_entropy", true, "chacha20-poly1305", 1, true);
  auto tcp = testing::MakeTcpPair(io);
  std::string hdr = "GET /x HTTP/1.1\r\nHost: a\r\npartial";
  auto w = [](net::ConnPtr conn, std::string b) -> asio::awaitable<void> {
    (void)co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    conn->CloseWrite();
  };
  testing::RunCo(io, w(tcp.client, hdr));
  auto r = testing::RunCo(io, ServerHandshake(tcp.server, legacy.server));
  EXPECT_EQ(r.Err.Message(), "invalid http header: EOF");
  auto b = r.GetBufferedAndRecorded();
  EXPECT_EQ(std::string(b.begin(), b.end()), hdr);

  // 255 candidates are taken, 256 refused before any byte is read.
  ProtocolConfig many = cfg.server;
  many.Tables.assign(256, many.Tables.front());
  auto tcp2 = testing::MakeTcpPair(io);
  auto r2 = testing::RunCo(io, ServerHandshake(tcp2.server, many));
  EXPECT_EQ(r2.Err.Message(), "too many table candidates: 256");
}

// A first flight in 10-byte pieces to a server with several tables.
class TrickleConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    for (size_t off = 0; off < b.size(); off += 10) {
      auto r = co_await conn_->Write(b.subspan(off, std::min<size_t>(10, b.size() - off)));
      if (r.ec) co_return r;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return net::IoResult{b.size(), {}};
  }
};

TEST(SudokuHandshake, TrickleIsProbedRight) {
  asio::io_context io;
  auto cfg = Configs("prefer_entropy", true, "chacha20-poly1305", 3, false);
  cfg.client.PaddingMin = cfg.client.PaddingMax = 0;
  auto tcp = testing::MakeTcpPair(io);
  auto trickle = std::make_shared<TrickleConn>(tcp.client);
  auto out = testing::RunCo(io, RunBoth(trickle, tcp.server, cfg.client, cfg.server, HandshakeEnv::System(),
                                        HandshakeEnv::System()));
  EXPECT_EQ(out.serverErr, "");
  EXPECT_EQ(out.clientGot, "pong:ping");
}

TEST(SudokuReplayGuard, WindowUsersAndCapacity) {
  ReplayGuard g;
  auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::array<uint8_t, 16> n{1};
  EXPECT_TRUE(g.Allow("u", t0, n));
  EXPECT_FALSE(g.Allow("u", t0 + std::chrono::seconds(120), n));
  EXPECT_TRUE(g.Allow("v", t0, n));
  EXPECT_TRUE(g.Allow("u", t0 + std::chrono::seconds(122), n));
  EXPECT_TRUE(g.Allow("", t0, n));
  EXPECT_FALSE(g.Allow("_", t0, n));
  // Sets that empty are dropped at the next prune.
  EXPECT_TRUE(g.Allow("w", t0 + std::chrono::seconds(400), n));
  EXPECT_EQ(g.UsersForTest(), 1u);
  for (int i = 0; i < 4097; ++i) {
    std::array<uint8_t, 16> k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    k[2] = 7;
    EXPECT_TRUE(g.Allow("cap", t0, k));
  }
  std::array<uint8_t, 16> extra{};
  extra[3] = 1;
  EXPECT_TRUE(g.Allow("cap", t0, extra));
}

}  // namespace
}  // namespace veltrane::sudoku

namespace veltrane::sudoku {
namespace {

RandomSource Bytes(std::vector<uint8_t> all) {
  auto q = std::make_shared<std::deque<uint8_t>>(all.begin(), all.end());
  return [q](std::span<uint8_t> b) {
    if (q->size() < b.size()) return false;
    for (auto& x : b) {
      x = q->front();
      q->pop_front();
    }
    return true;
  };
}

void Append(std::vector<uint8_t>& v, uint64_t x, int n) {
  for (int i = n - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

TEST(SudokuHandshake, TranscriptMatchesTheFixture) {
  asio::io_context io;
  const std::string key = "transcript key";
  struct Case {
    int tables;
    bool pure;
    std::string method;
  } cases[] = {{1, true, "chacha20-poly1305"}, {3, false, "aes-128-gcm"}};
  for (const auto& c : cases) {
    std::string name = "transcript." + std::to_string(c.tables) + (c.pure ? ".pure." : ".packed.") + c.method;
    SCOPED_TRACE(name);
    std::vector<std::string> pats;
    if (c.tables == 3) pats = {"xpxvvpvv", "vvpxxpvv", "pxvvxpvv"};
    auto tables = NewTablesWithCustomPatterns(key, "prefer_entropy", "", pats);
    ASSERT_TRUE(tables);
    ProtocolConfig cfg;
    cfg.Key = key;
    cfg.AEADMethod = c.method;
    cfg.EnablePureDownlink = c.pure;
    cfg.DisableHTTPMask = true;
    cfg.ServerAddress = "s:1";
    if (c.tables == 1) {
      cfg.Table = tables->front();
    } else {
      cfg.Tables = *tables;
    }
    std::vector<uint8_t> cr, sr;
    if (c.tables > 1) cr.push_back(1);
    Append(cr, 7, 4);
    Append(cr, 0x1122334455667788ull, 8);
    for (int i = 0x40; i < 0x60; ++i) cr.push_back(static_cast<uint8_t>(i));
    for (int i = 0x90; i < 0xA0; ++i) cr.push_back(static_cast<uint8_t>(i));
    Append(cr, 1, 4);  // the counters after the rekey
    Append(cr, 1, 8);
    Append(sr, 9, 4);
    Append(sr, 0x0102030405060708ull, 8);
    for (int i = 0x20; i < 0x40; ++i) sr.push_back(static_cast<uint8_t>(i));
    Append(sr, 1, 4);
    Append(sr, 1, 8);
    ReplayGuard guard;
    auto ce = HandshakeEnv::System();
    ce.UnixNow = [] { return int64_t{1700000000}; };
    ce.Random = Bytes(cr);
    ce.CodecSeed = [] { return uint64_t{0x1111}; };
    auto se = ce;
    se.Random = Bytes(sr);
    se.CodecSeed = [] { return uint64_t{0x3333}; };
    se.Guard = &guard;
    auto tcp = testing::MakeTcpPair(io);
    auto ctap = std::make_shared<TapConn>(tcp.client);
    auto stap = std::make_shared<TapConn>(tcp.server);
    auto run = [](net::ConnPtr c, net::ConnPtr s, ProtocolConfig cfg, HandshakeEnv ce,
                  HandshakeEnv se) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      std::string serr = "pending";
      auto srv = [](net::ConnPtr s, ProtocolConfig cfg, HandshakeEnv se, std::string& out) -> asio::awaitable<void> {
        auto r = co_await ServerHandshake(s, cfg, se);
        out = r.Err.Message();
      };
      asio::co_spawn(ex, srv(s, cfg, se, serr), asio::detached);
      auto r = co_await ClientHandshake(c, cfg, ce);
      auto done = [&serr] { return serr != "pending"; };
      (void)co_await testing::Eventually(done, std::chrono::seconds(10));
      if (!r) co_return "client: " + r.error().Message();
      co_return serr;
    };
    auto err = testing::RunCo(io, run(ctap, stap, cfg, ce, se));
    EXPECT_EQ(err, "");
    auto want = testvec::Vec(name + ".client");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(std::vector<uint8_t>(ctap->tap.begin(), ctap->tap.end()), want);
    EXPECT_EQ(std::vector<uint8_t>(stap->tap.begin(), stap->tap.end()), testvec::Vec(name + ".server"));
  }
  auto psk = DerivePSKDirectionalBases("seed text");
  EXPECT_EQ(psk.c2s, testvec::Vec("psk.c2s"));
  EXPECT_EQ(psk.s2c, testvec::Vec("psk.s2c"));
  std::vector<uint8_t> shared(32), nonce(16);
  for (int i = 0; i < 32; ++i) shared[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(i);
  auto ses = DeriveSessionDirectionalBases("seed text", shared, nonce);
  EXPECT_EQ(ses.c2s, testvec::Vec("session.c2s"));
  EXPECT_EQ(ses.s2c, testvec::Vec("session.s2c"));
}

}  // namespace
}  // namespace veltrane::sudoku
