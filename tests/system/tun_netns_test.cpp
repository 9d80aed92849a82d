// A TUN takeover's system DNS on the real hooks: this test runs in a network
// namespace of its own that holds a tun device of the name the fake engine's
// /configs gives, with a stand-in for systemd-resolved (fake_resolved.py) on
// a private bus that stands for the system bus.
#include "app/config/settings.h"
#include "app/kernel/test_fixture.h"
#include "app/sysproxy/sysproxy.h"
#include "app/takeover/takeover.h"
#include "core/testing/sentinel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tamrix::takeover {
namespace {

using namespace std::chrono_literals;
using kernel::StateKind;
using kernel::testing::WaitUntil;

constexpr const char* kDevice = "vt-tamrix0";

// A child leading a process group of its own, which dies with this program
// however it ends; reaped with veltrane::testing::WaitPeer.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  veltrane::testing::WatchGroup(pid);
  return pid;
}

int RunToEnd(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  veltrane::testing::WaitPeer(pid, &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The namespace, the tun device, the bus and the stand-in, made once
// while the process has a single thread; or why they cannot be.
struct World {
  std::string why;
  std::string dir, records;
  std::vector<pid_t> children;
  ~World() {
    for (pid_t p : children) {
      ::kill(p, SIGTERM);
      veltrane::testing::WaitPeer(p, nullptr);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

World& TheWorld() {
  static World w = [] {
    World w;
    if (geteuid() != 0) {
      w.why = "needs root to make a network namespace and a tun device";
      return w;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      w.why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return w;
    }
    if (RunToEnd({"ip", "tuntap", "add", "dev", kDevice, "mode", "tun"}) != 0) {
      w.why = "cannot make a tun device (ip tuntap add)";
      return w;
    }
    char tmpl[] = "/tmp/tamrix-tun-XXXXXX";
    if (!mkdtemp(tmpl)) {
      w.why = "mkdtemp failed";
      return w;
    }
    w.dir = tmpl;
    w.records = w.dir + "/resolved.log";
    std::string address = "unix:path=" + w.dir + "/bus";
    pid_t bus = Spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address});
    if (bus < 0) {
      w.why = "dbus-daemon cannot start (dbus)";
      return w;
    }
    w.children.push_back(bus);
    if (!WaitUntil([&] { return std::filesystem::exists(w.dir + "/bus"); }, 60s)) {
      w.why = "the private bus did not come up";
      return w;
    }
    // What GLib takes for the system bus, before anything asks for it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::string fake = kernel_api::testing::SourceRoot() + "/tests/system/fake_resolved.py";
    pid_t resolved = Spawn({"/usr/bin/python3", fake, address, w.records});
    if (resolved >= 0) w.children.push_back(resolved);
    if (resolved < 0 || !WaitUntil([&] { return std::filesystem::exists(w.records + ".ready"); }, 60s)) {
      w.why = "the resolved stand-in did not start (python3-dbus)";
    }
    return w;
  }();
  return w;
}
const bool g_world_made = (TheWorld(), true);

// The desktop's proxy writes, each with the number of PATCH requests the
// engine had received by then, so that their order against the engine's
// calls shows.
class CountingStore : public sysproxy::ProxyStore {
 public:
  explicit CountingStore(std::function<size_t()> patches) : patches_(std::move(patches)) {}
  asio::awaitable<AppResult<void>> Write(sysproxy::ProxySetting s) override {
    std::lock_guard lk(mu);
    writes.push_back(fmt::format("{} after {} patches", s.mode == sysproxy::ProxySetting::Mode::None ? "none" : "manual",
                                 patches_()));
    co_return AppResult<void>();
  }
  asio::awaitable<AppResult<sysproxy::ProxySetting>> Read() override { co_return sysproxy::ProxySetting{}; }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;

 private:
  std::function<size_t()> patches_;
};

constexpr auto kOn = R"({"tun":{"enable":true}})";
constexpr auto kOff = R"({"tun":{"enable":false}})";

class TunNetns : public kernel::testing::EngineFixture {
 public:
  void SetUp() override {
    if (!TheWorld().why.empty()) GTEST_SKIP() << TheWorld().why;
    EngineFixture::SetUp();
    unsetenv("VELTRANE_TAKEOVER");
    WriteActive({});
    std::filesystem::remove(TheWorld().records);
    std::filesystem::remove(TheWorld().records + ".refuse");
    settings->doc = config::DefaultSettings();
    h.app().state().Manage(settings);
    h.app().state().Manage<sysproxy::ProxyStore>(store);
    ifindex = if_nametoindex(kDevice);
    ASSERT_NE(ifindex, 0u);
    Plan(fmt::format(R"([{{"configs":{{"mode":"rule","mixed-port":7890,"tun":{{"enable":false,"device":"{}"}}}}}}])",
                     kDevice));
    ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
    ASSERT_TRUE(WaitState(StateKind::Running, 60s));
  }
  void TearDown() override {
    if (!TheWorld().why.empty()) return;
    EngineFixture::TearDown();
    WriteActive({});
  }
  std::vector<std::string> Requests(std::string_view method) const {
    std::vector<std::string> out;
    for (const auto& r : Records("fake-requests.jsonl")) {
      if (r.at("method").as_string() != method) continue;
      out.emplace_back(method == "PATCH" ? r.at("body").as_string() : r.at("path").as_string());
    }
    return out;
  }
  // The link calls resolved received.
  std::vector<std::string> LinkCalls() const {
    std::vector<std::string> out;
    std::ifstream in(TheWorld().records);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Link(const char* call, const std::string& rest = "") const {
    return fmt::format("{} {}{}", call, ifindex, rest);
  }

  std::shared_ptr<config::SettingsState> settings = std::make_shared<config::SettingsState>();
  std::shared_ptr<CountingStore> store =
      std::make_shared<CountingStore>([this] { return Requests("PATCH").size(); });
  unsigned ifindex = 0;
};

TEST_F(TunNetns, ApplyPointsTheEngineLinkAtThePinnedResolverAndClearRevertsIt) {
  auto a = h.Call("takeover_apply", R"({"kind":"tun"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(store->Writes(), std::vector<std::string>{"none after 0 patches"});
  EXPECT_EQ(Requests("PATCH"), std::vector<std::string>{kOn});
  // The hooks ask the engine for its device after the PATCH.
  auto records = Records("fake-requests.jsonl");
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().at("path"), "/configs");
  EXPECT_EQ(LinkCalls(), (std::vector<std::string>{Link("SetLinkDNS", " 1.1.1.1"), Link("SetLinkDomains", " ~."),
                                                   Link("SetLinkDefaultRoute", " yes")}));
  EXPECT_FALSE(settings->doc.dns_origin);
  EXPECT_EQ(ActiveKind(), TakeoverKind::Tun);

  EXPECT_EQ(h.Call("takeover_clear", R"({"kind":"tun","endSession":true})").json, "null");
  EXPECT_EQ(Requests("PATCH"), (std::vector<std::string>{kOn, kOff}));
  EXPECT_EQ(store->Writes(), (std::vector<std::string>{"none after 0 patches", "none after 2 patches"}));
  EXPECT_EQ(LinkCalls().back(), Link("RevertLink"));
  EXPECT_EQ(LinkCalls().size(), 4u);
  EXPECT_EQ(ReadActive(), ActiveTakeover{});
}

TEST_F(TunNetns, ARefusalIsLoggedByNameAndTheTakeoverGoesOn) {
  std::ofstream(TheWorld().records + ".refuse") << "SetLinkDomains";
  auto a = h.Call("takeover_apply", R"({"kind":"tun"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(ActiveKind(), TakeoverKind::Tun);
  EXPECT_EQ(LinkCalls(), std::vector<std::string>{Link("SetLinkDNS", " 1.1.1.1")});
  auto warned = Logged("tun dns: systemd-resolved refused the TUN link's DNS (continuing without it)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].FieldValue("call"), "SetLinkDomains");
  EXPECT_NE(warned[0].FieldValue("error")->find("refused by the test"), std::string::npos);
}

TEST_F(TunNetns, WithTheEngineGoneTheClearWarnsAndRevertsNothing) {
  for (bool end_session : {true, false}) {
    SCOPED_TRACE(end_session ? "ending the session" : "keeping the session");
    h.logs->Clear();
    if (Status().state.kind != StateKind::Running) {
      ASSERT_TRUE(Run(kernel::SupervisorStart(*sup, h.handle())).ok());
      ASSERT_TRUE(WaitState(StateKind::Running, 60s));
    }
    ASSERT_TRUE(h.Call("takeover_apply", R"({"kind":"tun"})").ok);
    auto links = LinkCalls().size();
    auto writes = store->Writes().size();
    Run(kernel::SupervisorStop(*sup));

    auto c = h.Call("takeover_clear", fmt::format(R"({{"kind":"tun","endSession":{}}})", end_session));
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(Logged("takeover: TUN disable PATCH failed (continuing)").size(), 1u);
    EXPECT_EQ(Logged("takeover: leaving system DNS pinned \u2014 TUN disable not confirmed").size(), 1u);
    EXPECT_EQ(store->Writes().size(), writes + 1);
    EXPECT_EQ(LinkCalls().size(), links);
    // An ended session keeps the kind that could not be cleared; a kept
    // one records none, with its time.
    EXPECT_EQ(ActiveKind(), end_session ? TakeoverKind::Tun : TakeoverKind::None);
    EXPECT_TRUE(ReadActive().connected_since_ms);
    WriteActive({});
  }
}

}  // namespace
}  // namespace tamrix::takeover
