#include "core/transport/sudoku/early.h"

#include "core/common/net/adapters.h"
#include "core/common/utils/hash.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <gtest/gtest.h>

#include <deque>


namespace veltrane::sudoku {
namespace {

using testing::RunCo;

constexpr std::string_view kKey = "early test key";
constexpr int64_t kNow = 1700000000;

struct Fixture {
  asio::io_context io;
  TablePtr a = *obfs::NewTableWithCustom(kKey, "prefer_entropy", "");
  TablePtr b = *obfs::NewTableWithCustom(kKey, "prefer_ascii", "");
  ReplayGuard guard;
  EarlyCodecConfig client, server;
  Fixture() {
    client.PSK = ClientAEADSeed(kKey);
    server.PSK = ServerAEADSeed(kKey);
    for (auto* c : {&client, &server}) {
      c->PaddingMin = 10;
      c->PaddingMax = 30;
      c->EnablePureDownlink = false;
    }
  }
  EarlyReplayCheck Replay() {
    return [this](const std::string& u, std::chrono::steady_clock::time_point now, const std::array<uint8_t, 16>& n) {
      return guard.Allow(u, now, n);
    };
  }
  std::shared_ptr<EarlyClientState> Client(TablePtr t, bool hint, int64_t skew = 0) {
    EarlyEnv env = EarlyEnv::System();
    env.UnixNow = [skew] { return kNow + skew; };
    auto s = RunCo(io, NewEarlyClientState(client, t, t->hint, hint, KIPUserHashFromKey(kKey), kKIPFeatures, env));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  Result<std::shared_ptr<EarlyServerState>> Serve(std::vector<TablePtr> cands, std::vector<uint8_t> payload) {
    EarlyEnv env = EarlyEnv::System();
    env.UnixNow = [] { return kNow; };
    return RunCo(io, ProcessEarlyClientPayload(server, Replay(), std::move(cands), std::move(payload), env));
  }
};

asio::awaitable<std::string> Exchange(net::ConnPtr from, net::ConnPtr to, std::string text) {
  auto w = co_await from->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got(text.size(), '\0');
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto ec = co_await net::ReadFull(*to, b); ec) co_return "read: " + ec.message();
  co_return got;
}

TEST(SudokuEarly, ServerFindsTheClientTableAndBothWrapTheTunnel) {
  Fixture f;
  // One client table sends no hint; the server tries A, then B.
  auto cs = f.Client(f.b, false);
  ASSERT_TRUE(cs);
  EXPECT_FALSE(cs->Ready());
  auto ss = f.Serve({f.a, f.b}, cs->RequestPayload);
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_EQ((*ss)->UserHash, utils::detail::HexEncode(KIPUserHashFromKey(kKey)));
  EXPECT_EQ((*ss)->UserHash.size(), 16u);
  auto e = RunCo(f.io, cs->ProcessResponse((*ss)->ResponsePayload));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(cs->Ready());
  auto pair = testing::MakeTcpPair(f.io);
  net::ConnPtr x = pair.client, y = pair.server;
  auto cw = cs->WrapConn(x);
  auto sw = (*ss)->WrapConn(y);
  ASSERT_TRUE(cw && sw);
  EXPECT_EQ(RunCo(f.io, Exchange(*cw, *sw, "up through the tunnel")), "up through the tunnel");
  EXPECT_EQ(RunCo(f.io, Exchange(*sw, *cw, "and down again")), "and down again");
}

TEST(SudokuEarly, HintNamesTheSessionTable) {
  Fixture f;
  auto cs = f.Client(f.b, true);
  ASSERT_TRUE(cs);
  auto ss = f.Serve({f.a, f.b}, cs->RequestPayload);
  ASSERT_TRUE(ss) << ss.error().Message();
  auto e = RunCo(f.io, cs->ProcessResponse((*ss)->ResponsePayload));
  ASSERT_FALSE(e) << e.Message();
  auto pair = testing::MakeTcpPair(f.io);
  net::ConnPtr x = pair.client, y = pair.server;
  auto cw = cs->WrapConn(x);
  auto sw = (*ss)->WrapConn(y);
  ASSERT_TRUE(cw && sw);
  EXPECT_EQ(RunCo(f.io, Exchange(*cw, *sw, "hinted")), "hinted");
}

TEST(SudokuEarly, Refusals) {
  Fixture f;
  // Clock 61 s off: reported when the client's table is tried first;
  // otherwise the first candidate's own failure is what comes back.
  auto skewed = f.Client(f.a, false, 61);
  auto first = f.Serve({f.a, f.b}, skewed->RequestPayload);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "time skew/replay");
  auto skewedB = f.Client(f.b, false, -61);
  auto later = f.Serve({f.a, f.b}, skewedB->RequestPayload);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().Message(), "time skew/replay");
  // 60 s off still passes.
  auto edge = f.Client(f.a, false, 60);
  EXPECT_TRUE(f.Serve({f.a}, edge->RequestPayload));
  // The same payload twice.
  auto once = f.Client(f.a, false);
  EXPECT_TRUE(f.Serve({f.a}, once->RequestPayload));
  auto twice = f.Serve({f.a}, once->RequestPayload);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "replay detected");
  auto empty = f.Serve({}, {});
  EXPECT_EQ(empty.error().Message(), "empty early payload");
  auto noTables = f.Serve({}, once->RequestPayload);
  EXPECT_EQ(noTables.error().Message(), "no tables configured");
  auto nilTable = RunCo(f.io, NewEarlyClientState(f.client, nullptr, 0, false, {}, kKIPFeatures));
  EXPECT_EQ(nilTable.error().Message(), "nil table");
}

TEST(SudokuEarly, AnswerForAnotherNonceLeavesTheClientUnanswered) {
  Fixture f;
  auto one = f.Client(f.a, false);
  auto other = f.Client(f.a, false);
  auto ss = f.Serve({f.a}, other->RequestPayload);
  ASSERT_TRUE(ss);
  auto e = RunCo(f.io, one->ProcessResponse((*ss)->ResponsePayload));
  EXPECT_EQ(e.Message(), "early handshake nonce mismatch");
  EXPECT_FALSE(one->Ready());
  auto pair = testing::MakeTcpPair(f.io);
  net::ConnPtr x = pair.client, y = pair.server;
  EXPECT_EQ(one->WrapConn(x).error().Message(), "early handshake not completed");
}

TEST(SudokuEarly, HookRecordsCarryTheExchange) {
  Fixture f;
  auto hook = RunCo(f.io, NewHTTPMaskClientEarlyHandshake(f.client, f.a, 0, false, KIPUserHashFromKey(kKey),
                                                          kKIPFeatures));
  ASSERT_TRUE(hook);
  EXPECT_FALSE(hook->Ready());
  auto srv = NewHTTPMaskServerEarlyHandshake(f.server, {f.a}, f.Replay());
  auto prep = RunCo(f.io, srv.Prepare(hook->RequestPayload));
  ASSERT_TRUE(prep) << prep.error().Message();
  auto e = RunCo(f.io, hook->HandleResponse(prep->ResponsePayload));
  ASSERT_FALSE(e);
  EXPECT_TRUE(hook->Ready());
  auto pair = testing::MakeTcpPair(f.io);
  net::ConnPtr x = pair.client, y = pair.server;
  auto cw = hook->WrapConn(x);
  auto sw = prep->WrapConn(y);
  ASSERT_TRUE(cw && sw);
  EXPECT_EQ(RunCo(f.io, Exchange(*cw, *sw, "hooked")), "hooked");
}

RandomSource Feed(std::vector<uint8_t> all) {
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
void AppendRange(std::vector<uint8_t>& v, int from, int to) {
  for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
}

// With the transcript's injected time, keys, nonce, counters and seeds,
// the early payloads are the fixture's first flight and answer.
TEST(SudokuEarly, PayloadsAreTheFixtureTranscript) {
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
    const TablePtr pick = (*tables)[c.tables == 3 ? 1 : 0];
    EarlyCodecConfig cfg;
    cfg.PSK = key;
    cfg.AEAD = c.method;
    cfg.EnablePureDownlink = c.pure;
    cfg.PaddingMin = 10;
    cfg.PaddingMax = 30;
    // Client draws: its key, the nonce, then the record counters.
    std::vector<uint8_t> cr;
    AppendRange(cr, 0x40, 0x60);
    AppendRange(cr, 0x90, 0xA0);
    Append(cr, 7, 4);
    Append(cr, 0x1122334455667788ull, 8);
    EarlyEnv ce;
    ce.UnixNow = [] { return int64_t{1700000000}; };
    ce.Random = Feed(cr);
    ce.CodecSeed = [] { return uint64_t{0x1111}; };
    auto st = RunCo(io, NewEarlyClientState(cfg, pick, pick->hint, c.tables > 1, KIPUserHashFromKey(key),
                                            kKIPFeatures, ce));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*st)->RequestPayload, testvec::Vec(name + ".client"));
    // Server draws: the reading counters of every table tried (the first
    // of three fails), its key, then the counters of its answer.
    std::vector<uint8_t> sr(12 * (c.tables == 3 ? 2 : 1), 1);  // counters are never 0
    AppendRange(sr, 0x20, 0x40);
    Append(sr, 9, 4);
    Append(sr, 0x0102030405060708ull, 8);
    EarlyEnv se = ce;
    se.Random = Feed(sr);
    se.CodecSeed = [] { return uint64_t{0x3333}; };
    auto ss = RunCo(io, ProcessEarlyClientPayload(cfg, nullptr, *tables, (*st)->RequestPayload, se));
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ((*ss)->ResponsePayload, testvec::Vec(name + ".server"));
    auto e = RunCo(io, (*st)->ProcessResponse((*ss)->ResponsePayload));
    EXPECT_FALSE(e) << e.Message();
  }
}

}  // namespace
}  // namespace veltrane::sudoku
