// The tunnel against independent peers on 127.0.0.1: socat as the TCP echo
// server, microsocks as the SOCKS5 proxy an outbound goes through, a python3
// UDP echo server behind the NAT table, and a port nothing listens on for
// the dial retries.
#include "core/common/net/tcp.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/transport/socks5/socks5.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/testfakes.h"
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;
using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using testfakes::ChainedConn;
using testfakes::FakeProxy;
using testfakes::LogCapture;

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void RequireProgram(const std::string& program, const std::string& package) {
  ASSERT_TRUE(vt::HaveProgram(program)) << program << " is missing: install the Debian package " << package;
}

// A peer process listening on a TCP port.
std::unique_ptr<vt::Process> StartTcpPeer(std::vector<std::string> argv, uint16_t port) {
  auto p = std::make_unique<vt::Process>(std::move(argv));
  if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("peer did not start: " + p->Errors());
  return p;
}

// The outbound "SOCKS": a SOCKS5 CONNECT through microsocks to the record's
// destination; the proxied stream carries the chain and, when asked, says
// its handshake goes out with the first write.
asio::awaitable<Result<constant::ConnPtr>> DialViaSocks(FakeProxy* self, uint16_t socksPort, MetadataPtr m,
                                                        std::optional<bool> needHandshake) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort socks{IP("127.0.0.1"), socksPort};
  auto c = co_await net::DialTCP(ex, socks);
  if (!c) co_return c.error();
  const transport::socks5::Addr target = transport::socks5::ParseAddr(m->RemoteAddress());
  auto hs = co_await transport::socks5::ClientHandshake(**c, target, 1, nullptr);
  if (!hs) co_return hs.error();
  auto conn = std::make_shared<ChainedConn>(*c, needHandshake);
  conn->AppendToChains(*self);
  {
    std::lock_guard lk(self->mu);
    self->conns.push_back(conn);
  }
  co_return constant::ConnPtr(conn);
}

asio::awaitable<void> Handle(net::ConnPtr c, MetadataPtr m, std::shared_ptr<runtime::AsyncEvent> done) {
  co_await DefaultTunnel()->HandleTCPConn(std::move(c), std::move(m));
  done->Set();
}

asio::awaitable<void> Wait(std::shared_ptr<runtime::AsyncEvent> ev) { (void)co_await ev->Wait(); }

// Reads the echo of what was sent, half-closes and reads to the end; any
// byte beyond the echo shows up as "<extra>".
asio::awaitable<std::string> ReadEcho(net::ConnPtr c, size_t n) {
  std::string got(n, '\0');
  auto ec = co_await net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (ec) co_return "<read error " + ec.message() + ">";
  c->CloseWrite();
  uint8_t b[64];
  auto r = co_await c->Read(b);
  if (r.n > 0) got += "<extra>";
  c->Close();
  co_return got;
}

asio::awaitable<bool> SeesEnd(net::ConnPtr c) {
  uint8_t b[16];
  auto r = co_await c->Read(b);
  co_return r.n == 0 && r.ec;
}

// The retry's waits, taken on a virtual clock.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> d;
};
asio::awaitable<Error> RecordWait(Waits* w, std::chrono::nanoseconds d) {
  std::lock_guard lk(w->mu);
  w->d.push_back(d);
  co_return Error{};
}

class TunnelPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(FindProcessMode::kOff);
    resolver::GlobalHosts.Store(std::make_shared<const resolver::hosts::Hosts>());
    resolver::GlobalEnhancer.Store(nullptr);
    for (auto [name, type] : {std::pair{"DIRECT", AdapterType::kDirect}, {"GLOBAL", AdapterType::kSelector},
                              {"REJECT", AdapterType::kReject}, {"SOCKS", AdapterType::kSocks5}}) {
      proxies_[name] = std::make_shared<FakeProxy>(name, type);
    }
    UpdateProxies(ProxyMap(proxies_.begin(), proxies_.end()), {});
    UpdateRules({testfakes::MatchAll("SOCKS")}, {}, {});
  }
  void TearDown() override {
    OnSuspend();
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    SetRetrySleeperForTest(nullptr);
    resolver::GlobalEnhancer.Store(nullptr);
  }
  FakeProxy& P(const std::string& name) { return static_cast<FakeProxy&>(*proxies_.at(name)); }

  MetadataPtr Record(netip::IPAddr dst, uint16_t port) {
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::kSocks5;
    m->SrcIP = IP("127.0.0.1");
    m->SrcPort = 40000;
    m->DstIP = dst;
    m->DstPort = port;
    return m;
  }

  asio::io_context& io_ = testfakes::LongLivedIo();
  std::map<std::string, constant::ProxyPtr> proxies_;
};

TEST_F(TunnelPeers, EarlyClientBytesReachTheEchoServerOnceThroughSocks) {
  RequireProgram("socat", "socat");
  RequireProgram("microsocks", "microsocks");
  const uint16_t echoPort = vt::FreePort();
  auto echo = StartTcpPeer({"socat", "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork",
                            "EXEC:cat"},
                           echoPort);
  const uint16_t socksPort = vt::FreePort();
  auto socks = StartTcpPeer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, socksPort);

  struct Case {
    std::string name;
    std::optional<bool> needHandshake;
  } cases[] = {{"the first write carries the handshake", true}, {"a completed handshake", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy* out = &P("SOCKS");
    const std::optional<bool> nh = c.needHandshake;
    out->dial = [out, socksPort, nh](Context::Ptr, MetadataPtr m) { return DialViaSocks(out, socksPort, m, nh); };
    {
      std::lock_guard lk(out->mu);
      out->conns.clear();
    }
    const std::string early = "GET / early bytes " + c.name + "\r\n";
    auto pair = vt::MakeTcpPair(io_);
    // Written before the tunnel even sees the connection.
    auto w = vt::RunCo(io_, pair.client->Write(Bytes(early)));
    ASSERT_FALSE(w.ec);
    LogCapture logs;
    auto done = std::make_shared<runtime::AsyncEvent>();
    runtime::Spawn(io_.get_executor(), Handle(pair.server, Record(IP("127.0.0.1"), echoPort), done));
    std::string got = vt::RunCo(io_, ReadEcho(pair.client, early.size()), 30s);
    vt::RunCo(io_, Wait(done));
    EXPECT_EQ(got, early);
    std::lock_guard lk(out->mu);
    ASSERT_EQ(out->conns.size(), 1u);
    if (nh.value_or(false)) {
      ASSERT_FALSE(out->conns[0]->writeSizes.empty());
      EXPECT_EQ(out->conns[0]->writeSizes[0], early.size()) << "the early bytes go out in the first write";
    }
    EXPECT_EQ(logs.Count("[TCP] 127.0.0.1:40000 --> 127.0.0.1:" + std::to_string(echoPort) +
                         " match Match using SOCKS"),
              1u);
  }
}

TEST_F(TunnelPeers, RefusedDialsAreSpacedByTheBackoffAndLoggedOnce) {
  const uint16_t closed = vt::FreePort();  // nothing listens there
  FakeProxy* out = &P("SOCKS");
  out->dial = [out](Context::Ptr, MetadataPtr m) { return out->DialTCP(std::move(m)); };
  Waits w;
  SetRetrySleeperForTest([&w](Context::Ptr, std::chrono::nanoseconds d) { return RecordWait(&w, d); });
  LogCapture logs;
  auto pair = vt::MakeTcpPair(io_);
  auto done = std::make_shared<runtime::AsyncEvent>();
  runtime::Spawn(io_.get_executor(), Handle(pair.server, Record(IP("127.0.0.1"), closed), done));
  EXPECT_TRUE(vt::RunCo(io_, SeesEnd(pair.client)));
  vt::RunCo(io_, Wait(done));
  auto lines = logs.Starting("[TCP] dial SOCKS (match Match/) 127.0.0.1:40000 --> 127.0.0.1:" +
                             std::to_string(closed) + " error: ");
  // Ten attempts, one line for the failed dial.
  ASSERT_EQ(lines.size(), 1u);
  for (std::string l : lines) {
    for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(l.find("connection refused"), std::string::npos) << l;
    EXPECT_NE(l.find(" (after 10 attempts)"), std::string::npos) << l;
  }
  std::lock_guard lk(w.mu);
  const auto& waits = w.d;
  ASSERT_EQ(waits.size(), 10u);
  EXPECT_EQ(waits[0], 10ms);
  for (size_t i = 1; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], 10ms) << i;
    EXPECT_LE(waits[i], std::min<std::chrono::nanoseconds>(10ms * (1 << i), 1s)) << i;
  }
}

// What came back to a client of the NAT table.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // (from, data)
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
};

class ClientDatagram : public constant::UDPPacket {
 public:
  ClientDatagram(net::Address from, std::string data, std::shared_ptr<Replies> r)
      : from_(std::move(from)), data_(std::move(data)), r_(std::move(r)) {}
  std::span<const uint8_t> Data() const override { return Bytes(data_); }
  void Drop() override {}
  net::Address LocalAddr() const override { return from_; }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    std::lock_guard lk(r_->mu);
    r_->got.emplace_back(addr.String(), std::string(b.begin(), b.end()));
    r_->cv.notify_all();
    co_return b.size();
  }

 private:
  net::Address from_;
  std::string data_;
  std::shared_ptr<Replies> r_;
};

const char* kUdpEcho = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, addr = s.recvfrom(65535)
    s.sendto(data, addr)
)";

TEST_F(TunnelPeers, UdpEchoThroughTheNatTable) {
  RequireProgram("python3", "python3");
  vt::Process echo({"python3", "-c", kUdpEcho});
  uint16_t port = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; !port && std::chrono::steady_clock::now() < until;) {
    const std::string out = echo.Output();
    if (out.find('\n') != std::string::npos) {
      port = static_cast<uint16_t>(std::stoi(out));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(port, 0) << "the python3 UDP echo server did not start: " << echo.Errors();

  // The client sends to a fake address whose record names echo.test; the
  // outbound resolves that name to the echo server.
  auto enhancer = std::make_shared<testfakes::FakeEnhancer>();
  enhancer->records["198.18.0.5"] = "echo.test";
  resolver::GlobalEnhancer.Store(enhancer);
  P("SOCKS").names["echo.test"] = IP("127.0.0.1");

  struct Case {
    std::string name;
    netip::IPAddr dst;
    std::string wantFrom;
    uint16_t clientPort;
  } cases[] = {
      {"a real address", IP("127.0.0.1"), "127.0.0.1:" + std::to_string(port), 21001},
      {"a fake address", IP("198.18.0.5"), "198.18.0.5:" + std::to_string(port), 21002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = std::make_shared<Replies>();
    const net::Address client = net::Address::UDP({IP("127.0.0.1"), c.clientPort});
    for (int i = 0; i < 3; ++i) {
      auto m = Record(c.dst, port);
      m->NetWork = constant::NetWork::kUDP;
      m->SrcPort = c.clientPort;
      DefaultTunnel()->HandleUDPPacket(std::make_shared<ClientDatagram>(client, "dgram " + std::to_string(i), replies),
                                       m);
    }
    ASSERT_TRUE(replies->WaitFor(3)) << "replies: " << replies->got.size();
    std::lock_guard lk(replies->mu);
    for (size_t i = 0; i < replies->got.size(); ++i) {
      EXPECT_EQ(replies->got[i].first, c.wantFrom);
      EXPECT_EQ(replies->got[i].second, "dgram " + std::to_string(i)) << "in order";
    }
  }
  EXPECT_EQ(P("SOCKS").listens.load(), 2) << "one proxied association per client address";
}

}  // namespace
}  // namespace veltrane::tunnel
