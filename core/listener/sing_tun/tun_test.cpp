#include "core/listener/sing_tun/tun.h"

#include "core/component/dialer/dialer.h"
#include "core/log/log.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace veltrane::listener::sing_tun {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
testing::RunResult Sh(std::vector<std::string> argv) { return testing::Run(std::move(argv)); }

// The log lines written while it lives.
class Lines {
 public:
  Lines() {
    log::SetLevel(log::LogLevel::kDebug);
    log::SetOutput([this](std::string_view l) {
      std::lock_guard g(mu_);
      text_.append(l).append("\n");
    });
  }
  ~Lines() { log::SetOutput(nullptr); }
  bool Wait(const std::string& part) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard g(mu_);
        if (text_.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// In a network namespace of its own, with two uplinks: u0 (the default
// route) and u2.
class TunListener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN to make a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun and CAP_NET_ADMIN";
    if (!testing::HaveProgram("ip")) GTEST_SKIP() << "needs ip (iproute2)";
    for (auto [a, b, addr] : {std::tuple{"u0", "u1", "10.8.0.1/24"}, std::tuple{"u2", "u3", "10.8.2.1/24"}}) {
      Sh({"ip", "link", "add", a, "type", "veth", "peer", "name", b});
      Sh({"ip", "addr", "add", addr, "dev", a});
      Sh({"ip", "link", "set", a, "up"});
      Sh({"ip", "link", "set", b, "up"});
    }
    Sh({"ip", "route", "add", "default", "via", "10.8.0.2", "dev", "u0"});
  }
  static Options Opts(const char* device, bool detect) {
    Options o;
    o.Device = device;
    o.Stack = constant::TUNStack::kSystem;
    o.AutoDetectInterface = detect;
    o.Inet4Address = {P("198.18.0.1/30")};
    return o;
  }
};

TEST_F(TunListener, OneAutoDetectListenerAtATime) {
  auto first = Listener::New(Opts("", true), nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Name(), "Orbis");
  EXPECT_EQ((*first)->Address().rfind("Orbis([198.18.0.1/30],[]), mtu: 9000", 0), 0u) << (*first)->Address();
  auto installed = dialer::GlobalInterfaceFinder.Load();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->FindInterfaceName(*netip::IPAddr::Parse("203.0.113.1")), "u0");
  EXPECT_EQ(installed->FindInterfaceName(*netip::IPAddr::Parse("10.8.2.9")), "u2");
  // An address inside the TUN's own prefix names the TUN: the default interface instead.
  EXPECT_EQ(installed->FindInterfaceName(*netip::IPAddr::Parse("198.18.0.2")), "u0");

  auto second = Listener::New(Opts("vt1", true), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::GlobalInterfaceFinder.Load(), installed);
  EXPECT_EQ(::if_nametoindex("vt1"), 0u);  // the failed one left nothing

  auto beside = Listener::New(Opts("vt2", false), nullptr);
  ASSERT_TRUE(beside) << beside.error().Message();

  // A reload that emptied the slot gets the finder back; Close takes it away.
  dialer::GlobalInterfaceFinder.Store(nullptr);
  (*first)->OnReload();
  EXPECT_EQ(dialer::GlobalInterfaceFinder.Load(), installed);
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE(dialer::GlobalInterfaceFinder.Load());
  EXPECT_EQ(::if_nametoindex("Orbis"), 0u);
  auto again = Listener::New(Opts("vt1", true), nullptr);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE((*again)->Close());
}

TEST_F(TunListener, DefaultInterfaceChangeIsReported) {
  Lines lines;
  auto l = Listener::New(Opts("vt0", true), nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  Sh({"ip", "route", "replace", "default", "via", "10.8.2.2", "dev", "u2"});
  EXPECT_TRUE(lines.Wait("[TUN] default interface changed by monitor, => u2")) << lines.Text();
  EXPECT_EQ(dialer::GlobalInterfaceFinder.Load()->FindInterfaceName(*netip::IPAddr::Parse("203.0.113.1")), "u2");
  Sh({"ip", "route", "del", "default"});
  EXPECT_TRUE(lines.Wait("[TUN] default interface lost by monitor")) << lines.Text();
  EXPECT_FALSE((*l)->Close());
}

TEST_F(TunListener, OptionErrorsLeaveNothing) {
  struct Case {
    void (*spoil)(Options&);
    const char* error;
  };
  const Case cases[] = {
      {[](Options& o) { o.IncludeUIDRange = {"1000"}; }, "parse include_uid_range: missing ':' in range: 1000"},
      {[](Options& o) { o.ExcludeDstPortRange = {"65536:65537"}; },
       "parse exclude_dst_port_range: parse range start: "},
      {[](Options& o) { o.IncludeMACAddress = {"00:00:5e"}; },
       "parse include_mac_address: address 00:00:5e: invalid MAC address"},
      {[](Options& o) { o.DNSHijack = {"192.0.2.53"}; }, "parse dns-hijack url error: "},
      {[](Options& o) { o.Device = "a-name-longer-than-sixteen"; }, "configure tun interface: tun name too long"},
  };
  for (const Case& c : cases) {
    Options o = Opts("vt0", true);
    c.spoil(o);
    auto l = Listener::New(o, nullptr);
    ASSERT_FALSE(l) << c.error;
    EXPECT_EQ(l.error().Message().rfind(c.error, 0), 0u) << l.error().Message();
    EXPECT_FALSE(dialer::GlobalInterfaceFinder.Load()) << c.error;
    EXPECT_EQ(::if_nametoindex("vt0"), 0u) << c.error;
  }
}

}  // namespace
}  // namespace veltrane::listener::sing_tun
