#include "core/transport/kcptun/kcptun.h"

#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/transport/kcptun/snappy.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>

namespace veltrane::transport::kcptun {
namespace {

using veltrane::testing::RunCo;

TEST(KcptunConfig, DefaultsAndPresets) {
  Config empty;
  empty.FillDefaults();
  EXPECT_EQ(empty.Key, "kite run paper");
  EXPECT_EQ(empty.Crypt, "aes");
  EXPECT_EQ(empty.Mode, "fast");
  EXPECT_EQ(empty.Conn, 1);
  EXPECT_EQ(empty.MTU, 1350);
  EXPECT_EQ(empty.SndWnd, 128);
  EXPECT_EQ(empty.RcvWnd, 512);
  EXPECT_EQ(empty.DataShard, 10);
  EXPECT_EQ(empty.ParityShard, 3);
  EXPECT_FALSE(empty.NoComp);
  EXPECT_EQ(empty.FrameSize, 8192);
  auto smux = empty.Smux();
  EXPECT_EQ(smux.smux_version, 1);
  EXPECT_EQ(smux.keep_alive_interval, std::chrono::seconds(10));
  EXPECT_EQ(smux.keep_alive_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(smux.preface);

  struct Case {
    std::string mode;
    int nodelay, interval, resend, nc;  // configured
    int wantNodelay, wantInterval, wantResend, wantNc;
  };
  for (const auto& tc : std::vector<Case>{
           {"normal", 5, 5, 5, 5, 0, 40, 2, 1},
           {"fast", 0, 0, 0, 0, 0, 30, 2, 1},
           {"fast2", 0, 0, 0, 0, 1, 20, 2, 1},
           {"fast3", 0, 0, 0, 0, 1, 10, 2, 1},
           {"manual", 1, 0, 3, 0, 1, 50, 3, 0},
           {"manual", 2, 15, 1, 1, 2, 15, 1, 1},
       }) {
    SCOPED_TRACE(tc.mode);
    Config c;
    c.Mode = tc.mode;
    c.NoDelay = tc.nodelay;
    c.Interval = tc.interval;
    c.Resend = tc.resend;
    c.NoCongestion = tc.nc;
    c.FillDefaults();
    EXPECT_EQ(c.NoDelay, tc.wantNodelay);
    EXPECT_EQ(c.Interval, tc.wantInterval);
    EXPECT_EQ(c.Resend, tc.wantResend);
    EXPECT_EQ(c.NoCongestion, tc.wantNc);
  }
}

TEST(KcptunConfig, ChecksAndCiphers) {
  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
  for (auto [ka, timeout] : std::vector<std::pair<int, int>>{{40, 120}, {20, 30}, {30, 90}}) {
    Config c;
    c.KeepAlive = ka;
    c.FillDefaults();
    EXPECT_EQ(c.Smux().keep_alive_interval, std::chrono::seconds(ka));
    EXPECT_EQ(c.Smux().keep_alive_timeout, std::chrono::seconds(timeout));
  }
  struct Case {
    std::string crypt, want;
    bool header;
  };
  for (const auto& tc : std::vector<Case>{{"null", "null", false},
                                          {"none", "none", true},
                                          {"tea", "tea", true},
                                          {"salsa20", "salsa20", true},
                                          {"aes-192", "aes-192", true},
                                          {"AES", "aes", true},
                                          {"rot13", "aes", true}}) {
    SCOPED_TRACE(tc.crypt);
    Config c;
    c.Crypt = tc.crypt;
    c.FillDefaults();
    auto b = c.NewBlock();
    EXPECT_EQ(c.Crypt, tc.want);
    EXPECT_EQ(b.crypt, tc.want);
    EXPECT_EQ(b.HeaderSize(), (tc.header ? 20u : 0u) + 8u);
  }
  // The key derivation of kcptun's peers: their first datagram under
  // "aes" and the key "testkey" opens.
  Config k;
  k.Key = "testkey";
  k.FillDefaults();
  auto b = k.NewBlock();
  const std::string hex =
      "4e7a827f92f1899ae5243347da9c555681d7f95c9a0879a1c7fc67fa8a59d6caf956620a0309f1e4bafcdbe819d4bc91c3860bfb22e4afb77e6fb8d6";
  std::vector<uint8_t> p;
  for (size_t i = 0; i < hex.size(); i += 2) p.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto c = kcp::NewBlockCrypt(b.crypt, b.key);
  ASSERT_TRUE(c);
  EXPECT_TRUE(kcp::OpenPacket(**c, p));
}

TEST(KcptunConfig, Warnings) {
  std::vector<std::string> lines;
  log::SetOutput([&lines](std::string_view l) { lines.emplace_back(l); });
  auto has = [&lines](const std::string& text) {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].find(text) != std::string::npos) return int(i);
    return -1;
  };
  Config c;
  c.Key = "secret-key-text";
  c.SmuxVer = 3;
  c.AutoExpire = 60;
  c.FillDefaults();
  EXPECT_GE(has("unsupported smux version: 3"), 0);
  int a = has("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
  int b = has("Try limiting scavengettl to a smaller value.");
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_LT(has("built-in public key"), 0);
  EXPECT_LT(has("secret-key-text"), 0);  // a key is never logged
  lines.clear();
  Config d;
  d.FillDefaults();
  EXPECT_GE(has("built-in public key"), 0);
  EXPECT_LT(has("scavengettl"), 0);
  log::SetOutput({});
}

TEST(KcptunSnappy, FramesRoundTrip) {
  std::mt19937 rng(3);
  std::vector<uint8_t> text(200000), noise(70000);
  for (size_t i = 0; i < text.size(); i++) text[i] = uint8_t("kcptun compresses this text "[i % 28]);
  for (auto& b : noise) b = uint8_t(rng());
  for (const auto* in : {&text, &noise}) {
    std::vector<uint8_t> framed;
    AppendFramed(framed, *in, true);
    AppendFramed(framed, std::vector<uint8_t>{1, 2, 3}, false);
    if (in == &text) {
      EXPECT_LT(framed.size(), in->size() / 4);
    }
    FrameReader r;
    std::vector<uint8_t> out;
    // in odd pieces
    for (size_t at = 0; at < framed.size(); at += 777)
      ASSERT_FALSE(r.Feed(std::span<const uint8_t>(framed).subspan(at, std::min<size_t>(777, framed.size() - at)), out));
    std::vector<uint8_t> want = *in;
    want.insert(want.end(), {1, 2, 3});
    EXPECT_TRUE(out == want);
  }
  const uint8_t id[] = {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
  std::vector<std::vector<uint8_t>> bad = {
      {0x00, 5, 0, 0, 0, 0, 0, 0, 0},  // before the identifier
      {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'X'},
  };
  auto withId = [&](std::vector<uint8_t> v) {
    v.insert(v.begin(), std::begin(id), std::end(id));
    return v;
  };
  bad.push_back(withId({0x02, 0, 0, 0}));                     // reserved, unskippable
  bad.push_back(withId({0x01, 5, 0, 0, 1, 2, 3, 4, 9}));      // checksum
  bad.push_back(withId({0x00, 6, 0, 0, 0, 0, 0, 0, 0xff, 0xff}));  // not snappy
  for (const auto& v : bad) {
    FrameReader r;
    std::vector<uint8_t> out;
    EXPECT_TRUE(r.Feed(v, out));
  }
  FrameReader r;
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.Feed(withId({0xfe, 2, 0, 0, 0, 0, 0x90, 1, 0, 0, 7}), out));  // padding, skippable
  EXPECT_TRUE(out.empty());
}

asio::awaitable<Result<DialResult>> LoopbackDial(Context::Ptr, net::Address server) {
  // Named first: g++ 12 frees a braced temporary of a co_await statement twice.
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort any{*netip::IPAddr::Parse("127.0.0.1"), 0};
  auto pc = net::UdpConn::Listen(ex, any);
  if (!pc) co_return pc.error();
  co_return DialResult{*pc, server};
}

asio::awaitable<void> EchoStream(net::ConnPtr s) {
  std::vector<uint8_t> b(8192);
  for (;;) {
    auto r = co_await s->Read(b);
    if (r.ec) break;
    if (auto awaited = co_await s->Write(std::span<const uint8_t>(b).first(r.n)); awaited.ec) break;
  }
  s->Close();
}

// Our Server on a loopback socket, echoing every stream.
struct EchoServer {
  EchoServer(asio::io_context& io, const Config& cfg) : srv(cfg) {
    auto u = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!u) throw std::runtime_error(u.error().Message());
    pc = *u;
    auto serve = srv.Serve(pc, [this](net::ConnPtr s) {
      streams++;
      asio::co_spawn(s->GetExecutor(), EchoStream(s), asio::detached);
    });
    asio::co_spawn(io, std::move(serve), asio::detached);
    const net::Address at = pc->LocalAddr();
    dial = [at](Context::Ptr ctx) { return LoopbackDial(ctx, at); };
  }
  ~EchoServer() { pc->Close(); }
  Server srv;
  std::shared_ptr<net::UdpConn> pc;
  std::atomic<int> streams{0};
  DialFunc dial;
};

// Our client against our server: streams rotate over "conn" sessions, and
// every setting pair that changes the wire carries bytes both ways.
TEST(KcptunClientServer, RotatesSessionsAndEchoes) {
  struct Case {
    std::string crypt;
    bool nocomp;
    int smuxver, conn;
  };
  for (const auto& tc : std::vector<Case>{{"aes", false, 1, 3}, {"null", true, 2, 1}, {"xor", false, 2, 2}}) {
    SCOPED_TRACE(tc.crypt);
    asio::io_context io;
    Config cfg;
    cfg.Key = "k1";
    cfg.Crypt = tc.crypt;
    cfg.NoComp = tc.nocomp;
    cfg.SmuxVer = tc.smuxver;
    cfg.Conn = tc.conn;
    cfg.Mode = "fast3";
    EchoServer srv(io, cfg);
    auto client = NewClient(cfg);
    DialFunc dial = srv.dial;
    std::vector<std::string> locals;
    RunCo(io, [](std::shared_ptr<Client> c, DialFunc* dial, std::vector<std::string>* locals, int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; i++) {
        auto s = co_await c->OpenStream(Context::Background(), *dial);
        EXPECT_TRUE(s);
        if (!s) co_return;
        std::vector<uint8_t> out(30000 + size_t(i));
        for (size_t j = 0; j < out.size(); j++) out[j] = uint8_t(j * 3 + size_t(i));
        EXPECT_FALSE((co_await (*s)->Write(out)).ec);
        std::vector<uint8_t> in(out.size());
        EXPECT_FALSE(co_await net::ReadFull(**s, in));
        EXPECT_TRUE(in == out);
        locals->push_back((*s)->LocalAddr().String());
        (*s)->Close();
      }
    }(client, &dial, &locals, tc.conn + 1));
    EXPECT_EQ(srv.streams.load(), tc.conn + 1);
    // One session per slot, then the first slot again.
    ASSERT_EQ(locals.size(), size_t(tc.conn + 1));
    EXPECT_EQ(std::set<std::string>(locals.begin(), locals.end() - 1).size(), size_t(tc.conn));
    EXPECT_EQ(locals.back(), locals.front());
    client->Close();
    auto after = RunCo(io, client->OpenStream(Context::Background(), dial));
    EXPECT_FALSE(after);
    io.run_for(std::chrono::milliseconds(50));
  }
}

// autoexpire on an injected clock: an expired slot gets a new session, the
// old one keeps its streams until the scavenger's time for it comes.
TEST(KcptunClientServer, AutoExpireAndScavenger) {
  asio::io_context io;
  Config cfg;
  cfg.Key = "k2";
  cfg.Mode = "fast3";
  cfg.AutoExpire = 60;
  cfg.ScavengeTTL = 30;
  cfg.FillDefaults();
  EchoServer srv(io, cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(t0);
  auto client = std::make_shared<Client>(cfg, [now] { return *now; });
  DialFunc dial = srv.dial;
  auto first = RunCo(io, client->OpenStream(Context::Background(), dial));
  ASSERT_TRUE(first);
  auto again = RunCo(io, client->OpenStream(Context::Background(), dial));
  ASSERT_TRUE(again);
  EXPECT_EQ((*first)->LocalAddr(), (*again)->LocalAddr());  // the same session
  EXPECT_EQ(client->Retired(), 1u);
  *now = t0 + std::chrono::seconds(61);
  auto third = RunCo(io, client->OpenStream(Context::Background(), dial));
  ASSERT_TRUE(third);
  EXPECT_NE((*first)->LocalAddr(), (*third)->LocalAddr());
  EXPECT_EQ(client->Retired(), 2u);
  // The first session still carries its stream.
  auto echoOn = [](net::ConnPtr c) -> asio::awaitable<bool> {
    std::vector<uint8_t> out(1000, 9), in(1000);
    if (auto awaited = co_await c->Write(out); awaited.ec) co_return false;
    co_return !(co_await net::ReadFull(*c, in)) && in == out;
  };
  EXPECT_TRUE(RunCo(io, echoOn(*first)));
  *now = t0 + std::chrono::seconds(91);
  client->ScavengeOnce();  // the first is past 60 + 30 s
  EXPECT_EQ(client->Retired(), 1u);
  EXPECT_TRUE(RunCo(io, echoOn(*third)));
  // Closing the client leaves a stream in use working.
  client->Close();
  EXPECT_TRUE(RunCo(io, echoOn(*third)));
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace veltrane::transport::kcptun
