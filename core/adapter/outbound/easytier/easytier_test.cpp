#include "core/adapter/outbound/easytier/easytier.h"

#include "core/adapter/outbound/test_util.h"
#include "core/common/utils/uuid.h"
#include "core/component/resolver/hosts/hosts.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/async.h"
#include "core/testing/echo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace veltrane::adapter::outbound::easytier {
namespace {

using veltrane::testing::RunCo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the fake host knows and what the test tells it. The fake defines
// its own behaviour from the operations the outbound relies on.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  int hostsCreated = 0, hostsClosed = 0, instancesCreated = 0, instancesClosed = 0, starts = 0;
  std::vector<std::string> ids;                 // identities of the instances, in order
  std::map<std::string, netip::AddrPort> origins;  // overlay "ip:port" -> loopback origin
  std::vector<std::string> dialed;
  et::NodeInfo self{"self", "10.144.144.1/24"};
  std::vector<et::Route> routes;
  std::vector<et::Event> events;
  bool blockHost = false;      // host creation waits for the lifetime to end
  Context::Ptr startGate;      // a start waits for this context to end (opened by the test)
  Context::CancelFunc openGate;
  Context::CancelFunc stopCurrent;  // stops the running instance
  std::string lastTOML;

  void Bump(int World::*field) {
    std::lock_guard lk(mu);
    ++(this->*field);
    cv.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred p, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return p(*this); });
  }
};

class FakeEvents final : public et::EventSource {
 public:
  FakeEvents(std::deque<et::Event> q, Context::Ptr stopped) : q_(std::move(q)), stopped_(std::move(stopped)) {}
  asio::awaitable<std::optional<et::Event>> Next(Context::Ptr ctx) override {
    if (!q_.empty()) {
      et::Event e = q_.front();
      q_.pop_front();
      co_return e;
    }
    auto ex = co_await asio::this_coro::executor;
    auto [w, wake] = Context::WithCancel(ctx);
    auto h = stopped_->AfterFunc(ex, wake);
    co_await w->Wait();
    h->Stop();
    wake();
    co_return std::nullopt;
  }

 private:
  std::deque<et::Event> q_;
  Context::Ptr stopped_;
};

class FakeInstance final : public et::Instance {
 public:
  FakeInstance(World* w, et::HostServices s, std::string id) : w_(w), s_(std::move(s)), id_(std::move(id)) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    stopped_ = c;
    stop_ = cancel;
  }
  std::string ID() const override { return id_; }
  asio::awaitable<Error> Start(Context::Ptr ctx) override {
    Context::Ptr gate;
    {
      std::lock_guard lk(w_->mu);
      gate = w_->startGate;
    }
    if (gate) {
      auto ex = co_await asio::this_coro::executor;
      auto [w, wake] = Context::WithCancel(ctx);
      auto h = gate->AfterFunc(ex, wake);
      co_await w->Wait();
      h->Stop();
      wake();
      if (ctx->Done()) co_return ctx->Err();
    }
    state_ = et::InstanceState::kRunning;
    {
      std::lock_guard lk(w_->mu);
      w_->stopCurrent = stop_;
      ++w_->starts;
      w_->cv.notify_all();
    }
    co_return Error{};
  }
  et::InstanceState State() const override { return state_.load(); }
  std::shared_ptr<et::EventSource> Events() override {
    std::lock_guard lk(w_->mu);
    return std::make_shared<FakeEvents>(std::deque<et::Event>(w_->events.begin(), w_->events.end()), stopped_);
  }
  asio::awaitable<Error> Wait(Context::Ptr ctx) override {
    co_await ctx->Wait();
    co_return Error{};
  }
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, std::string network, std::string address) override {
    std::optional<netip::AddrPort> origin;
    {
      std::lock_guard lk(w_->mu);
      w_->dialed.push_back(network + " " + address);
      if (auto it = w_->origins.find(address); it != w_->origins.end()) origin = it->second;
    }
    if (!origin) co_return Error::Format("fake: no route to {}", address);
    et::TCPConnectOptions o;
    o.remote = origin;
    co_return co_await s_.Sockets->ConnectTCP(ctx, o);
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(std::string, std::string) override {
    et::UDPBindOptions o;
    o.local = netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), 0};
    Context::Ptr ctx = Context::Background();
    co_return co_await s_.Sockets->BindUDP(ctx, o);
  }
  asio::awaitable<Result<et::NodeInfo>> Info(Context::Ptr) override {
    std::lock_guard lk(w_->mu);
    co_return w_->self;
  }
  asio::awaitable<Result<std::vector<et::Route>>> Routes(Context::Ptr) override {
    std::lock_guard lk(w_->mu);
    co_return w_->routes;
  }
  asio::awaitable<Error> Close(Context::Ptr) override {
    state_ = et::InstanceState::kStopped;
    stop_();
    w_->Bump(&World::instancesClosed);
    co_return Error{};
  }

 private:
  World* w_;
  et::HostServices s_;
  std::string id_;
  std::atomic<et::InstanceState> state_{et::InstanceState::kCreated};
  Context::Ptr stopped_;
  Context::CancelFunc stop_;
};

class FakeHost final : public et::Host {
 public:
  FakeHost(World* w, et::HostServices s) : w_(w), s_(std::move(s)) {}
  asio::awaitable<Result<et::InstancePtr>> CreateInstance(Context::Ptr, std::string, std::string id,
                                                          std::string toml) override {
    if (!id.empty() && !utils::ParseUUID(id)) co_return Error::New("fake: instance id is not a UUID");
    if (id.empty()) id = utils::NewUUIDV4().String();
    {
      std::lock_guard lk(w_->mu);
      w_->ids.push_back(id);
      w_->lastTOML = toml;
    }
    w_->Bump(&World::instancesCreated);
    co_return et::InstancePtr(std::make_shared<FakeInstance>(w_, s_, id));
  }
  asio::awaitable<Error> Close(Context::Ptr) override {
    w_->Bump(&World::hostsClosed);
    co_return Error{};
  }

 private:
  World* w_;
  et::HostServices s_;
};

et::HostFactory FakeFactory(World* w) {
  return [w](Context::Ptr ctx, et::HostServices s) -> asio::awaitable<Result<et::HostPtr>> {
    bool block = false;
    {
      std::lock_guard lk(w->mu);
      block = w->blockHost;
    }
    if (block) {
      co_await ctx->Wait();
      co_return Error::New("fake: host creation ended");
    }
    w->Bump(&World::hostsCreated);
    co_return et::HostPtr(std::make_shared<FakeHost>(w, std::move(s)));
  };
}

// The loop's waits, recorded; each returns at once until `hold` of them
// have been taken, then waits for the end of the lifetime.
struct FakeClock {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::seconds> waits;
  size_t hold = 100;

  EasyTier::Sleep Hook() {
    return [this](Context::Ptr ctx, std::chrono::seconds d) -> asio::awaitable<bool> {
      bool block = false;
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        block = waits.size() >= hold;
        cv.notify_all();
      }
      if (block) co_await ctx->Wait();
      co_return !ctx->Done();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return waits.size() >= n; });
  }
  std::vector<std::chrono::seconds> Taken() {
    std::lock_guard lk(mu);
    return waits;
  }
};

class EasyTierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tsnet-easytier-" + utils::NewUUIDV4().String());
    fs::create_directories(home);
    oldHome = constant::Path().HomeDir();
    constant::SetHomeDir(home.string());
  }
  void TearDown() override {
    constant::SetHomeDir(oldHome);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  yaml::Mapping Rec(std::initializer_list<yaml::Mapping::Entry> extra = {}) {
    yaml::Mapping m{{"name", "et"}, {"type", "easytier"}, {"network-name", "mesh"}, {"network-secret", "s3cr3t-net"},
                    {"peers", yaml::Sequence{"tcp://192.0.2.1:11010"}}, {"tld-dns-zone", "Corp."}, {"udp", true}};
    for (const auto& [key, v] : extra) m.Set(key, v);
    return m;
  }

  Result<std::shared_ptr<EasyTier>> Make(const yaml::Mapping& rec) {
    auto a = testutil::BuildOutbound("easytier", rec, {});
    if (!a) return a.error();
    auto o = std::dynamic_pointer_cast<EasyTier>(*a);
    o->SetHostFactoryForTest(FakeFactory(&world));
    o->SetSleepForTest(clock.Hook());
    return o;
  }

  static constant::MetadataPtr Meta(std::string host, const char* ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    if (ip) m->DstIP = *netip::IPAddr::Parse(ip);
    m->DstPort = port;
    return m;
  }

  fs::path home;
  std::string oldHome;
  World world;
  FakeClock clock;
  asio::io_context io;
};

TEST_F(EasyTierTest, Construction) {
  auto bad = Make(Rec({{"network-name", " "}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "easytier: network-name is required");

  auto outside = Make(Rec({{"state-dir", "/etc/tsnet-easytier"}}));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(constant::ErrNotSafePathKind));

  auto o = Make(Rec());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->StateDir(), (home / "easytier" / "et").string());
  EXPECT_EQ((*o)->Zone(), "corp");
  EXPECT_EQ((*o)->Addr(), "mesh");
  EXPECT_TRUE((*o)->SupportUDP());
  EXPECT_NE((*o)->ConfigTOML().find("instance_name = \"et\"\n"), std::string::npos);
  EXPECT_NE((*o)->ConfigTOML().find("[flags]\nno_tun = true\nbind_device = false\n"), std::string::npos);
  // Never used: nothing on disk, nothing started, no error.
  EXPECT_FALSE((*o)->Close());
  EXPECT_FALSE(fs::exists(home / "easytier"));
  EXPECT_EQ(world.hostsCreated, 0);
}

TEST_F(EasyTierTest, IdentityFileKeptAcrossRestarts) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto o = Make(Rec());
  ASSERT_TRUE(o);
  auto conn = RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "10.144.144.9", 1)));
  EXPECT_FALSE(conn);  // the fake has no route there; the node ran
  const std::string dir = (*o)->StateDir();
  std::string first;
  {
    std::lock_guard lk(world.mu);
    ASSERT_EQ(world.ids.size(), 1u);
    first = world.ids[0];
  }
  std::ifstream f(dir + "/instance_id");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, first + "\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/instance_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The instance stops by itself: one restart after 1 s with the same identity.
  clock.hold = 2;
  Context::CancelFunc stop;
  {
    std::lock_guard lk(world.mu);
    stop = world.stopCurrent;
  }
  stop();
  ASSERT_TRUE(world.WaitFor([](World& w) { return w.starts == 2; }));
  {
    std::lock_guard lk(world.mu);
    EXPECT_EQ(world.ids[1], first);
  }
  EXPECT_EQ(clock.Taken(), (std::vector<std::chrono::seconds>{1s}));
  EXPECT_NE(logs.Text().find("[EasyTier](et) instance stopped; restarting in 1s"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("[EasyTier](et) instance " + first + " running"), std::string::npos);
  EXPECT_FALSE((*o)->Close());
  EXPECT_TRUE(world.WaitFor([](World& w) { return w.hostsClosed == w.hostsCreated && w.instancesClosed == 2; }));

  // A new outbound (a new engine run) reuses it.
  auto again = Make(Rec());
  ASSERT_TRUE(again);
  (void)RunCo(io, (*again)->DialContext(Context::Background(), Meta("", "10.144.144.9", 1)));
  {
    std::lock_guard lk(world.mu);
    ASSERT_EQ(world.ids.size(), 3u);
    EXPECT_EQ(world.ids[2], first);
  }
  EXPECT_FALSE((*again)->Close());
  // Secrets stay out of the log.
  EXPECT_EQ(logs.Text().find("s3cr3t"), std::string::npos);
}

// After an instance has run and stopped, the restart waits 1 s and a
// failure right after it waits 2 s, then the back-off doubles.
TEST_F(EasyTierTest, FailureAfterARestartWaitsTwoSeconds) {
  auto o = Make(Rec());
  ASSERT_TRUE(o);
  (void)RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "10.144.144.9", 1)));
  std::ofstream((*o)->StateDir() + "/instance_id") << "broken\n";
  clock.hold = 3;
  Context::CancelFunc stop;
  {
    std::lock_guard lk(world.mu);
    stop = world.stopCurrent;
  }
  ASSERT_TRUE(stop);
  stop();
  ASSERT_TRUE(clock.WaitCount(3));
  EXPECT_EQ(clock.Taken(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  EXPECT_EQ(world.starts, 1);
  EXPECT_FALSE((*o)->Close());
}

TEST_F(EasyTierTest, EventsAreLogged) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  world.events = {{"peer_added", "peer 7 joined"}, {"route_changed", "2 routes"}, {"peer_removed", "peer 7 left"}};
  auto o = Make(Rec());
  ASSERT_TRUE(o);
  (void)RunCo(io, (*o)->DialContext(Context::Background(), Meta("", "10.144.144.9", 1)));
  auto has = [&](const std::string& s) { return logs.Text().find(s) != std::string::npos; };
  for (int i = 0; i < 1000 && !has("peer 7 left"); ++i) std::this_thread::sleep_for(10ms);
  std::string info, debug;
  for (const auto& l : logs.Lines()) {
    if (l.find("level=info") != std::string::npos) info += l;
    if (l.find("level=debug") != std::string::npos) debug += l;
  }
  EXPECT_NE(info.find("[EasyTier](et) peer_added: peer 7 joined"), std::string::npos) << logs.Text();
  EXPECT_NE(info.find("[EasyTier](et) peer_removed: peer 7 left"), std::string::npos) << logs.Text();
  EXPECT_NE(debug.find("[EasyTier](et) route_changed: 2 routes"), std::string::npos) << logs.Text();
  EXPECT_FALSE((*o)->Close());
}

TEST_F(EasyTierTest, BrokenIdentityBacksOff) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto o = Make(Rec());
  ASSERT_TRUE(o);
  fs::create_directories((*o)->StateDir());
  std::ofstream((*o)->StateDir() + "/instance_id") << "not-a-uuid\n";
  clock.hold = 8;
  auto timeout = Context::WithTimeout(Context::Background(), 20s);
  Context::Ptr ctx = timeout.first;
  auto* io_ = &io;
  std::thread t([&] {
    auto r = RunCo(*io_, (*o)->DialContext(ctx, Meta("", "10.144.144.9", 1)), 40s);
    EXPECT_EQ(r.error().Message(), "easytier outbound closed");
  });
  ASSERT_TRUE(clock.WaitCount(8));
  EXPECT_EQ(clock.Taken(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(world.instancesCreated, 0);
  EXPECT_EQ(world.hostsClosed, world.hostsCreated);  // each failed start released its host
  EXPECT_NE(logs.Text().find("[EasyTier](et) start failed: fake: instance id is not a UUID; retry in 16s"),
            std::string::npos)
      << logs.Text();
  EXPECT_FALSE((*o)->Close());  // releases the waiting dial
  t.join();
  timeout.second();
}

TEST_F(EasyTierTest, DialsWaitForTheFirstStartAndCloseReleasesThem) {
  {
    auto [gate, open] = Context::WithCancel(Context::Background());
    std::lock_guard lk(world.mu);
    world.startGate = gate;
    world.openGate = open;
  }
  auto echo = veltrane::testing::StartTcpEcho(io);
  world.origins["10.144.144.2:7"] = echo->Addr().AddrPort();
  world.routes = {{std::string("peer"), (10u << 24) | (144u << 16) | (144u << 8) | 2u}};
  auto o = Make(Rec());
  ASSERT_TRUE(o);

  // Two dials wait; both go on once the instance runs.
  auto dial = [](std::shared_ptr<EasyTier> a, std::string host) -> asio::awaitable<Result<constant::ConnPtr>> {
    auto m = Meta(std::move(host), nullptr, 7);
    auto ctx = Context::Background();
    co_return co_await a->DialContext(ctx, m);
  };
  auto f1 = veltrane::testing::StartCo(io, dial(*o, "peer"));
  auto f2 = veltrane::testing::StartCo(io, dial(*o, "PEER.corp."));
  std::thread runner([&] { io.run_for(3s); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f1.wait_for(0s), std::future_status::timeout);
  world.openGate();
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  runner.join();
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1 && *r1) << (r1 ? "" : r1->error().Message());
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(world.dialed, (std::vector<std::string>{"tcp4 10.144.144.2:7", "tcp4 10.144.144.2:7"}));
  EXPECT_FALSE((*o)->Close());

  // A dial waiting on a host that never comes: Close releases it.
  {
    std::lock_guard lk(world.mu);
    world.blockHost = true;
  }
  auto o2 = Make(Rec({{"name", "et2"}}));
  ASSERT_TRUE(o2);
  auto f3 = veltrane::testing::StartCo(io, dial(*o2, "peer"));
  std::thread runner2([&] { io.run_for(3s); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*o2)->Close());
  ASSERT_EQ(f3.wait_for(10s), std::future_status::ready);
  runner2.join();
  auto r3 = f3.get();
  ASSERT_TRUE(r3);
  ASSERT_FALSE(*r3);
  EXPECT_EQ(r3->error().Message(), "easytier outbound closed");
}

TEST_F(EasyTierTest, Destinations) {
  auto echo = veltrane::testing::StartTcpEcho(io);
  world.origins["10.144.144.2:7"] = echo->Addr().AddrPort();
  world.origins["192.0.2.10:7"] = echo->Addr().AddrPort();
  world.routes = {{std::string("peer"), (10u << 24) | (144u << 16) | (144u << 8) | 2u}, {std::nullopt, std::nullopt}};
  auto hosts = resolver::hosts::ParseHosts(
      {{"public.example", {"192.0.2.10"}}},
      [] { return Result<std::vector<netip::IPAddr>>(std::vector<netip::IPAddr>{}); });
  ASSERT_TRUE(hosts.ok());
  auto oldHosts = resolver::GlobalHosts.Load();
  resolver::GlobalHosts.Store(*hosts);
  auto o = Make(Rec());
  ASSERT_TRUE(o);
  struct Case {
    std::string host;
    const char* ip;
    std::string err;  // empty: reaches the origin
  };
  const std::vector<Case> cases = {
      {"peer", nullptr, ""},
      {"peer.corp", nullptr, ""},
      {"", "::ffff:10.144.144.2", ""},  // mapped: dialed as IPv4
      {"", "192.0.2.10", ""},
      {"", "fd00::1", "easytier: overlay dial supports IPv4 only"},
      {"missing.corp", nullptr, "easytier: overlay hostname \"missing.corp\" was not found"},
      {"public.example", nullptr, ""},  // the engine's resolver (its hosts table here), dialed through the node
      {"nowhere.example", nullptr, "*"},
  };
  for (const auto& c : cases) {
    auto r = RunCo(io, (*o)->DialContext(Context::Background(), Meta(c.host, c.ip, 7)));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.host << c.ip << ": " << r.error().Message();
      std::string msg = "ping";
      auto w = RunCo(io, (*r)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
      EXPECT_FALSE(w.ec);
      std::vector<uint8_t> b(4);
      auto rd = RunCo(io, (*r)->Read(b));
      EXPECT_EQ(std::string(b.begin(), b.begin() + rd.n), "ping");
      (*r)->Close();
    } else {
      ASSERT_FALSE(r) << c.host;
      if (c.err != "*") {
        EXPECT_EQ(r.error().Message(), c.err);
      }
    }
  }
  resolver::GlobalHosts.Store(oldHosts);
  {
    std::lock_guard lk(world.mu);
    EXPECT_NE(std::find(world.dialed.begin(), world.dialed.end(), "tcp4 192.0.2.10:7"), world.dialed.end());
    EXPECT_EQ(std::count_if(world.dialed.begin(), world.dialed.end(),
                            [](const std::string& d) { return d.find("nowhere") != std::string::npos; }),
              0);
  }

  // UDP: a host name replaces the IP; a mapped IPv6 form is refused.
  auto m = Meta("peer", "10.9.9.9", 53);
  Error e = RunCo(io, (*o)->ResolveUDP(Context::Background(), m));
  EXPECT_FALSE(e);
  EXPECT_EQ(m->DstIP, netip::IPAddr::V4(10, 144, 144, 2));
  e = RunCo(io, (*o)->ResolveUDP(Context::Background(), Meta("", "::ffff:10.0.0.1", 53)));
  EXPECT_EQ(e.Message(), "easytier: overlay dial supports IPv4 only");
  e = RunCo(io, (*o)->ResolveUDP(Context::Background(), Meta("nope.corp", nullptr, 53)));
  EXPECT_EQ(e.Message(), "can't resolve ip: easytier: overlay hostname \"nope.corp\" was not found");
  auto pc = RunCo(io, (*o)->ListenPacketContext(Context::Background(), Meta("peer", nullptr, 53)));
  ASSERT_TRUE(pc) << pc.error().Message();
  (*pc)->Close();
  EXPECT_FALSE((*o)->Close());
}

TEST_F(EasyTierTest, DNSTransport) {
  world.routes = {{std::string("peer"), (10u << 24) | (144u << 16) | (144u << 8) | 2u}};
  auto o = Make(Rec());
  ASSERT_TRUE(o);
  auto ask = [&](const std::string& name, uint16_t type) {
    dnsmsg::Msg q;
    q.SetQuestion(name, type);
    q.Id = 0x1234;
    return RunCo(io, (*o)->ExchangeDNS(Context::Background(), q));
  };
  auto a = ask("Peer.corp.", dnsmsg::TypeA);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Id, 0x1234);
  EXPECT_TRUE(a->Response && a->Authoritative && a->RecursionAvailable && a->RecursionDesired);
  ASSERT_EQ(a->Answer.size(), 1u);
  EXPECT_EQ(a->Answer[0].Name, "Peer.corp.");
  EXPECT_EQ(a->Answer[0].Ttl, 60u);
  EXPECT_EQ(a->Answer[0].As<dnsmsg::AddrData>()->Addr, netip::IPAddr::V4(10, 144, 144, 2));

  auto self = ask("self.", dnsmsg::TypeA);  // the node's own name, from its address with a prefix length
  ASSERT_TRUE(self);
  ASSERT_EQ(self->Answer.size(), 1u);
  EXPECT_EQ(self->Answer[0].As<dnsmsg::AddrData>()->Addr, netip::IPAddr::V4(10, 144, 144, 1));

  auto aaaa = ask("peer.corp.", dnsmsg::TypeAAAA);
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->Rcode, dnsmsg::RcodeSuccess);
  EXPECT_TRUE(aaaa->Answer.empty());

  auto nx = ask("other.corp.", dnsmsg::TypeA);
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->Rcode, dnsmsg::RcodeNameError);

  auto ptr = ask("2.144.144.10.in-addr.arpa.", dnsmsg::TypePTR);
  ASSERT_TRUE(ptr);
  ASSERT_EQ(ptr->Answer.size(), 1u);
  EXPECT_EQ(ptr->Answer[0].As<dnsmsg::NameData>()->Target, "peer.corp.");
  auto ptrMiss = ask("9.144.144.10.in-addr.arpa.", dnsmsg::TypePTR);
  ASSERT_TRUE(ptrMiss);
  EXPECT_EQ(ptrMiss->Rcode, dnsmsg::RcodeNameError);

  dnsmsg::Msg empty;
  auto none = RunCo(io, (*o)->ExchangeDNS(Context::Background(), empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "should have one question at least");
  EXPECT_FALSE((*o)->Close());
}

}  // namespace
}  // namespace veltrane::adapter::outbound::easytier
