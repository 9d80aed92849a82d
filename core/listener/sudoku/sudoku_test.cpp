// The sudoku server: the settings New builds, and over sockets with the
// protocol's client side: a TCP session and a multiplexed session through
// the tunnel, and a probe relayed to the fallback with its bytes first.
#include "core/listener/sudoku/sudoku.h"

#include "core/common/net/adapters.h"
#include "core/common/net/tcp.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/listener/testutil/workers.h"
#include "core/testing/async.h"
#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/early.h"
#include "core/transport/sudoku/kip.h"
#include "core/transport/sudoku/multiplex/client.h"
#include "core/transport/sudoku/obfs/httpmask/client.h"

#include <gtest/gtest.h>

namespace veltrane::listener::sudoku {
namespace {

namespace sd = veltrane::sudoku;
using testing::RunCo;

constexpr std::string_view kKey = "listener test key";

config::SudokuServer Record() {
  config::SudokuServer c;
  c.Listen = "127.0.0.1:0";
  c.Key = std::string(kKey);
  return c;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SudokuListenerNew, Settings) {
  struct Case {
    const char* name;
    std::function<void(config::SudokuServer&)> change;
    int min, max, timeout;
    bool pure;
  } cases[] = {
      {"defaults", [](auto&) {}, 10, 30, 5, true},
      {"min alone", [](auto& c) { c.PaddingMin = 50; }, 50, 50, 5, true},
      {"max alone", [](auto& c) { c.PaddingMax = 5; }, 5, 5, 5, true},
      {"both kept",
       [](auto& c) {
         c.PaddingMin = 20;
         c.PaddingMax = 20;
       },
       20, 20, 5, true},
      {"timeout 0 kept", [](auto& c) { c.HandshakeTimeoutSecond = 0; }, 10, 30, 0, true},
      {"pure off", [](auto& c) { c.EnablePureDownlink = false; }, 10, 30, 5, false},
  };
  for (const auto& c : cases) {
    auto r = Record();
    c.change(r);
    auto p = BuildProtocolConfig(r);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->PaddingMin, c.min) << c.name;
    EXPECT_EQ(p->PaddingMax, c.max) << c.name;
    EXPECT_EQ(p->HandshakeTimeoutSeconds, c.timeout) << c.name;
    EXPECT_EQ(p->EnablePureDownlink, c.pure) << c.name;
    EXPECT_EQ(p->AEADMethod, "chacha20-poly1305") << c.name;
    EXPECT_EQ(p->Key, kKey) << c.name;
  }
  auto r = Record();
  r.PathRoot = "  root ";
  r.CustomTables = {"xpxvvpvv", "vxpvxvvp"};
  auto p = BuildProtocolConfig(r);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->HTTPMaskPathRoot, "root");
  EXPECT_GT(p->Tables.size(), 1u);
  EXPECT_FALSE(p->Table);

  struct Refusal {
    const char* name;
    std::function<void(config::SudokuServer&)> change;
    std::string want;
  } refusals[] = {
      {"table type", [](auto& c) { c.TableType = "nope"; },
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      // Bounds no handshake accepts: refused before any client comes.
      {"paddings crossed",
       [](auto& c) {
         c.PaddingMin = 40;
         c.PaddingMax = 20;
       },
       "padding-max (20) must be >= padding-min (40)"},
      {"padding out of range", [](auto& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
  };
  for (const auto& c : refusals) {
    auto rec = Record();
    c.change(rec);
    auto s = NewServer(rec, std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
  auto masked = Record();
  masked.HTTPMaskMode = "stream";
  masked.DisableHTTPMask = true;
  EXPECT_TRUE(NewServer(masked, std::make_shared<testutil::DirectTunnel>()));
}

class SudokuSockets : public ::testing::Test, protected testutil::TestWorkers {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<testutil::DirectTunnel>();
    echo_ = *net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io_, Echo(echo_), asio::detached);
  }
  void TearDown() override { echo_->Close(); }

  static asio::awaitable<void> EchoConn(net::ConnPtr c) {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.n) (void)co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
      if (r.ec) break;
    }
    c->Close();
  }
  static asio::awaitable<void> Echo(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(l->Acceptor().get_executor(), EchoConn(*c), asio::detached);
    }
  }

  sd::ProtocolConfig Client(uint16_t port) {
    sd::ProtocolConfig c;
    c.Key = std::string(kKey);
    c.ServerAddress = fmt::format("127.0.0.1:{}", port);
    c.Table = (*sd::NewTablesWithCustomPatterns(sd::ClientAEADSeed(kKey), "prefer_entropy", "", {})).front();
    return c;
  }

  asio::io_context io_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_;
  std::shared_ptr<net::TcpListener> echo_;
};

asio::awaitable<std::string> EchoThroughTCPSession(sd::ProtocolConfig cfg, uint16_t port, uint16_t echo) {
  auto c = co_await testutil::DialLoopback(port);
  if (!c) co_return "dial";
  (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  auto rec = co_await sd::ClientHandshake(*c, cfg);
  if (!rec) co_return "handshake: " + rec.error().Message();
  auto addr = sd::EncodeAddress(fmt::format("127.0.0.1:{}", echo));
  if (auto e = co_await sd::WriteKIPMessage(**rec, sd::KIPTypeOpenTCP, *addr)) co_return "open";
  if (auto w = co_await (*rec)->Write(Bytes("sudoku says hi")); w.ec) co_return "write";
  std::string got(14, '\0');
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto ec = co_await net::ReadFull(**rec, b); ec) co_return "read: " + ec.message();
  (*rec)->Close();
  co_return got;
}

TEST_F(SudokuSockets, TCPSession) {
  auto l = New(Exs(), nullptr, Record(), tunnel_);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList()[0].Port();
  EXPECT_EQ(RunCo(io_, EchoThroughTCPSession(Client(port), port, echo_->Addr().Port())), "sudoku says hi");
  auto md = tunnel_->TCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Type, constant::Type::kSudoku);
  EXPECT_EQ(md[0].InName, "DEFAULT-SUDOKU");
  EXPECT_FALSE((*l)->Close());
}

asio::awaitable<std::string> EchoThroughMux(sd::ProtocolConfig cfg, uint16_t port, uint16_t echo, int streams) {
  auto c = co_await testutil::DialLoopback(port);
  if (!c) co_return "dial";
  auto rec = co_await sd::ClientHandshake(*c, cfg);
  if (!rec) co_return "handshake: " + rec.error().Message();
  auto mc = co_await sd::multiplex::StartMultiplexClient(nullptr, *rec);
  if (!mc) co_return "start: " + mc.error().Message();
  std::string out;
  // A stream whose target the engine cannot take is closed; the others go on.
  auto bad = co_await (*mc)->Dial(nullptr, "bad host name:1");
  if (bad) {
    std::vector<uint8_t> b(8);
    auto r = co_await (*bad)->Read(b);
    out += r.ec ? "closed|" : "open|";
  }
  for (int i = 0; i < streams; ++i) {
    auto s = co_await (*mc)->Dial(nullptr, fmt::format("127.0.0.1:{}", echo));
    if (!s) co_return "dial stream: " + s.error().Message();
    std::string msg = fmt::format("stream {}", i);
    if (auto w = co_await (*s)->Write(Bytes(msg)); w.ec) co_return "write";
    std::string got(msg.size(), '\0');
    std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
    if (auto ec = co_await net::ReadFull(**s, b); ec) co_return "read: " + ec.message();
    out += got + "|";
    (*s)->Close();
  }
  (*mc)->Close();
  co_return out;
}

TEST_F(SudokuSockets, MultiplexedSession) {
  auto l = New(Exs(), nullptr, Record(), tunnel_);
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->AddrList()[0].Port();
  EXPECT_EQ(RunCo(io_, EchoThroughMux(Client(port), port, echo_->Addr().Port(), 3)),
            "closed|stream 0|stream 1|stream 2|");
  EXPECT_FALSE((*l)->Close());
}

asio::awaitable<std::string> EchoDatagram(sd::ProtocolConfig cfg, uint16_t port, net::Address echo, std::string msg) {
  auto c = co_await testutil::DialLoopback(port);
  if (!c) co_return "dial";
  auto rec = co_await sd::ClientHandshake(*c, cfg);
  if (!rec) co_return "handshake: " + rec.error().Message();
  if (auto e = co_await sd::WriteKIPMessage(**rec, sd::KIPTypeStartUoT, {})) co_return "start";
  auto pc = std::make_shared<sd::UoTPacketConn>(*rec);
  if (auto ec = co_await pc->WriteTo(Bytes(msg), echo)) co_return "write";
  pc->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  std::vector<uint8_t> b(2048);
  auto r = co_await pc->ReadFrom(b);
  pc->Close();
  if (r.ec) co_return "read: " + r.ec.message();
  co_return std::string(b.begin(), b.begin() + static_cast<long>(r.n)) + "|" + r.from.String();
}

// Two datagram sessions from one client address reach a UDP echo and come
// back.
TEST_F(SudokuSockets, DatagramSessions) {
  auto l = New(Exs(), nullptr, Record(), tunnel_);
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->AddrList()[0].Port();
  auto echo = net::UdpConn::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(echo);
  const net::Address to = (*echo)->LocalAddr();
  asio::co_spawn(io_, testutil::UdpEcho(*echo), asio::detached);
  for (const char* msg : {"first session", "second session"}) {
    EXPECT_EQ(RunCo(io_, EchoDatagram(Client(port), port, to, msg)), std::string(msg) + "|" + to.String());
  }
  auto md = tunnel_->UDP(2);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[0].Type, constant::Type::kSudoku);
  (*echo)->Close();
  EXPECT_FALSE((*l)->Close());
}

asio::awaitable<std::string> Probe(uint16_t port, std::string bytes) {
  auto c = co_await testutil::DialLoopback(port);
  if (!c) co_return "dial";
  (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  if (auto w = co_await (*c)->Write(Bytes(bytes)); w.ec) co_return "write";
  std::string got(bytes.size(), '\0');
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto ec = co_await net::ReadFull(**c, b); ec) co_return "read: " + ec.message();
  co_return got;
}

TEST_F(SudokuSockets, ProbeGoesToTheFallbackWithItsBytes) {
  auto r = Record();
  r.Fallback = fmt::format("  127.0.0.1:{} ", echo_->Addr().Port());
  auto l = New(Exs(), nullptr, r, tunnel_);
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->AddrList()[0].Port();
  // The handshake reads these and finds no table; the echo behind the
  // fallback sends them back.
  std::string probe = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(300, 'z');
  EXPECT_EQ(RunCo(io_, Probe(port, probe)), probe);
  // The relay is recorded for the prober, not as the engine's own.
  auto md = tunnel_->TCP(1);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].SrcIP.String(), "127.0.0.1");
  EXPECT_NE(md[0].SrcPort, 0);
  EXPECT_FALSE((*l)->Close());
}

asio::awaitable<Result<net::ConnPtr>> HandshakeIn(net::ConnPtr tunnel, sd::ProtocolConfig cfg) {
  net::ConnPtr d = net::NewDeadlineConn(tunnel);
  auto rec = co_await sd::ClientHandshake(d, cfg);
  if (!rec) co_return rec.error();
  co_return net::ConnPtr(*rec);
}

sd::httpmask::TunnelDialOptions TunnelOptions(std::string mode, sd::ProtocolConfig cfg) {
  sd::httpmask::TunnelDialOptions o;
  o.Mode = std::move(mode);
  o.PathRoot = "edge";
  o.DialContext = [](Context::Ptr, std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto c = co_await testutil::DialLoopback(port);
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  cfg.DisableHTTPMask = true;
  o.Upgrade = [cfg](net::ConnPtr tunnel) { return HandshakeIn(std::move(tunnel), cfg); };
  return o;
}

asio::awaitable<std::string> EchoThroughHTTPTunnel(sd::ProtocolConfig cfg, std::string mode, uint16_t port,
                                                   uint16_t echo) {
  auto o = TunnelOptions(mode, cfg);
  auto ctx = Context::Background();
  auto rec = co_await sd::httpmask::DialTunnel(ctx, cfg.ServerAddress, o);
  if (!rec) co_return "dial: " + rec.error().Message();
  auto addr = sd::EncodeAddress(fmt::format("127.0.0.1:{}", echo));
  if (auto e = co_await sd::WriteKIPMessage(**rec, sd::KIPTypeOpenTCP, *addr)) co_return "open";
  std::string msg = "through the " + mode + " tunnel";
  if (auto w = co_await (*rec)->Write(Bytes(msg)); w.ec) co_return "write";
  std::string got(msg.size(), '\0');
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto ec = co_await net::ReadFull(**rec, b); ec) co_return "read: " + ec.message();
  (*rec)->Close();
  co_return got;
}

// Keeps what is written through it.
class RecordingConn final : public net::WrapperConn {
 public:
  RecordingConn(net::ConnPtr c, std::shared_ptr<std::string> out) : WrapperConnT(std::move(c)), out_(std::move(out)) {}
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    out_->append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return co_await conn_->Write(b);
  }

 private:
  std::shared_ptr<std::string> out_;
};

// Sends bytes and reads the answer until it holds marker (or the
// connection ends or 10 s pass).
asio::awaitable<std::string> AskUntil(uint16_t port, std::string bytes, std::string marker) {
  auto c = co_await testutil::DialLoopback(port);
  if (!c) co_return "dial";
  (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  if (auto w = co_await (*c)->Write(Bytes(bytes)); w.ec) co_return "write";
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.find(marker) == std::string::npos) {
    auto r = co_await (*c)->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) break;
  }
  (*c)->Close();
  co_return got;
}

// capture, when given, gets the bytes of the tunnel's first connection:
// the authorize request with the early payload.
asio::awaitable<std::string> EchoThroughEarly(sd::ProtocolConfig cfg, uint16_t port, uint16_t echo,
                                              std::shared_ptr<std::string> capture = nullptr) {
  auto pick = sd::PickClientTable(cfg, sd::SystemRandom());
  if (!pick) co_return "pick";
  const auto ec = sd::EarlyCodecOf(cfg, sd::ClientAEADSeed(cfg.Key));
  const auto userHash = sd::KIPUserHashFromKey(cfg.Key);
  auto env = sd::EarlyEnv::System();
  auto early = co_await sd::NewHTTPMaskClientEarlyHandshake(ec, pick->table, pick->hint, pick->sendHint, userHash, 0x17,
                                                            env);
  if (!early) co_return "early: " + early.error().Message();
  auto o = TunnelOptions("stream", cfg);
  o.Upgrade = [](net::ConnPtr) -> asio::awaitable<Result<net::ConnPtr>> { co_return Error::New("upgrade called"); };
  auto h = std::make_shared<sd::httpmask::ClientEarlyHandshake>();
  h->RequestPayload = early->RequestPayload;
  h->HandleResponse = early->HandleResponse;
  h->Ready = early->Ready;
  h->WrapConn = early->WrapConn;
  o.EarlyHandshake = h;
  if (capture) {
    auto inner = o.DialContext;
    auto first = std::make_shared<bool>(true);
    o.DialContext = [inner, capture, first](Context::Ptr c, std::string a) -> asio::awaitable<Result<net::ConnPtr>> {
      auto r = co_await inner(std::move(c), std::move(a));
      if (!r || !*first) co_return r;
      *first = false;
      co_return net::ConnPtr(std::make_shared<RecordingConn>(*r, capture));
    };
  }
  auto ctx = Context::Background();
  auto rec = co_await sd::httpmask::DialTunnel(ctx, cfg.ServerAddress, o);
  if (!rec) co_return "dial: " + rec.error().Message();
  auto addr = sd::EncodeAddress(fmt::format("127.0.0.1:{}", echo));
  if (auto e = co_await sd::WriteKIPMessage(**rec, sd::KIPTypeOpenTCP, *addr)) co_return "open";
  std::string msg = "through the early tunnel";
  if (auto w = co_await (*rec)->Write(Bytes(msg)); w.ec) co_return "write";
  std::string got(msg.size(), '\0');
  std::span<uint8_t> b(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto ec2 = co_await net::ReadFull(**rec, b); ec2) co_return "read: " + ec2.message();
  (*rec)->Close();
  co_return got;
}

// The listener in each HTTP tunnel mode serves our tunnel client; a
// request its mode refuses goes to the fallback with its bytes, or gets
// the plain 404 without one.
TEST_F(SudokuSockets, HTTPTunnelModes) {
  struct Case {
    std::string serverMode, clientMode, want;
  } cases[] = {
      {"stream", "stream", ""}, {"poll", "poll", ""}, {"auto", "auto", ""}, {"auto", "poll", ""},
      {"poll", "auto", ""},     {"stream", "poll", "dial: poll authorize bad status: 404 Not Found (not found)"},
  };
  // With the early handshake in the authorize request no handshake runs
  // inside the tunnel: the upgrade is never called. First, so that its
  // session's close request is long answered when the workers stop (a
  // session left at the end outlives its worker's executor).
  {
    auto r = Record();
    r.HTTPMaskMode = "stream";
    r.PathRoot = "edge";
    auto l = New(Exs(), nullptr, r, tunnel_);
    ASSERT_TRUE(l);
    const uint16_t port = (*l)->AddrList()[0].Port();
    auto captured = std::make_shared<std::string>();
    EXPECT_EQ(RunCo(io_, EchoThroughEarly(Client(port), port, echo_->Addr().Port(), captured)),
              "through the early tunnel");
    // The same authorize request again: the early hello is a replay.
    size_t head = captured->find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    std::string request = captured->substr(0, head + 4);
    ASSERT_TRUE(request.starts_with("GET /edge/session?ed=")) << request;
    std::string answer = RunCo(io_, AskUntil(port, request, "not found"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nnot found")) << answer;
    EXPECT_FALSE((*l)->Close());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverMode + " / " + c.clientMode);
    auto r = Record();
    r.HTTPMaskMode = c.serverMode;
    r.PathRoot = "edge";
    auto l = New(Exs(), nullptr, r, tunnel_);
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = (*l)->AddrList()[0].Port();
    std::string want = c.want;
    if (want.empty()) want = "through the " + c.clientMode + " tunnel";
    const size_t before = tunnel_->TCP().size();
    EXPECT_EQ(RunCo(io_, EchoThroughHTTPTunnel(Client(port), c.clientMode, port, echo_->Addr().Port())), want);
    if (c.want.empty()) {
      // The session's record names the client, not the engine's pipe.
      auto md = tunnel_->TCP(before + 1);
      ASSERT_EQ(md.size(), before + 1);
      EXPECT_EQ(md.back().SrcIP.String(), "127.0.0.1");
      EXPECT_NE(md.back().SrcPort, 0);
    }
    EXPECT_FALSE((*l)->Close());
  }
  // With a fallback, the refused poll request reaches it whole.
  auto r = Record();
  r.HTTPMaskMode = "stream";
  r.Fallback = fmt::format("127.0.0.1:{}", echo_->Addr().Port());
  auto l = New(Exs(), nullptr, r, tunnel_);
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->AddrList()[0].Port();
  std::string poll = "GET /session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
  EXPECT_EQ(RunCo(io_, Probe(port, poll)), poll);
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace veltrane::listener::sudoku
