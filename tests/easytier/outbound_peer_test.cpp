// The EasyTier outbound over a fake host of the test's own whose overlay
// dials leave through the outbound's socket hook (SocketFactory) to a
// python3 fake peer (tests/easytier/fake_peer.py) that maps overlay
// addresses to loopback origins. With `dialer-proxy` naming a socks5
// outbound to dante, dante carries the node's underlay connection.
#include "core/adapter/outbound/easytier/easytier.h"
#include "core/adapter/outbound/test_util.h"
#include "core/adapter/proxy/proxy.h"
#include "core/constant/path.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/process.h"
#include "core/tunnel/state.h"
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace veltrane {
namespace {

namespace et = veltrane::easytier;
namespace vt = veltrane::testing;
using namespace std::chrono_literals;
using vt::RunCo;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads up to and including a line feed, one byte at a time (the relay
// follows at once).
asio::awaitable<Result<std::string>> ReadLine(net::ConnPtr c) {
  std::string line;
  std::vector<uint8_t> b(1);
  while (line.empty() || line.back() != '\n') {
    auto r = co_await c->Read(b);
    if (r.n == 1) line.push_back(char(b[0]));
    if (r.ec) co_return Error(r.ec);
  }
  co_return line;
}

class PeerInstance final : public et::Instance {
 public:
  PeerInstance(et::HostServices s, netip::AddrPort peer) : s_(std::move(s)), peer_(peer) {}
  std::string ID() const override { return "0f1e2d3c-4b5a-4697-8877-665544332211"; }
  asio::awaitable<Error> Start(Context::Ptr) override { co_return Error{}; }
  et::InstanceState State() const override { return et::InstanceState::kRunning; }
  std::shared_ptr<et::EventSource> Events() override { return nullptr; }
  asio::awaitable<Error> Wait(Context::Ptr ctx) override {
    co_await ctx->Wait();
    co_return Error{};
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, std::string, std::string address) override {
    et::TCPConnectOptions o;
    o.remote = peer_;
    o.bind.socket.ipVersion = et::kSocketIPv4;
    auto c = co_await s_.Sockets->ConnectTCP(ctx, o);
    if (!c) co_return c.error();
    std::string req = "CONNECT " + address + "\n";
    const auto bytes = Bytes(req);
    auto w = co_await (*c)->Write(bytes);
    if (w.ec) co_return Error(w.ec);
    auto line = co_await ReadLine(*c);
    if (!line) co_return line.error();
    if (*line != "OK\n") co_return Error::Format("fake peer refused {}", address);
    co_return *c;
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Error::New("fake: no datagrams");
  }
  asio::awaitable<Result<et::NodeInfo>> Info(Context::Ptr) override { co_return et::NodeInfo{"self", "10.144.144.1/24"}; }
  asio::awaitable<Result<std::vector<et::Route>>> Routes(Context::Ptr) override {
    co_return std::vector<et::Route>{{std::string("web"), (10u << 24) | (144u << 16) | (144u << 8) | 2u}};
  }
  asio::awaitable<Error> Close(Context::Ptr) override { co_return Error{}; }

 private:
  et::HostServices s_;
  netip::AddrPort peer_;
};

class PeerHost final : public et::Host {
 public:
  PeerHost(et::HostServices s, netip::AddrPort peer) : s_(std::move(s)), peer_(peer) {}
  asio::awaitable<Result<et::InstancePtr>> CreateInstance(Context::Ptr, std::string, std::string,
                                                          std::string) override {
    co_return et::InstancePtr(std::make_shared<PeerInstance>(s_, peer_));
  }
  asio::awaitable<Error> Close(Context::Ptr) override { co_return Error{}; }

 private:
  et::HostServices s_;
  netip::AddrPort peer_;
};

class EasyTierOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::HaveProgram("python3"));
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_.Path());
    echo_ = vt::StartTcpEcho(io_);
    peerPort_ = vt::FreePort();
    peer_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/easytier/fake_peer.py", std::to_string(peerPort_),
        dir_.Path(), "10.144.144.2:7=" + echo_->Addr().AddrPort().String()});
    ASSERT_TRUE(vt::WaitForPort(peerPort_)) << peer_->Errors();
  }
  void TearDown() override {
    tunnel::UpdateProxies({}, {});
    constant::SetHomeDir(oldHome_);
  }

  std::shared_ptr<adapter::outbound::easytier::EasyTier> Make(yaml::Mapping rec,
                                                              const adapter::outbound::BasicOption& basic) {
    auto a = adapter::outbound::testutil::BuildOutbound("easytier", std::move(rec), {}, basic);
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return nullptr;
    auto o = std::dynamic_pointer_cast<adapter::outbound::easytier::EasyTier>(*a);
    const netip::AddrPort peer{netip::IPAddr::V4(127, 0, 0, 1), peerPort_};
    o->SetHostFactoryForTest([peer](Context::Ptr, et::HostServices s) -> asio::awaitable<Result<et::HostPtr>> {
      return [](et::HostServices s, netip::AddrPort peer) -> asio::awaitable<Result<et::HostPtr>> {
        co_return et::HostPtr(std::make_shared<PeerHost>(std::move(s), peer));
      }(std::move(s), peer);
    });
    return o;
  }

  // A dial by the overlay name reaches the echo origin behind the peer.
  void EchoThrough(const std::shared_ptr<adapter::outbound::easytier::EasyTier>& o) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "web.corp";
    m->DstPort = 7;
    auto c = RunCo(io_, o->DialContext(Context::Background(), m));
    ASSERT_TRUE(c) << c.error().Message();
    auto w = RunCo(io_, (*c)->Write(Bytes("overlay")));
    EXPECT_FALSE(w.ec);
    std::vector<uint8_t> b(7);
    size_t got = 0;
    while (got < b.size()) {
      auto r = RunCo(io_, (*c)->Read(std::span(b).subspan(got)));
      got += r.n;
      if (r.ec) break;
    }
    EXPECT_EQ(std::string(b.begin(), b.begin() + got), "overlay");
    (*c)->Close();
  }

  vt::TempDir dir_;
  std::string oldHome_;
  asio::io_context io_;
  std::shared_ptr<net::TcpListener> echo_;
  uint16_t peerPort_ = 0;
  std::unique_ptr<vt::Process> peer_;
};

TEST_F(EasyTierOutbound, OverlayNamesReachTheOriginBehindThePeer) {
  auto o = Make(yaml::Mapping{{"name", "et"}, {"network-name", "mesh"}, {"peers", yaml::Sequence{"tcp://127.0.0.1:1"}},
                              {"tld-dns-zone", "corp"}},
                adapter::outbound::BasicOption{});
  ASSERT_TRUE(o);
  EchoThrough(o);
  EXPECT_EQ(ReadFile(dir_.File("requests")), "10.144.144.2:7 from 127.0.0.1\n");
  EXPECT_FALSE(o->Close());
}

TEST_F(EasyTierOutbound, DialerProxyCarriesTheUnderlay) {
  ASSERT_TRUE(vt::HaveProgram("danted")) << "danted is missing: install dante-server";
  const uint16_t port = vt::FreePort();
  dir_.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
                                "user.unprivileged: root\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  vt::Process dante({"danted", "-f", dir_.File("danted.conf")});
  ASSERT_TRUE(vt::WaitForPort(port, 10s)) << dante.Errors();

  auto s5 = adapter::outbound::testutil::BuildOutbound(
      "socks5", {{"name", "s5"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", int(port)}}, {});
  ASSERT_TRUE(s5) << s5.error().Message();
  tunnel::UpdateProxies({{"s5", adapter::proxy::NewProxy(*s5)}}, {});
  adapter::outbound::BasicOption basic;
  basic.TunnelForAPI = tunnel::DefaultTunnel();
  auto o = Make(yaml::Mapping{{"name", "et"}, {"network-name", "mesh"}, {"peers", yaml::Sequence{"tcp://127.0.0.1:1"}},
                              {"tld-dns-zone", "corp"}, {"dialer-proxy", "s5"}},
                basic);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ProxyInfo().DialerProxy, "s5");
  EchoThrough(o);
  EXPECT_NE(dante.Errors().find("127.0.0.1." + std::to_string(peerPort_)), std::string::npos) << dante.Errors();
  EXPECT_FALSE(o->Close());
}

}  // namespace
}  // namespace veltrane
