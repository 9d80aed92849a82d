// kcptun-server and kcptun-client (Debian's kcptun) against our client and
// server, every cipher that build offers, both smux versions, compression
// on and off, every mode, through a relay that drops datagrams by a
// seeded generator; payloads are checked byte for byte.
#include "core/adapter/outbound/test_util.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/process.h"
#include "core/transport/kcp/fec.h"
#include "core/transport/kcptun/kcptun.h"
#include "core/transport/shadowsocks/method/method.h"
#include "core/transport/uot/uot.h"
#include "core/common/net/relay.h"
#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
namespace vt = veltrane::testing;

struct Case {
  std::string crypt, mode;
  int smuxver;
  bool nocomp;
  double loss;
};

// Every cipher of the peer's build once, the other settings rotating.
std::vector<Case> Cases() {
  const std::vector<std::string> crypts = {"aes",   "aes-128", "aes-192", "salsa20", "blowfish", "twofish",
                                           "cast5", "3des",    "tea",     "xtea",    "xor",      "none"};
  const std::vector<std::string> modes = {"fast", "normal", "fast2", "fast3", "manual"};
  std::vector<Case> out;
  for (size_t i = 0; i < crypts.size(); i++)
    out.push_back({crypts[i], modes[i % modes.size()], int(1 + i % 2), i % 3 == 1, 0});
  out.push_back({"aes", "fast", 1, false, 0.05});
  out.push_back({"salsa20", "fast3", 2, true, 0.20});
  return out;
}

std::vector<std::string> PeerFlags(const Case& tc, const std::string& key) {
  std::vector<std::string> f = {"--key", key, "--crypt", tc.crypt, "--mode", tc.mode, "--smuxver", std::to_string(tc.smuxver),
                                "--ds", "10", "--ps", "3", "--mtu", "1350", "--quiet"};
  // Our defaults for the manual mode: no-delay 0, interval 50, resend 0, nc 0.
  if (tc.mode == "manual") f.insert(f.end(), {"--nodelay", "0", "--interval", "50", "--resend", "0", "--nc", "0"});
  if (tc.nocomp) f.push_back("--nocomp");
  return f;
}

asio::awaitable<void> Exchange(adapter::outbound::ProxyAdapterPtr a, net::Address to, int streams, size_t size) {
  for (int i = 0; i < streams; i++) {
    auto c = co_await a->DialContext(Context::Background(), adapter::outbound::testutil::Dest(to.String()));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    std::vector<uint8_t> out(size);
    for (size_t j = 0; j < out.size(); j++) out[j] = uint8_t((j * 131 + size_t(i)) ^ (j >> 9));
    auto w = co_await (*c)->Write(out);
    EXPECT_FALSE(w.ec);
    std::vector<uint8_t> in(out.size());
    auto ec = co_await net::ReadFull(**c, in);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(in == out);
    (*c)->Close();
  }
}

TEST(KcptunPeer, OurClientThroughKcptunServerToSsServer) {
  for (const char* p : {"kcptun-server", "ss-server"})
    if (!vt::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  const uint16_t ssPort = vt::FreePort();
  vt::Process ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "pw-kcp", "-m", "aes-128-gcm"});
  ASSERT_TRUE(vt::WaitForPort(ssPort, 10s)) << ss.Errors();
  asio::io_context io;
  auto echo = vt::StartTcpEcho(io);
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(fmt::format("crypt {} mode {} smux {} nocomp {} loss {}", tc.crypt, tc.mode, tc.smuxver, tc.nocomp, tc.loss));
    const uint16_t kcpPort = vt::FreePort();
    std::vector<std::string> argv = {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", kcpPort), "-t",
                                     fmt::format("127.0.0.1:{}", ssPort)};
    for (auto& f : PeerFlags(tc, "key-" + tc.crypt)) argv.push_back(f);
    vt::Process server(argv);
    vt::Impairment imp{.loss = tc.loss};
    vt::UdpImpairRelay relay(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), kcpPort), imp, imp, 5);
    yaml::Mapping opts{{"key", "key-" + tc.crypt}, {"crypt", tc.crypt}, {"mode", tc.mode},
                       {"smuxver", tc.smuxver}, {"nocomp", tc.nocomp}};
    yaml::Mapping m{{"name", "k"},        {"server", "127.0.0.1"}, {"port", int(relay.Addr().port())},
                    {"cipher", "aes-128-gcm"}, {"password", "pw-kcp"}, {"plugin", "kcptun"},
                    {"plugin-opts", opts}};
    auto a = adapter::outbound::testutil::BuildOutbound("ss", m, {});
    ASSERT_TRUE(a) << a.error().Message();
    RunCo(io, Exchange(*a, echo->Addr(), 2, tc.loss > 0 ? 100000 : 160000), 120s);
    (*a)->Close();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << server.Errors();
  }
  echo->Close();
}

// The Shadowsocks service of our library with UDP-over-TCP on its server
// side: streams to the magic name carry datagrams to real UDP peers.
class UotHandler final : public transport::shadowsocks::method::Handler {
 public:
  asio::awaitable<void> NewConnection(net::ConnPtr conn, net::Address dest) override {
    auto ex = co_await asio::this_coro::executor;
    if (int v = transport::uot::MagicVersion(dest.Host())) {
      auto pc = transport::uot::NewServerConn(conn, v);
      auto u = net::UdpConn::Listen(ex, {*netip::IPAddr::Parse("127.0.0.1"), 0});
      if (!u) co_return;
      net::PacketConnPtr up = *u;
      asio::co_spawn(ex, Pump(up, pc), asio::detached);
      co_await Pump(pc, up);
      up->Close();
      pc->Close();
      co_return;
    }
    auto c = co_await net::DialTCP(ex, dest.AddrPort());
    if (!c) co_return;
    co_await net::Relay(conn, *c);
  }
  asio::awaitable<Result<net::PacketConnPtr>> NewPacketSession(const net::Address&) override {
    co_return Error::New("no plain UDP here");
  }

 private:
  // Datagrams read from `from` go out of `to` to where they said (or,
  // replies, back under their sender's address).
  static asio::awaitable<void> Pump(net::PacketConnPtr from, net::PacketConnPtr to) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await from->ReadFrom(b);
      if (r.ec) break;
      if (auto awaited = co_await to->WriteTo(std::span<const uint8_t>(b).first(r.n), r.from)) break;
    }
  }
};

asio::awaitable<void> ServeSs(std::shared_ptr<net::TcpListener> l, std::shared_ptr<transport::shadowsocks::method::Service> svc) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::shared_ptr<transport::shadowsocks::method::Service> s, net::ConnPtr c) -> asio::awaitable<void> {
                     co_await s->NewConnection(c);
                   }(svc, *c),
                   asio::detached);
  }
}

// UDP through the plugin travels as UDP-over-TCP in a kcptun stream, to a
// Shadowsocks server of ours behind kcptun-server.
TEST(KcptunPeer, UdpOverTheStreamThroughKcptunServer) {
  if (!vt::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server missing";
  asio::io_context io;
  auto svc = transport::shadowsocks::method::Service::New("aes-128-gcm", "pw-uot", std::make_shared<UotHandler>());
  ASSERT_TRUE(svc) << svc.error().Message();
  auto l = net::TcpListener::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(l);
  asio::co_spawn(io, ServeSs(*l, *svc), asio::detached);
  auto tcpEcho = vt::StartTcpEcho(io);
  auto udpEcho = vt::StartUdpEcho(io);
  const uint16_t kcpPort = vt::FreePort();
  Case tc{"aes", "fast3", 2, false, 0};
  std::vector<std::string> argv = {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", kcpPort), "-t",
                                   fmt::format("127.0.0.1:{}", (*l)->Addr().Port())};
  for (auto& f : PeerFlags(tc, "uot")) argv.push_back(f);
  vt::Process server(argv);
  yaml::Mapping opts{{"key", "uot"}, {"crypt", "aes"}, {"mode", "fast3"}, {"smuxver", 2}};
  yaml::Mapping m{{"name", "k"}, {"server", "127.0.0.1"}, {"port", int(kcpPort)}, {"cipher", "aes-128-gcm"},
                  {"password", "pw-uot"}, {"plugin", "kcptun"}, {"plugin-opts", opts}, {"udp", true}};
  auto a = adapter::outbound::testutil::BuildOutbound("ss", m, {});
  ASSERT_TRUE(a) << a.error().Message();
  RunCo(io, adapter::outbound::testutil::ExpectEchoes(**a, tcpEcho->Addr(), udpEcho->LocalAddr(), 3000), 60s);
  (*a)->Close();
  tcpEcho->Close();
  udpEcho->Close();
  (*l)->Close();
}

asio::awaitable<Result<transport::kcptun::DialResult>> LoopbackDial(Context::Ptr, uint16_t port) {
  // Named first: g++ 12 frees a braced temporary of a co_await statement twice.
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort any{*netip::IPAddr::Parse("127.0.0.1"), 0};
  auto pc = net::UdpConn::Listen(ex, any);
  if (!pc) co_return pc.error();
  co_return transport::kcptun::DialResult{*pc, net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), port})};
}

asio::awaitable<void> StreamEchoes(std::shared_ptr<transport::kcptun::Client> c, transport::kcptun::DialFunc dial,
                                   size_t size) {
  auto s = co_await c->OpenStream(Context::Background(), dial);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) co_return;
  std::vector<uint8_t> out(size), in(size);
  for (size_t j = 0; j < size; j++) out[j] = uint8_t(j * 5 + (j >> 8));
  EXPECT_FALSE((co_await (*s)->Write(out)).ec);
  EXPECT_FALSE(co_await net::ReadFull(**s, in));
  EXPECT_TRUE(in == out);
  (*s)->Close();
}

// Without parity shards there is no FEC header at all: "parityshard" 0
// only comes from the peer's command line, so the client is given its
// settings after the defaults.
TEST(KcptunPeer, NoParityShards) {
  if (!vt::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server missing";
  asio::io_context io;
  auto echo = vt::StartTcpEcho(io);
  const uint16_t kcpPort = vt::FreePort();
  vt::Process server({"kcptun-server", "-l", fmt::format("127.0.0.1:{}", kcpPort), "-t",
                      fmt::format("127.0.0.1:{}", echo->Addr().Port()), "--key", "np", "--crypt", "cast5", "--mode",
                      "fast2", "--ds", "10", "--ps", "0", "--quiet"});
  transport::kcptun::Config cfg;
  cfg.Key = "np";
  cfg.Crypt = "cast5";
  cfg.Mode = "fast2";
  cfg.FillDefaults();
  cfg.ParityShard = 0;
  auto client = std::make_shared<transport::kcptun::Client>(cfg);
  transport::kcptun::DialFunc dial = [kcpPort](Context::Ptr ctx) { return LoopbackDial(ctx, kcpPort); };
  RunCo(io, StreamEchoes(client, dial, 200000), 60s);
  client->Close();
  echo->Close();
}

asio::awaitable<void> EchoStream(net::ConnPtr s) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto r = co_await s->Read(b);
    if (r.ec) break;
    if (auto awaited = co_await s->Write(std::span<const uint8_t>(b).first(r.n)); awaited.ec) break;
  }
  s->Close();
}

// A blocking TCP exchange with kcptun-client's local port, off the io
// thread (the test's io runs our server meanwhile).
bool TcpRoundTrip(uint16_t port, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> out(size), in;
  for (size_t j = 0; j < size; j++) out[j] = uint8_t(j * 7 + (j >> 11));
  std::thread writer([&] {
    size_t at = 0;
    while (at < out.size()) {
      ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
  });
  std::vector<uint8_t> buf(65536);
  while (in.size() < size) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.insert(in.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  ::close(fd);
  return in == out;
}

TEST(KcptunPeer, KcptunClientToOurServer) {
  if (!vt::HaveProgram("kcptun-client")) GTEST_SKIP() << "kcptun-client missing";
  asio::io_context io;
  std::thread runner;
  auto guard = asio::make_work_guard(io);
  runner = std::thread([&] { io.run(); });
  std::vector<Case> cases = {{"aes", "fast", 1, false, 0},  {"tea", "fast2", 2, true, 0},
                             {"salsa20", "fast3", 2, false, 0.05}, {"none", "normal", 1, true, 0.2},
                             {"twofish", "manual", 1, false, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("crypt {} mode {} smux {} nocomp {} loss {}", tc.crypt, tc.mode, tc.smuxver, tc.nocomp, tc.loss));
    transport::kcptun::Config cfg;
    cfg.Key = "rev-" + tc.crypt;
    cfg.Crypt = tc.crypt;
    cfg.Mode = tc.mode;
    cfg.SmuxVer = tc.smuxver;
    cfg.NoComp = tc.nocomp;
    auto spc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    ASSERT_TRUE(spc);
    auto srv = std::make_shared<transport::kcptun::Server>(cfg);
    std::atomic<int> streams{0};
    auto serve = srv->Serve(*spc, [&streams](net::ConnPtr s) {
      streams++;
      asio::co_spawn(s->GetExecutor(), EchoStream(s), asio::detached);
    });
    asio::co_spawn(io, std::move(serve), asio::detached);
    vt::Impairment imp{.loss = tc.loss};
    vt::UdpImpairRelay relay(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*spc)->LocalAddr().Port()),
                             imp, imp, 9);
    const uint16_t local = vt::FreePort();
    std::vector<std::string> argv = {"kcptun-client", "-l", fmt::format("127.0.0.1:{}", local), "-r",
                                     fmt::format("127.0.0.1:{}", relay.Addr().port())};
    for (auto& f : PeerFlags(tc, cfg.Key)) argv.push_back(f);
    vt::Process client(argv);
    ASSERT_TRUE(vt::WaitForPort(local, 10s)) << client.Errors();
    EXPECT_TRUE(TcpRoundTrip(local, tc.loss > 0 ? 100000 : 160000)) << client.Errors();
    EXPECT_GE(streams.load(), 1);
    client.Kill(15);
    client.Wait();
    asio::post(io, [pc = *spc] { pc->Close(); });
  }
  guard.reset();
  io.stop();
  runner.join();
}

// A relay that keeps what the client sends, for comparing kcptun's
// datagrams with ours.
class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::vector<uint8_t>> Up() {
    std::lock_guard lk(mu_);
    return up_;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{}, srv{};
    srv.sin_family = AF_INET;
    srv.sin_port = htons(server_);
    srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool have = false;
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      if (from.sin_port == srv.sin_port) {
        if (have) ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
      } else {
        client = from;
        have = true;
        {
          std::lock_guard lk(mu_);
          up_.emplace_back(buf.begin(), buf.begin() + n);
        }
        ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
      }
    }
  }
  uint16_t server_, port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> up_;
};

// With the cipher header alone ("none") and no compression, the parity
// kcptun sends for each whole group is what our encoder makes of the same
// data packets.
TEST(KcptunPeer, ParityEqualsTheirs) {
  for (const char* p : {"kcptun-server", "kcptun-client"})
    if (!vt::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  asio::io_context io;
  auto echo = vt::StartTcpEcho(io);
  std::thread runner([&] { io.run(); });
  const uint16_t kcpPort = vt::FreePort(), local = vt::FreePort();
  Case tc{"none", "fast", 1, true, 0};
  std::vector<std::string> sargv = {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", kcpPort), "-t",
                                    fmt::format("127.0.0.1:{}", echo->Addr().Port())};
  for (auto& f : PeerFlags(tc, "parity")) sargv.push_back(f);
  vt::Process server(sargv);
  RecordingRelay relay(kcpPort);
  std::vector<std::string> cargv = {"kcptun-client", "-l", fmt::format("127.0.0.1:{}", local), "-r",
                                    fmt::format("127.0.0.1:{}", relay.Port())};
  for (auto& f : PeerFlags(tc, "parity")) cargv.push_back(f);
  vt::Process client(cargv);
  ASSERT_TRUE(vt::WaitForPort(local, 10s)) << client.Errors();
  EXPECT_TRUE(TcpRoundTrip(local, 60000));
  client.Kill(15);
  client.Wait();
  asio::post(io, [&] { echo->Close(); });
  io.stop();
  runner.join();

  // Sequence number -> datagram, for whole groups of 13.
  std::map<uint32_t, std::vector<uint8_t>> bySeq;
  for (auto& d : relay.Up()) {
    if (d.size() < 26) continue;
    uint32_t seq = uint32_t(d[20]) | uint32_t(d[21]) << 8 | uint32_t(d[22]) << 16 | uint32_t(d[23]) << 24;
    bySeq.emplace(seq, d);
  }
  int compared = 0;
  for (uint32_t g = 0; bySeq.count(g * 13) || g < 2; g++) {
    bool whole = true;
    for (uint32_t i = 0; i < 13; i++) whole = whole && bySeq.count(g * 13 + i);
    if (!whole) continue;
    transport::kcp::FecEncoder enc(10, 3, 20);
    // The encoder numbers from 0: bring it to this group first.
    std::vector<std::vector<uint8_t>> parity;
    for (uint32_t k = 0; k < g * 10; k++) {
      std::vector<uint8_t> filler(30);
      enc.Encode(filler, parity);
    }
    parity.clear();
    for (uint32_t i = 0; i < 10; i++) {
      auto p = bySeq[g * 13 + i];
      enc.Encode(p, parity);
    }
    ASSERT_EQ(parity.size(), 3u);
    for (uint32_t j = 0; j < 3; j++) {
      const auto& theirs = bySeq[g * 13 + 10 + j];
      ASSERT_EQ(theirs.size(), parity[j].size());
      EXPECT_TRUE(std::equal(theirs.begin() + 20, theirs.end(), parity[j].begin() + 20)) << "group " << g << " parity " << j;
      compared++;
    }
  }
  EXPECT_GE(compared, 3);
}

}  // namespace
}  // namespace veltrane
