// The Tailscale outbound over a fake node of the test's own whose backend
// state comes from a python3 fake control server (tests/tailscale/
// fake_control.py, a line protocol of ours). The node reaches the server
// through the outbound's system dialer, so with `dialer-proxy` naming an
// http outbound to tinyproxy, tinyproxy carries the control connection.
// Dials wait while the node needs login and go through after.
#include "core/adapter/outbound/test_util.h"
#include "core/adapter/outbound/tailscale/tailscale.h"
#include "core/adapter/proxy/proxy.h"
#include "core/common/utils/uuid.h"
#include "core/constant/path.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"
#include "core/testing/process.h"
#include "core/tunnel/state.h"
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane {
namespace {

namespace ts = veltrane::tailscale;
namespace vt = veltrane::testing;
using namespace std::chrono_literals;
using vt::RunCo;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The node's state as its control connection reports it.
struct NodeState {
  std::mutex mu;
  ts::BackendState state = ts::BackendState::kNoState;
  std::vector<ts::Notify> notes;
  std::vector<std::string> dials;  // "local remote"
  Context::Ptr changed;
  Context::CancelFunc change;
  NodeState() { Rearm(); }
  void Rearm() {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    changed = c;
    change = cancel;
  }
  void Set(ts::BackendState s) {
    Context::CancelFunc wake;
    {
      std::lock_guard lk(mu);
      state = s;
      notes.push_back(ts::Notify{s});
      wake = change;
      Rearm();
    }
    wake();
  }
  asio::awaitable<void> WaitChange(Context::Ptr ctx) {
    Context::Ptr c;
    {
      std::lock_guard lk(mu);
      c = changed;
    }
    auto ex = co_await asio::this_coro::executor;
    auto [w, wake] = Context::WithCancel(ctx);
    auto h = c->AfterFunc(ex, wake);
    co_await w->Wait();
    h->Stop();
    wake();
  }
};

class FakeWatcher final : public ts::Watcher {
 public:
  FakeWatcher(std::shared_ptr<NodeState> s, Context::Ptr ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {}
  asio::awaitable<Result<ts::Notify>> Next() override {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (next_ < s_->notes.size()) co_return s_->notes[next_++];
      }
      if (ctx_->Done()) co_return ctx_->Err();
      co_await s_->WaitChange(ctx_);
    }
  }
  void Close() override {}

 private:
  std::shared_ptr<NodeState> s_;
  Context::Ptr ctx_;
  size_t next_ = 0;
};

class FakeLocal final : public ts::LocalClient {
 public:
  explicit FakeLocal(std::shared_ptr<NodeState> s) : s_(std::move(s)) {}
  asio::awaitable<Result<ts::WatcherPtr>> WatchIPNBus(Context::Ptr ctx, bool) override {
    co_return ts::WatcherPtr(std::make_shared<FakeWatcher>(s_, ctx));
  }
  asio::awaitable<Result<ts::Status>> GetStatus(Context::Ptr) override { co_return ts::Status{}; }
  asio::awaitable<Error> EditPrefs(Context::Ptr, ts::MaskedPrefs) override { co_return Error{}; }
  asio::awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context::Ptr, std::string, std::string) override {
    co_return Error::New("fake: no name service");
  }
  Result<netip::IPAddr> ExitNodeIPFromArg(const ts::Status&, const std::string&) override {
    return Error::New("fake: none");
  }

 private:
  std::shared_ptr<NodeState> s_;
};

class FakeStack final : public ts::Stack {
 public:
  FakeStack(std::shared_ptr<NodeState> s, netip::AddrPort origin) : s_(std::move(s)), origin_(origin) {}
  asio::awaitable<Result<net::ConnPtr>> DialTCP(Context::Ptr ctx, netip::AddrPort local,
                                                netip::AddrPort remote) override {
    {
      std::lock_guard lk(s_->mu);
      s_->dials.push_back(local.addr.String() + " " + remote.String());
    }
    std::string address = origin_.String();
    co_return co_await dialer::DialContext(ctx, "tcp", address);
  }

 private:
  std::shared_ptr<NodeState> s_;
  netip::AddrPort origin_;
};

// Reads the control connection's lines into the state.
asio::awaitable<void> ControlLoop(ts::Settings settings, std::shared_ptr<NodeState> s) {
  auto ctx = Context::Background();
  std::string address = settings.ControlURL;
  std::string network = "tcp";
  auto c = co_await settings.SystemDialer(ctx, network, address);
  if (!c) {
    settings.Logf("control dial failed: " + c.error().Message());
    s->Set(ts::BackendState::kStopped);
    co_return;
  }
  std::string hello = "HELLO " + settings.Hostname + "\n";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  auto w = co_await (*c)->Write(bytes);
  if (w.ec) co_return;
  std::string pending;
  std::vector<uint8_t> b(256);
  for (;;) {
    auto r = co_await (*c)->Read(b);
    pending.append(b.begin(), b.begin() + r.n);
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "NeedsLogin") s->Set(ts::BackendState::kNeedsLogin);
      if (line == "Running") s->Set(ts::BackendState::kRunning);
    }
    if (r.ec) break;
  }
  (*c)->Close();
}

class FakeNode final : public ts::Node {
 public:
  FakeNode(ts::Settings settings, netip::AddrPort origin, asio::any_io_executor ex)
      : settings_(std::move(settings)), s_(std::make_shared<NodeState>()), origin_(origin), ex_(std::move(ex)) {}
  Error Start() override {
    runtime::Spawn(ex_, ControlLoop(settings_, s_), "fake control");
    return {};
  }
  Result<ts::LocalClientPtr> Local() override { return ts::LocalClientPtr(std::make_shared<FakeLocal>(s_)); }
  asio::awaitable<Result<ts::StackPtr>> UserspaceStack(Context::Ptr ctx) override {
    for (;;) {
      ts::BackendState st;
      {
        std::lock_guard lk(s_->mu);
        st = s_->state;
      }
      if (st == ts::BackendState::kRunning) co_return ts::StackPtr(std::make_shared<FakeStack>(s_, origin_));
      if (st == ts::BackendState::kStopped) co_return Error::New("fake: node stopped");
      if (ctx->Done()) co_return ctx->Err();
      co_await s_->WaitChange(ctx);
    }
  }
  std::pair<netip::IPAddr, netip::IPAddr> TailscaleIPs() override { return {netip::IPAddr::V4(100, 64, 0, 9), {}}; }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    co_return Error::New("fake: no sockets");
  }
  Error Close() override { return {}; }
  std::shared_ptr<NodeState> State() const { return s_; }

 private:
  ts::Settings settings_;
  std::shared_ptr<NodeState> s_;
  netip::AddrPort origin_;
  asio::any_io_executor ex_;
};

class TailscaleControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::HaveProgram("python3"));
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_.Path());
    controlPort_ = vt::FreePort();
    control_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", std::string(VELTRANE_SOURCE_DIR) + "/tests/tailscale/fake_control.py",
        std::to_string(controlPort_), dir_.Path()});
    ASSERT_TRUE(vt::WaitForPort(controlPort_)) << control_->Errors();
    workers_.Start();
    echo_ = vt::StartTcpEcho(io_);
  }
  void TearDown() override {
    tunnel::UpdateProxies({}, {});
    workers_.Stop();
    workers_.Join();
    constant::SetHomeDir(oldHome_);
  }

  Result<std::shared_ptr<adapter::outbound::tailscale::Tailscale>> Make(yaml::Mapping rec,
                                                                       const adapter::outbound::BasicOption& basic) {
    auto a = adapter::outbound::testutil::BuildOutbound("tailscale", std::move(rec), {}, basic);
    if (!a) return a.error();
    auto o = std::dynamic_pointer_cast<adapter::outbound::tailscale::Tailscale>(*a);
    auto origin = echo_->Addr().AddrPort();
    auto ex = workers_.At(0);
    FakeNode** out = &node_;
    Error e = o->SetNodeFactoryForTest([origin, ex, out](ts::Settings s) -> Result<ts::NodePtr> {
      auto n = std::make_shared<FakeNode>(std::move(s), origin, ex);
      *out = n.get();
      return ts::NodePtr(n);
    });
    EXPECT_FALSE(e);
    return o;
  }

  static auto Meta() {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = netip::IPAddr::V4(100, 64, 0, 2);
    m->DstPort = 80;
    return m;
  }

  // Logs the node in and dials through it.
  void LoginAndDial(const std::shared_ptr<adapter::outbound::tailscale::Tailscale>& o) {
    auto [waitCtx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    auto r = RunCo(io_, o->DialContext(waitCtx, Meta()));
    cancel();
    ASSERT_FALSE(r);  // still needs login
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
    ASSERT_TRUE(node_);
    {
      auto s = node_->State();
      std::lock_guard lk(s->mu);
      EXPECT_EQ(s->state, ts::BackendState::kNeedsLogin);
    }
    dir_.Write("login", "");
    r = RunCo(io_, o->DialContext(Context::Background(), Meta()));
    ASSERT_TRUE(r) << r.error().Message();
    std::string msg = "ping";
    auto w = RunCo(io_, (*r)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    EXPECT_FALSE(w.ec);
    std::vector<uint8_t> b(4);
    auto rd = RunCo(io_, (*r)->Read(b));
    EXPECT_EQ(std::string(b.begin(), b.begin() + rd.n), "ping");
    (*r)->Close();
    auto s = node_->State();
    std::lock_guard lk(s->mu);
    ASSERT_FALSE(s->dials.empty());
    EXPECT_EQ(s->dials.back(), "100.64.0.9 100.64.0.2:80");
  }

  vt::TempDir dir_;
  std::string oldHome_;
  uint16_t controlPort_ = 0;
  std::unique_ptr<vt::Process> control_;
  runtime::Workers workers_{1};
  asio::io_context io_;
  std::shared_ptr<net::TcpListener> echo_;
  FakeNode* node_ = nullptr;
};

TEST_F(TailscaleControl, DialsWaitForLoginThenWork) {
  auto o = Make(yaml::Mapping{{"name", "ts"}, {"hostname", "edge-1"},
                              {"control-url", "127.0.0.1:" + std::to_string(controlPort_)}},
                adapter::outbound::BasicOption{});
  ASSERT_TRUE(o) << o.error().Message();
  LoginAndDial(*o);
  EXPECT_EQ(ReadFile(dir_.File("hellos")), "HELLO edge-1\n");
  EXPECT_FALSE((*o)->Close());
}

TEST_F(TailscaleControl, DialerProxyCarriesTheControlConnection) {
  ASSERT_TRUE(vt::HaveProgram("tinyproxy")) << "tinyproxy is missing: install tinyproxy";
  const uint16_t proxyPort = vt::FreePort();
  dir_.Write("tinyproxy.conf", "Port " + std::to_string(proxyPort) +
                                   "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Connect\n"
                                   "LogFile \"" + dir_.File("tinyproxy.log") + "\"\n");
  vt::Process tinyproxy({"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")});
  ASSERT_TRUE(vt::WaitForPort(proxyPort)) << tinyproxy.Errors();

  auto web = adapter::outbound::testutil::BuildOutbound(
      "http", {{"name", "web"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", int(proxyPort)}}, {});
  ASSERT_TRUE(web) << web.error().Message();
  tunnel::UpdateProxies({{"web", adapter::proxy::NewProxy(*web)}}, {});

  adapter::outbound::BasicOption basic;
  basic.TunnelForAPI = tunnel::DefaultTunnel();
  auto o = Make(yaml::Mapping{{"name", "ts"}, {"hostname", "edge-2"}, {"dialer-proxy", "web"},
                              {"control-url", "127.0.0.1:" + std::to_string(controlPort_)}},
                basic);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->ProxyInfo().DialerProxy, "web");
  LoginAndDial(*o);
  EXPECT_EQ(ReadFile(dir_.File("hellos")), "HELLO edge-2\n");
  const std::string log = ReadFile(dir_.File("tinyproxy.log"));
  EXPECT_NE(log.find("127.0.0.1:" + std::to_string(controlPort_)), std::string::npos) << log;
  EXPECT_FALSE((*o)->Close());
}

}  // namespace
}  // namespace veltrane
