#include "core/component/tun/device.h"
#include "core/component/tun/route.h"

#include "core/testing/process.h"
#include "core/testing/sentinel.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace veltrane::tun {
namespace {

veltrane::testing::RunResult Sh(std::vector<std::string> argv) { return veltrane::testing::Run(std::move(argv)); }

std::string Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return Sh(std::move(args)).out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The kernel unregisters a device once its last queue is closed, not
// always before close returns on a loaded machine.
bool DeviceGone(const char* name) {
  for (int i = 0; i < 250; ++i) {
    if (::if_nametoindex(name) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

// Each test runs in a network namespace of its own, made here and gone with
// the test process: nothing touches this machine's interfaces or routes.
class TunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "needs CAP_NET_ADMIN to make a network namespace: " << std::strerror(errno);
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun and CAP_NET_ADMIN";
    if (!veltrane::testing::HaveProgram("ip")) GTEST_SKIP() << "needs ip (iproute2) to check the result";
  }

  std::unique_ptr<Device> OpenTun(int queues = 1) {
    DeviceOptions o;
    o.name = "vt0";
    o.queues = queues;
    o.inet4Address = {P("198.18.0.1/30")};
    o.inet6Address = {P("fdfe:dcba:9876::1/126")};
    auto d = Device::Open(o);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  // A second link with a default route: the way around the TUN.
  static void Uplink() {
    Sh({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    Sh({"ip", "addr", "add", "10.9.0.1/16", "dev", "v0"});
    Sh({"ip", "link", "set", "v0", "up"});
    Sh({"ip", "link", "set", "v1", "up"});
    Sh({"ip", "route", "add", "default", "via", "10.9.0.2", "dev", "v0"});
  }

  static RouteOptions Options(int index) {
    RouteOptions o;
    o.index = index;
    o.has4 = true;
    o.strictRoute = true;  // no IPv6: its traffic must not go around the TUN
    o.exclude4 = {P("10.9.0.0/16")};
    o.excludeUID = {{1000, 1999}};
    o.excludeDstPort = {{22, 22}};
    return o;
  }
};

TEST_F(TunNetns, DeviceAddressesMtuAndQueues) {
  auto d = OpenTun(2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name(), "vt0");
  EXPECT_EQ(d->Queues().size(), 2u);
  EXPECT_EQ(static_cast<unsigned>(d->Index()), ::if_nametoindex("vt0"));
  std::string link = Ip({"-d", "link", "show", "vt0"});
  EXPECT_TRUE(Has(link, "mtu 9000")) << link;
  EXPECT_TRUE(Has(link, ",UP")) << link;
  EXPECT_TRUE(Has(link, "multi_queue")) << link;
  std::string addr = Ip({"addr", "show", "dev", "vt0"});
  EXPECT_TRUE(Has(addr, "198.18.0.1/30")) << addr;
  EXPECT_TRUE(Has(addr, "fdfe:dcba:9876::1/126")) << addr;
  d->Close();
  EXPECT_TRUE(DeviceGone("vt0"));

  DeviceOptions tooLong;
  tooLong.name = "a-name-longer-than-sixteen";
  auto bad = Device::Open(tooLong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Has(bad.error().Message(), "tun name too long")) << bad.error().Message();
}

// An interface of the name that is not ours to take is refused with its
// name and the reason; a held device keeps its queues, whichever queue mode
// the newcomer asks for. A persistent TUN nobody holds is taken.
TEST_F(TunNetns, ExistingInterfacesAreRefusedByName) {
  Uplink();
  ASSERT_EQ(Sh({"ip", "tuntap", "add", "dev", "vtap", "mode", "tap"}).status, 0);
  ASSERT_EQ(Sh({"ip", "tuntap", "add", "dev", "vtone", "mode", "tun"}).status, 0);
  ASSERT_EQ(Sh({"ip", "tuntap", "add", "dev", "vtmany", "mode", "tun", "multi_queue"}).status, 0);
  struct Case {
    const char* name;
    int held;    // queues of a device of ours already open under that name, 0 for none
    int queues;  // the newcomer's
    const char* want;  // "" when it opens
  };
  const Case cases[] = {
      {"vt0", 2, 2, "tun device vt0 is already in use: stop what holds it"},
      {"vt0", 2, 1, "tun device vt0 is already in use: stop what holds it"},
      {"vt0", 1, 2, "tun device vt0 is already in use: stop what holds it"},
      {"vt0", 1, 1, "tun device vt0 is already in use: stop what holds it"},
      {"lo", 0, 2, "interface lo exists and is not a TUN device"},
      {"v0", 0, 1, "interface v0 exists but is a veth interface and is not a TUN device"},
      {"vtap", 0, 2, "interface vtap is a TAP device"},
      {"vtone", 0, 2, "tun device vtone exists in single-queue mode"},
      {"vtmany", 0, 1, "tun device vtmany exists in multi-queue mode"},
      {"vtmany", 0, 2, ""},
      {"vtone", 0, 1, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Device> holder;
    if (c.held > 0) {
      holder = OpenTun(c.held);
      ASSERT_TRUE(holder);
    }
    DeviceOptions o;
    o.name = c.name;
    o.queues = c.queues;
    auto d = Device::Open(o);
    if (*c.want == 0) {
      EXPECT_TRUE(d) << c.name << ": " << d.error().Message();
      if (d) EXPECT_EQ((*d)->Queues().size(), static_cast<size_t>(c.queues));
      continue;
    }
    ASSERT_FALSE(d) << c.name << " held " << c.held << " joined with " << c.queues << " queues";
    EXPECT_TRUE(Has(d.error().Message(), c.want)) << d.error().Message();
    if (c.held > 1) {
      std::string link = Ip({"-d", "link", "show", "vt0"});
      EXPECT_TRUE(Has(link, "numqueues " + std::to_string(c.held) + " ")) << link;
    }
  }
}

TEST_F(TunNetns, RulesSteerTrafficAndLeaveNothingBehind) {
  Uplink();
  auto d = OpenTun();
  ASSERT_TRUE(d);
  auto r = Routes::Install(Options(d->Index()));
  ASSERT_TRUE(r) << r.error().Message();

  std::string rules4 = Ip({"-4", "rule", "show"}), rules6 = Ip({"-6", "rule", "show"});
  EXPECT_TRUE(Has(rules4, "9000:\tfrom all uidrange 1000-1999 lookup main proto 176")) << rules4;
  EXPECT_TRUE(Has(rules4, "9000:\tfrom all dport 22 lookup main proto 176")) << rules4;
  EXPECT_TRUE(Has(rules4, "9001:\tfrom all lookup 2022 proto 176")) << rules4;
  EXPECT_TRUE(Has(rules6, "9000:\tfrom all unreachable proto 176")) << rules6;
  std::string table = Ip({"route", "show", "table", "2022"});
  EXPECT_TRUE(Has(table, "default dev vt0 proto 176")) << table;
  EXPECT_TRUE(Has(table, "throw 10.9.0.0/16 proto 176")) << table;

  // Where the kernel sends traffic: into the TUN unless excluded or bound.
  struct Case {
    std::vector<std::string> get;
    const char* dev;
  };
  const Case cases[] = {
      {{"1.1.1.1"}, "dev vt0"},
      {{"10.9.5.5"}, "dev v0"},                   // excluded prefix
      {{"1.1.1.1", "oif", "v0"}, "dev v0"},       // a socket bound to the uplink
      {{"1.1.1.1", "uid", "1500"}, "dev v0"},     // excluded user
      {{"1.1.1.1", "uid", "2000"}, "dev vt0"},
      {{"1.1.1.1", "ipproto", "tcp", "dport", "22"}, "dev v0"},
      {{"1.1.1.1", "ipproto", "tcp", "dport", "23"}, "dev vt0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ip", "route", "get"};
    args.insert(args.end(), c.get.begin(), c.get.end());
    std::string out = Sh(args).out;
    EXPECT_TRUE(Has(out, c.dev)) << c.get[0] << " " << c.get.size() << ": " << out;
  }
  EXPECT_NE(Sh({"ip", "-6", "route", "get", "2001:db8::1"}).status, 0);  // strict: unreachable

  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE(Has(Ip({"rule", "show"}) + Ip({"-6", "rule", "show"}), "proto 176"));
  EXPECT_EQ(Ip({"route", "show", "table", "2022"}), "");

  // Close has stopped the guard: rules installed again stay in place.
  auto again = Routes::Install(Options(d->Index()));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(Has(Ip({"-4", "rule", "show"}), "lookup 2022 proto 176"));
}

TEST_F(TunNetns, FailedInstallTakesBackWhatWentIn) {
  auto d = OpenTun();
  ASSERT_TRUE(d);
  RouteOptions o = Options(d->Index());
  o.includeInterface = {"a-name-longer-than-sixteen"};  // refused by the kernel after the routes went in
  auto r = Routes::Install(o);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Has(Ip({"rule", "show"}) + Ip({"-6", "rule", "show"}), "proto 176"));
  EXPECT_EQ(Ip({"route", "show", "table", "2022"}), "");
}

TEST_F(TunNetns, GuardRemovesRulesWhenTheEngineIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Killed below with its whole group, as a supervisor may.
  pid_t engine = veltrane::testing::ForkPeer();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    ::close(ready[0]);
    auto d = OpenTun();
    auto r = d ? Routes::Install(Options(d->Index())) : Result<std::unique_ptr<Routes>>(Error::New("no device"));
    char c = r ? 'r' : 'x';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'r');
  ASSERT_TRUE(Has(Ip({"-4", "rule", "show"}), "proto 176"));
  ::kill(-engine, SIGKILL);
  int status;
  veltrane::testing::WaitPeer(engine, &status);

  // The guard works once it sees the engine gone; wait for that.
  bool clean = false;
  for (int i = 0; i < 500 && !clean; ++i) {
    clean = !Has(Ip({"rule", "show"}) + Ip({"-6", "rule", "show"}), "proto 176") &&
            Ip({"route", "show", "table", "2022"}).empty();
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(clean) << Ip({"rule", "show"});
  EXPECT_TRUE(DeviceGone("vt0"));  // the guard held no descriptor of the device
}

TEST_F(TunNetns, StartClearsOnlyOurLeftovers) {
  Sh({"ip", "rule", "add", "pref", "9500", "lookup", "2022", "proto", "176"});
  Sh({"ip", "-6", "rule", "add", "pref", "9500", "lookup", "2022", "proto", "176"});
  Sh({"ip", "rule", "add", "pref", "9501", "lookup", "2023", "proto", "static"});
  Sh({"ip", "route", "add", "unreachable", "203.0.113.0/24", "table", "2022", "proto", "176"});
  Sh({"ip", "route", "add", "unreachable", "198.51.100.0/24", "table", "2022", "proto", "static"});
  auto n = RemoveTagged();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  std::string rules = Ip({"rule", "show"});
  EXPECT_FALSE(Has(rules + Ip({"-6", "rule", "show"}), "proto 176")) << rules;
  EXPECT_TRUE(Has(rules, "9501:")) << rules;
  std::string table = Ip({"route", "show", "table", "2022"});
  EXPECT_EQ(table, "unreachable 198.51.100.0/24 proto static \n");
}

}  // namespace
}  // namespace veltrane::tun
