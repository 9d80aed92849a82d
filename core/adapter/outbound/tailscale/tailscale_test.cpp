#include "core/adapter/outbound/tailscale/tailscale.h"

#include "core/adapter/outbound/test_util.h"
#include "core/common/utils/uuid.h"
#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace veltrane::adapter::outbound::tailscale {
namespace {

using veltrane::testing::RunCo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fake node's world, defined from the operations the outbound relies
// on: the test sets its backend state, its peers and its origins.
struct World {
  std::mutex mu;
  int starts = 0, closes = 0;
  Error startErr;
  ts::BackendState state = ts::BackendState::kNoState;
  std::deque<ts::Notify> notes;
  Context::Ptr changed;  // ends at the next state change
  Context::CancelFunc change;
  std::vector<ts::MaskedPrefs> edits;
  std::vector<std::pair<std::string, std::string>> queries;
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> dials;  // local, remote
  std::map<std::string, netip::AddrPort> origins;  // tailnet "ip:port" -> loopback origin
  netip::IPAddr v4 = netip::IPAddr::V4(100, 64, 0, 7);
  netip::IPAddr v6;
  ts::Status status;
  ts::Settings settings;

  World() { Rearm(); }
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
};

// Waits until ctx ends or the world's state changes.
asio::awaitable<void> WaitChange(World* w, Context::Ptr ctx) {
  Context::Ptr changed;
  {
    std::lock_guard lk(w->mu);
    changed = w->changed;
  }
  auto ex = co_await asio::this_coro::executor;
  auto [c, wake] = Context::WithCancel(ctx);
  auto h = changed->AfterFunc(ex, wake);
  co_await c->Wait();
  h->Stop();
  wake();
}

class FakeWatcher final : public ts::Watcher {
 public:
  FakeWatcher(World* w, Context::Ptr ctx) : w_(w), ctx_(std::move(ctx)) {}
  asio::awaitable<Result<ts::Notify>> Next() override {
    for (;;) {
      {
        std::lock_guard lk(w_->mu);
        if (closed_) co_return Error::New("fake: watcher closed");
        if (next_ < w_->notes.size()) co_return w_->notes[next_++];
      }
      if (ctx_->Done()) co_return ctx_->Err();
      co_await WaitChange(w_, ctx_);
    }
  }
  void Close() override {
    std::lock_guard lk(w_->mu);
    closed_ = true;
  }

 private:
  World* w_;
  Context::Ptr ctx_;
  size_t next_ = 0;
  bool closed_ = false;
};

class FakeLocal final : public ts::LocalClient {
 public:
  explicit FakeLocal(World* w) : w_(w) {}
  asio::awaitable<Result<ts::WatcherPtr>> WatchIPNBus(Context::Ptr ctx, bool initialState) override {
    {
      std::lock_guard lk(w_->mu);
      // The current state first, as asked.
      if (initialState) w_->notes.push_front(ts::Notify{w_->state});
    }
    co_return ts::WatcherPtr(std::make_shared<FakeWatcher>(w_, ctx));
  }
  asio::awaitable<Result<ts::Status>> GetStatus(Context::Ptr) override {
    std::lock_guard lk(w_->mu);
    co_return w_->status;
  }
  asio::awaitable<Error> EditPrefs(Context::Ptr, ts::MaskedPrefs p) override {
    std::lock_guard lk(w_->mu);
    w_->edits.push_back(p);
    co_return Error{};
  }
  asio::awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context::Ptr, std::string name, std::string type) override {
    {
      std::lock_guard lk(w_->mu);
      w_->queries.emplace_back(name, type);
    }
    dnsmsg::Msg m;
    m.Id = 0xbeef;
    m.Response = true;
    m.Question.push_back(dnsmsg::Question{name, dnsmsg::TypeA, dnsmsg::ClassINET});
    if (type == "A" && name == "peer1.tail.example.") {
      m.Answer.push_back(
          dnsmsg::RR{name, dnsmsg::TypeA, dnsmsg::ClassINET, 600, dnsmsg::AddrData{netip::IPAddr::V4(100, 64, 0, 2)}});
    } else if (type == "A") {
      m.Rcode = dnsmsg::RcodeNameError;
    }
    co_return dnsmsg::Pack(m);
  }
  Result<netip::IPAddr> ExitNodeIPFromArg(const ts::Status& st, const std::string& arg) override {
    if (auto ip = netip::IPAddr::Parse(arg)) return *ip;
    for (const auto& p : st.Peers) {
      if (p.HostName == arg && p.ExitNodeOption && !p.TailscaleIPs.empty()) return p.TailscaleIPs.front();
    }
    return Error::Format("fake: no exit node named {}", arg);
  }

 private:
  World* w_;
};

class FakeStack final : public ts::Stack {
 public:
  explicit FakeStack(World* w) : w_(w) {}
  asio::awaitable<Result<net::ConnPtr>> DialTCP(Context::Ptr ctx, netip::AddrPort local,
                                                netip::AddrPort remote) override {
    std::optional<netip::AddrPort> origin;
    {
      std::lock_guard lk(w_->mu);
      w_->dials.emplace_back(local, remote);
      if (auto it = w_->origins.find(remote.String()); it != w_->origins.end()) origin = it->second;
    }
    if (!origin) co_return Error::New("fake: connection refused");
    std::string address = origin->String();
    co_return co_await dialer::DialContext(ctx, "tcp", address);
  }

 private:
  World* w_;
};

class FakeNode final : public ts::Node {
 public:
  FakeNode(World* w, ts::Settings s) : w_(w), s_(std::move(s)) {}
  Error Start() override {
    std::lock_guard lk(w_->mu);
    ++w_->starts;
    return w_->startErr;
  }
  Result<ts::LocalClientPtr> Local() override { return ts::LocalClientPtr(std::make_shared<FakeLocal>(w_)); }
  asio::awaitable<Result<ts::StackPtr>> UserspaceStack(Context::Ptr ctx) override {
    for (;;) {
      ts::BackendState st;
      {
        std::lock_guard lk(w_->mu);
        st = w_->state;
      }
      if (st == ts::BackendState::kRunning) co_return ts::StackPtr(std::make_shared<FakeStack>(w_));
      if (st != ts::BackendState::kNeedsLogin && st != ts::BackendState::kStarting &&
          st != ts::BackendState::kNoState)
        co_return Error::Format("fake: node is {}", ts::BackendStateName(st));
      if (ctx->Done()) co_return ctx->Err();
      co_await WaitChange(w_, ctx);
    }
  }
  std::pair<netip::IPAddr, netip::IPAddr> TailscaleIPs() override {
    std::lock_guard lk(w_->mu);
    return {w_->v4, w_->v6};
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string network, std::string address) override {
    if (address.rfind("invalid", 0) == 0 || address.find("[invalid") == 0 || address.rfind(":0") == 0)
      co_return Error::Format("fake: no address for {}", address);
    auto ex = co_await asio::this_coro::executor;
    auto u = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!u) co_return u.error();
    co_return net::PacketConnPtr(*u);
  }
  Error Close() override {
    std::lock_guard lk(w_->mu);
    ++w_->closes;
    return {};
  }

 private:
  World* w_;
  ts::Settings s_;
};

class TailscaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tsnet-tailscale-" + utils::NewUUIDV4().String());
    fs::create_directories(home);
    oldHome = constant::Path().HomeDir();
    constant::SetHomeDir(home.string());
  }
  void TearDown() override {
    constant::SetHomeDir(oldHome);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  Result<std::shared_ptr<Tailscale>> Make(const yaml::Mapping& rec, bool fake = true) {
    auto a = testutil::BuildOutbound("tailscale", rec, {});
    if (!a) return a.error();
    auto o = std::dynamic_pointer_cast<Tailscale>(*a);
    if (fake) {
      World* w = &world;
      Error e = o->SetNodeFactoryForTest([w](ts::Settings s) -> Result<ts::NodePtr> {
        w->settings = s;
        return ts::NodePtr(std::make_shared<FakeNode>(w, std::move(s)));
      });
      EXPECT_FALSE(e);
    }
    return o;
  }

  static constant::MetadataPtr Meta(std::string host, const char* ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    if (ip) m->DstIP = *netip::IPAddr::Parse(ip);
    m->DstPort = port;
    return m;
  }

  // The watcher runs on the background thread: wait for what it does.
  template <typename Pred>
  static bool Eventually(Pred p) {
    for (int i = 0; i < 1000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  size_t Edits() {
    std::lock_guard lk(world.mu);
    return world.edits.size();
  }

  fs::path home;
  std::string oldHome;
  World world;
  asio::io_context io;
};

TEST(TailscaleProgramStart, EnvironmentAndVersion) {
  const char* v = std::getenv("TS_NO_LOGS_NO_SUPPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "true");
  ts::Hostinfo hi;
  ts::RunHostinfoHooks(hi);
  EXPECT_EQ(hi.IPNVersion, fmt::format("none-veltrane-core-{}", constant::EngineVersion));
}

TEST(TailscalePrefs, Table) {
  struct Case {
    const char* name;
    std::optional<bool> acceptRoutes;
    std::string exitNode;
    std::optional<bool> lan;
    std::optional<ts::MaskedPrefs> want;
    bool needsStatus;
  };
  auto prefs = [](std::optional<bool> routeAll, std::optional<std::string> autoExit, std::optional<bool> lan) {
    ts::MaskedPrefs p;
    p.RouteAll = routeAll;
    p.AutoExitNode = std::move(autoExit);
    p.ExitNodeAllowLANAccess = lan;
    return p;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "", {}, std::nullopt, false},
      {"accept-routes false is explicit", false, "", {}, prefs(false, {}, {}), false},
      {"auto:any with LAN access in one edit", {}, "auto:any", true, prefs({}, "any", true), false},
      {"LAN access alone", {}, "", false, prefs({}, {}, false), false},
      {"named exit node: LAN later", {}, "peer1", false, std::nullopt, true},
      {"named exit node with routes", true, "100.64.0.2", true, prefs(true, {}, {}), true},
      {"bare auto: is a name", {}, "auto:", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    TailscaleOption o;
    o.AcceptRoutes = c.acceptRoutes;
    o.ExitNode = c.exitNode;
    o.ExitNodeAllowLANAccess = c.lan;
    EXPECT_EQ(buildTailscaleMaskedPrefs(o), c.want) << c.name;
    EXPECT_EQ(tailscaleExitNodeNeedsStatus(o), c.needsStatus) << c.name;
  }
}

TEST_F(TailscaleTest, ConstructionAndCloseBeforeUse) {
  auto outside = Make(yaml::Mapping{{"name", "ts"}, {"state-dir", "/etc/tsnet-ts"}});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(constant::ErrNotSafePathKind));

  auto o = Make(yaml::Mapping{{"name", "ts"}, {"auth-key", "tskey-secret"}});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->Option().StateDir, (home / "tailscale").string());
  EXPECT_EQ((*o)->Addr(), "tailscale");
  EXPECT_EQ(world.settings.Dir, (home / "tailscale").string());
  EXPECT_EQ(world.settings.AuthKey, "tskey-secret");
  EXPECT_TRUE(world.settings.ExtraRootCAs);
  EXPECT_FALSE(fs::exists(home / "tailscale"));  // nothing runs before the first use

  EXPECT_FALSE((*o)->Close());
  auto r = RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "100.64.0.2", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tailscale outbound closed");
  dnsmsg::Msg q;
  q.SetQuestion("a.example.", dnsmsg::TypeA);
  auto d = RunCo(io, (*o)->ExchangeDNS(Context::Background(), q));
  EXPECT_EQ(d.error().Message(), "tailscale outbound closed");
  EXPECT_EQ(world.starts, 0);
  EXPECT_EQ(world.closes, 0);

  auto named = Make(yaml::Mapping{{"name", "ts2"}, {"control-url", "https://control.example"}});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->Addr(), "https://control.example");
  EXPECT_FALSE((*named)->Close());
}

TEST_F(TailscaleTest, StartErrorIsKept) {
  world.startErr = Error::New("fake: start failed");
  auto o = Make(yaml::Mapping{{"name", "ts"}});
  ASSERT_TRUE(o);
  for (int i = 0; i < 3; ++i) {
    auto r = RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "100.64.0.2", 80)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "fake: start failed");
  }
  EXPECT_EQ(world.starts, 1);
  EXPECT_FALSE((*o)->Close());
  EXPECT_EQ(world.closes, 0);  // never started, so never closed

  // The shipped node refuses the same way.
  auto shipped = Make(yaml::Mapping{{"name", "ts-shipped"}}, false);
  ASSERT_TRUE(shipped);
  auto r = RunCo(io, (*shipped)->DialContext(Context::Background(), Meta("", "100.64.0.2", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tailscale node is not available in this build");
  EXPECT_FALSE((*shipped)->Close());
}

TEST_F(TailscaleTest, DialsWaitForLoginThenReachTheOrigin) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto echo = veltrane::testing::StartTcpEcho(io);
  world.origins["100.64.0.2:80"] = echo->Addr().AddrPort();
  world.status.Peers = {ts::PeerStatus{"peer1", "peer1.tail.example.", {netip::IPAddr::V4(100, 64, 0, 2)}, true}};
  world.Set(ts::BackendState::kNeedsLogin);
  auto o = Make(yaml::Mapping{{"name", "ts"}, {"exit-node", "peer1"}, {"exit-node-allow-lan-access", false},
                              {"accept-routes", false}, {"auth-key", "tskey-secret"}});
  ASSERT_TRUE(o);

  // Needs login: the dial waits until its own context ends.
  auto [short_ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto r = RunCo(io, (*o)->DialContext(short_ctx, Meta("", "100.64.0.2", 80)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((home / "tailscale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    std::lock_guard lk(world.mu);
    ASSERT_EQ(world.edits.size(), 1u);  // accept-routes false, nothing about the exit node yet
    ts::MaskedPrefs want;
    want.RouteAll = false;
    EXPECT_EQ(world.edits[0], want);
  }

  world.Set(ts::BackendState::kRunning);
  r = RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "100.64.0.2", 80)));
  ASSERT_TRUE(r) << r.error().Message();
  std::string msg = "ping";
  auto w = RunCo(io, (*r)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  EXPECT_FALSE(w.ec);
  std::vector<uint8_t> b(4);
  auto rd = RunCo(io, (*r)->Read(b));
  EXPECT_EQ(std::string(b.begin(), b.begin() + rd.n), "ping");
  (*r)->Close();
  ASSERT_TRUE(Eventually([&] { return Edits() == 2; }));
  {
    std::lock_guard lk(world.mu);
    ASSERT_FALSE(world.dials.empty());
    EXPECT_EQ(world.dials.back().first.addr, world.v4);  // from the node's own address
    ASSERT_EQ(world.edits.size(), 2u);                    // the exit node, once, after running
    ts::MaskedPrefs want;
    want.ExitNodeIP = netip::IPAddr::V4(100, 64, 0, 2);
    want.ExitNodeAllowLANAccess = false;
    EXPECT_EQ(world.edits[1], want);
  }
  world.Set(ts::BackendState::kRunning);  // a later running state changes nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Edits(), 2u);
  EXPECT_EQ(world.starts, 1);

  // A host name goes through the tailnet's name service.
  r = RunCo(io, (*o)->DialContext(Context::Background(), Meta("peer1.tail.example", nullptr, 80)));
  ASSERT_TRUE(r) << r.error().Message();
  (*r)->Close();
  {
    std::lock_guard lk(world.mu);
    ASSERT_FALSE(world.queries.empty());
    EXPECT_EQ(world.queries.front().first, "peer1.tail.example.");
  }

  // UDP: a set destination IP is replaced by the name's answer; the local
  // address has the destination's family.
  auto m = Meta("peer1.tail.example", "10.9.9.9", 53);
  auto pc = RunCo(io, (*o)->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(m->DstIP, netip::IPAddr::V4(100, 64, 0, 2));
  (*pc)->Close();
  auto pc6 = RunCo(io, (*o)->ListenPacketContext(Context::Background(), Meta("", "fd7a::1", 53)));
  ASSERT_FALSE(pc6);  // the node has no IPv6 address
  EXPECT_NE(pc6.error().Message().find("fake: no address"), std::string::npos) << pc6.error().Message();

  EXPECT_FALSE((*o)->Close());
  EXPECT_EQ(world.closes, 1);
  EXPECT_EQ(logs.Text().find("tskey-secret"), std::string::npos);
}

TEST_F(TailscaleTest, ExitNodeEdits) {
  struct Case {
    const char* name;
    yaml::Mapping rec;
    size_t edits;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"auto:any with LAN: one edit at start", {{"name", "ts"}, {"exit-node", "auto:any"}, {"exit-node-allow-lan-access", true}},
       1, false},
      {"bare auto: fails after running, only warned", {{"name", "ts"}, {"exit-node", "auto:"}}, 0, true},
  };
  for (const auto& c : cases) {
    veltrane::testing::LogLines logs(log::LogLevel::kDebug);
    {
      std::lock_guard lk(world.mu);
      world.edits.clear();
      world.notes.clear();
      world.state = ts::BackendState::kNoState;
    }
    auto o = Make(c.rec);
    ASSERT_TRUE(o);
    world.Set(ts::BackendState::kRunning);
    auto echo = veltrane::testing::StartTcpEcho(io);
    world.origins["100.64.0.2:80"] = echo->Addr().AddrPort();
    auto r = RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "100.64.0.2", 80)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    (*r)->Close();
    if (c.warned) {
      EXPECT_TRUE(Eventually([&] { return logs.Text().find("set exit node failed") != std::string::npos; })) << c.name;
    }
    {
      std::lock_guard lk(world.mu);
      EXPECT_EQ(world.edits.size(), c.edits) << c.name;
      if (c.edits == 1) {
        EXPECT_EQ(world.edits[0].AutoExitNode, "any");
        EXPECT_EQ(world.edits[0].ExitNodeAllowLANAccess, true);
      }
    }
    EXPECT_EQ(logs.Text().find("[Tailscale](ts) set exit node failed: fake: no exit node named auto:") !=
                  std::string::npos,
              c.warned)
        << c.name << "\n" << logs.Text();
    EXPECT_FALSE((*o)->Close());
    echo->Close();
  }
}

TEST_F(TailscaleTest, DNSTransport) {
  world.Set(ts::BackendState::kRunning);
  auto o = Make(yaml::Mapping{{"name", "ts"}});
  ASSERT_TRUE(o);
  dnsmsg::Msg q;
  q.SetQuestion("peer1.tail.example.", dnsmsg::TypeA);
  q.Id = 0x4242;
  q.Question.push_back(dnsmsg::Question{"second.example.", dnsmsg::TypeA, dnsmsg::ClassINET});
  auto a = RunCo(io, (*o)->ExchangeDNS(Context::Background(), q));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Id, 0x4242);
  ASSERT_EQ(a->Answer.size(), 1u);
  {
    std::lock_guard lk(world.mu);
    EXPECT_EQ(world.queries, (std::vector<std::pair<std::string, std::string>>{{"peer1.tail.example.", "A"}}));
  }
  dnsmsg::Msg odd;
  odd.SetQuestion("x.example.", 65280);
  auto e = RunCo(io, (*o)->ExchangeDNS(Context::Background(), odd));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "unsupported query type: 65280");
  dnsmsg::Msg none;
  e = RunCo(io, (*o)->ExchangeDNS(Context::Background(), none));
  EXPECT_EQ(e.error().Message(), "should have one question at least");
  EXPECT_FALSE((*o)->Close());
}

// The DNS section reaches the transport by name: the outbound registered
// last answers, and closing an earlier one of the same name leaves it.
TEST_F(TailscaleTest, SameNameRegisteredLastAnswers) {
  world.Set(ts::BackendState::kRunning);
  auto first = Make(yaml::Mapping{{"name", "ts"}});
  ASSERT_TRUE(first);
  auto second = Make(yaml::Mapping{{"name", "ts"}});
  ASSERT_TRUE(second);
  EXPECT_FALSE((*first)->Close());
  dns::tailscaleDNSClient client("ts");
  dnsmsg::Msg q;
  q.SetQuestion("peer1.tail.example.", dnsmsg::TypeA);
  auto a = RunCo(io, client.ExchangeContext(Context::Background(), q));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Answer.size(), 1u);
  EXPECT_FALSE((*second)->Close());
  auto gone = RunCo(io, client.ExchangeContext(Context::Background(), q));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "proxy \"ts\" does not provide Tailscale DNS");
}

}  // namespace
}  // namespace veltrane::adapter::outbound::tailscale
