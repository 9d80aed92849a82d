// The dial strategies on virtual time: every attempt and the race's ticker
// sleep on one test clock, so the timings of a race are reproduced exactly.
#include "core/component/resolver/resolver.h"
#include "core/component/dialer/detail.h"
#include "core/component/dialer/dialer.h"
#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <map>
#include <optional>


// The configuration's default (ipv6: true) leaves IPv6 lookups enabled.
class IPv6Enabled : public ::testing::Environment {
 public:
  void SetUp() override { veltrane::resolver::GlobalDisableIPv6.Store(false); }
};
const auto* const kIPv6Enabled = ::testing::AddGlobalTestEnvironment(new IPv6Enabled);

namespace veltrane::dialer {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Virtual time: sleepers wake only when the test advances the clock.
class VirtualClock {
 public:
  ms Now() const { return now_; }
  asio::awaitable<void> Sleep(ms d) {
    auto ev = std::make_shared<runtime::AsyncEvent>();
    wake_.emplace(now_ + d, ev);
    co_await ev->Wait();
  }
  // Moves to the next wake-up time and releases its sleepers.
  bool Advance() {
    if (wake_.empty()) return false;
    now_ = wake_.begin()->first;
    auto range = wake_.equal_range(now_);
    for (auto it = range.first; it != range.second; ++it) it->second->Set();
    wake_.erase(range.first, range.second);
    return true;
  }

 private:
  ms now_{0};
  std::multimap<ms, std::shared_ptr<runtime::AsyncEvent>> wake_;
};

class VirtualTicker : public detail::Ticker {
 public:
  VirtualTicker(VirtualClock& c, ms period) : clock_(c), period_(period), next_(c.Now()) {}
  asio::awaitable<bool> Next() override {
    if (stopped_) co_return false;
    next_ += period_;
    co_await clock_.Sleep(next_ - clock_.Now());
    co_return !stopped_;
  }
  void Stop() override { stopped_ = true; }

 private:
  VirtualClock& clock_;
  ms period_;
  ms next_;
  bool stopped_ = false;
};

class FakeConn : public net::Conn {
 public:
  FakeConn(asio::any_io_executor ex, std::string address) : ex_(std::move(ex)), address_(std::move(address)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t>) override { co_return net::IoResult{0, NetErrc::eof}; }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { co_return net::IoResult{b.size(), {}}; }
  std::error_code Close() override {
    closed = true;
    return {};
  }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return net::Address::ParseSocks(address_); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  const std::string& Address() const { return address_; }
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::string address_;
};

// One scripted attempt: after `after` it succeeds, or fails with `fail`.
struct Script {
  ms after;
  const char* fail = nullptr;
};

struct Call {
  std::string network, address;
  ms at;
};

class FakeNetDialer : public NetDialer {
 public:
  FakeNetDialer(VirtualClock& c, std::map<std::string, Script> scripts) : clock_(c), scripts_(std::move(scripts)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string network, std::string address) override {
    calls.push_back({network, address, clock_.Now()});
    auto it = scripts_.find(address);
    if (it == scripts_.end()) co_return Error::New("unscripted " + address);
    Script s = it->second;
    co_await clock_.Sleep(s.after);
    if (s.fail != nullptr) co_return Error::New(s.fail);
    auto c = std::make_shared<FakeConn>(co_await asio::this_coro::executor, address);
    conns.push_back(c);
    co_return net::ConnPtr(c);
  }
  std::vector<Call> calls;
  std::vector<std::shared_ptr<FakeConn>> conns;

 private:
  VirtualClock& clock_;
  std::map<std::string, Script> scripts_;
};

struct Lookup {
  std::string kind, host;
};

class FakeResolver : public HostResolver {
 public:
  explicit FakeResolver(std::vector<std::string> ips, const char* fail = nullptr) : fail_(fail) {
    for (const auto& s : ips) ips_.push_back(*netip::IPAddr::Parse(s));
  }
  asio::awaitable<Result<IPList>> LookupIP(Context::Ptr, std::string host) override { co_return Answer("ip", host, 0); }
  asio::awaitable<Result<IPList>> LookupIPv4(Context::Ptr, std::string host) override {
    co_return Answer("ip4", host, 4);
  }
  asio::awaitable<Result<IPList>> LookupIPv6(Context::Ptr, std::string host) override {
    co_return Answer("ip6", host, 6);
  }
  std::vector<Lookup> lookups;
  Error failure;

 private:
  Result<IPList> Answer(const char* kind, const std::string& host, int version) {
    lookups.push_back({kind, host});
    if (fail_ != nullptr) {
      failure = Error::New(fail_);
      return failure;
    }
    IPList out;
    for (const auto& ip : ips_) {
      if (version == 0 || (version == 4) == ip.Unmap().Is4()) out.push_back(ip);
    }
    return out;
  }
  IPList ips_;
  const char* fail_;
};

struct Outcome {
  Result<net::ConnPtr> r = Error();
  ms at{-1};
  std::string Address() const {
    auto c = r ? std::dynamic_pointer_cast<FakeConn>(*r) : nullptr;
    return c ? c->Address() : "";
  }
};

// Runs dials on virtual time; restores the process-wide settings afterwards.
class DialStrategy : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::SetTickerFactory([this](const asio::any_io_executor&, ms period) {
      ++tickers_;
      return std::make_shared<VirtualTicker>(clock_, period);
    });
  }
  void TearDown() override {
    detail::SetTickerFactory({});
    GlobalTCPConcurrent.Store(false);
  }

  // Dials to completion; then lets every attempt still running finish.
  Outcome Dial(std::string network, std::string address, std::vector<Option> opts) {
    Outcome out;
    bool done = false;
    auto co = [](std::string network, std::string address, std::vector<Option> opts, Outcome& out, bool& done,
                 VirtualClock& clock) -> asio::awaitable<void> {
      out.r = co_await DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts));
      out.at = clock.Now();
      done = true;
    };
    asio::co_spawn(io_, co(std::move(network), std::move(address), std::move(opts), out, done, clock_),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    io_.restart();
    for (int guard = 0; guard < 1000; ++guard) {
      io_.poll();
      if (!clock_.Advance()) break;
    }
    io_.poll();
    EXPECT_TRUE(done) << "the dial never returned";
    return out;
  }

  std::vector<Option> With(const std::shared_ptr<FakeNetDialer>& nd, std::vector<std::string> ips,
                           std::vector<Option> more = {}) {
    resolver_ = std::make_shared<FakeResolver>(std::move(ips));
    more.push_back(WithNetDialer(nd));
    more.push_back(WithResolver(resolver_));
    return more;
  }

  asio::io_context io_;
  VirtualClock clock_;
  int tickers_ = 0;
  std::shared_ptr<FakeResolver> resolver_;
};

TEST_F(DialStrategy, DualStackRaceTimings) {
  const std::string v4 = "192.0.2.1:80", v6 = "[2001:db8::1]:80";
  struct Case {
    const char* name;
    int prefer;
    Script s4, s6;
    std::string want;  // address of the winner, or the joined error
    ms at;
  };
  const Case cases[] = {
      // The preferred family wins when it connects before the tick after the other's success.
      {"prefer 4, v4 before the tick", 4, {200ms}, {50ms}, v4, 200ms},
      {"prefer 4, v4 after the tick", 4, {400ms}, {50ms}, v6, 300ms},
      {"prefer 4, fallback waits for the next tick", 4, {800ms}, {350ms}, v6, 600ms},
      {"prefer 6 mirrors it", 6, {50ms}, {200ms}, v6, 200ms},
      // With no preference both are primary: the first success returns at once.
      {"no preference, v6 first", 0, {200ms}, {50ms}, v6, 50ms},
      {"no preference, v4 first", 0, {30ms}, {50ms}, v4, 30ms},
      // A failed preferred family releases the held fallback at once.
      {"prefer 4, v4 fails", 4, {100ms, "refused 4"}, {50ms}, v6, 100ms},
      {"prefer 4, v6 fails, v4 late", 4, {700ms}, {50ms, "refused 6"}, v4, 700ms},
      // Errors of primary families go to the front, of others to the back.
      {"prefer 6, both fail", 6, {50ms, "refused 4"}, {100ms, "refused 6"},
       "connect failed: refused 6\nconnect failed: refused 4", 100ms},
      {"prefer 4, both fail", 4, {50ms, "refused 4"}, {100ms, "refused 6"},
       "connect failed: refused 4\nconnect failed: refused 6", 100ms},
      {"no preference, both fail", 0, {50ms, "refused 4"}, {100ms, "refused 6"},
       "connect failed: refused 6\nconnect failed: refused 4", 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = VirtualClock();
    auto nd = std::make_shared<FakeNetDialer>(clock_, std::map<std::string, Script>{{v4, c.s4}, {v6, c.s6}});
    std::vector<Option> extra;
    if (c.prefer == 4) extra.push_back(WithPreferIPv4());
    if (c.prefer == 6) extra.push_back(WithPreferIPv6());
    auto out = Dial("tcp", "example.test:80", With(nd, {"192.0.2.1", "2001:db8::1"}, extra));
    EXPECT_EQ(out.at, c.at);
    // Both families start together.
    ASSERT_EQ(nd->calls.size(), 2u);
    EXPECT_EQ(nd->calls[0].at, 0ms);
    EXPECT_EQ(nd->calls[1].at, 0ms);
    if (c.want.starts_with("connect failed")) {
      ASSERT_FALSE(out.r);
      EXPECT_EQ(out.r.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(out.r) << out.r.error().Message();
    EXPECT_EQ(out.Address(), c.want);
    // The loser's connection never leaks, whether it came before or after the return.
    for (const auto& conn : nd->conns) EXPECT_EQ(conn->closed, conn->Address() != c.want) << conn->Address();
  }
}

TEST_F(DialStrategy, SerialAndParallelWithinAFamily) {
  const std::string a = "192.0.2.1:443", b = "192.0.2.2:443", c6 = "[2001:db8::3]:443";
  struct Case {
    const char* name;
    bool concurrent;
    const char* network;
    std::map<std::string, Script> scripts;
    std::vector<std::string> ips;
    std::vector<Option> opts;
    std::string want;
    ms at;
    std::vector<ms> starts;  // when each attempt began, in call order
  };
  const std::vector<Case> cases = {
      {"serial: next address after a failure",
       false,
       "tcp4",
       {{a, {100ms, "a down"}}, {b, {100ms}}},
       {"192.0.2.1", "192.0.2.2"},
       {},
       b,
       200ms,
       {0ms, 100ms}},
      {"serial: errors in attempt order",
       false,
       "tcp4",
       {{a, {100ms, "a down"}}, {b, {50ms, "b down"}}},
       {"192.0.2.1", "192.0.2.2"},
       {},
       "a down\nb down",
       150ms,
       {0ms, 100ms}},
      {"parallel: first success",
       true,
       "tcp4",
       {{a, {200ms}}, {b, {100ms}}},
       {"192.0.2.1", "192.0.2.2"},
       {},
       b,
       100ms,
       {0ms, 0ms}},
      {"parallel: errors in arrival order",
       true,
       "tcp4",
       {{a, {200ms, "a down"}}, {b, {100ms, "b down"}}},
       {"192.0.2.1", "192.0.2.2"},
       {},
       "b down\na down",
       200ms,
       {0ms, 0ms}},
      // One address takes no race, whatever the network and preference.
      {"one address, serial, fails", false, "tcp", {{a, {100ms, "a down"}}}, {"192.0.2.1"}, {}, "a down", 100ms, {0ms}},
      {"one address, parallel, fails",
       true,
       "tcp6",
       {{c6, {50ms, "c down"}}},
       {"2001:db8::3"},
       {},
       "c down",
       50ms,
       {0ms}},
      {"one address, prefer 6", false, "tcp", {{a, {100ms}}}, {"192.0.2.1"}, {WithPreferIPv6()}, a, 100ms, {0ms}},
      // Concurrent without a preference: every address at once, across families.
      {"concurrent tcp, no preference",
       true,
       "tcp",
       {{a, {200ms}}, {c6, {100ms}}},
       {"192.0.2.1", "2001:db8::3"},
       {},
       c6,
       100ms,
       {0ms, 0ms}},
      // Concurrent with a preference: a race of families, each dialled all at once.
      {"concurrent tcp, prefer 4",
       true,
       "tcp",
       {{a, {100ms, "a down"}}, {b, {250ms}}, {c6, {50ms}}},
       {"192.0.2.1", "192.0.2.2", "2001:db8::3"},
       {WithPreferIPv4()},
       b,
       250ms,
       {0ms, 0ms, 0ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = VirtualClock();
    GlobalTCPConcurrent.Store(c.concurrent);
    auto nd = std::make_shared<FakeNetDialer>(clock_, c.scripts);
    auto out = Dial(c.network, "example.test:443", With(nd, c.ips, c.opts));
    EXPECT_EQ(out.at, c.at);
    ASSERT_EQ(nd->calls.size(), c.starts.size());
    for (size_t i = 0; i < c.starts.size(); ++i) EXPECT_EQ(nd->calls[i].at, c.starts[i]) << i;
    if (c.want.find(':') == std::string::npos) {
      ASSERT_FALSE(out.r);
      EXPECT_EQ(out.r.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(out.r) << out.r.error().Message();
    EXPECT_EQ(out.Address(), c.want);
    for (const auto& conn : nd->conns) EXPECT_EQ(conn->closed, conn->Address() != c.want) << conn->Address();
  }
}

TEST_F(DialStrategy, NetworkAndResolution) {
  struct Case {
    const char* name;
    const char* network;
    std::vector<std::string> ips;
    std::vector<Option> opts;
    const char* lookup;               // the lookup asked for
    std::vector<std::string> dialed;  // network + " " + address of each attempt
    int tickers;
  };
  const std::vector<Case> cases = {
      {"only IPv6 with prefer 4: no race", "tcp", {"2001:db8::1"}, {WithPreferIPv4()}, "ip",
       {"tcp [2001:db8::1]:53"}, 0},
      {"single stack v4 turns udp into udp4", "udp", {"192.0.2.1", "2001:db8::1"}, {WithOnlySingleStack(true)}, "ip4",
       {"udp4 192.0.2.1:53"}, 0},
      {"single stack v6 turns tcp into tcp6", "tcp", {"192.0.2.1", "2001:db8::1"}, {WithOnlySingleStack(false)},
       "ip6", {"tcp6 [2001:db8::1]:53"}, 0},
      {"tcp4 asks for IPv4 only", "tcp4", {"192.0.2.1"}, {}, "ip4", {"tcp4 192.0.2.1:53"}, 0},
      {"mapped answers are unmapped", "tcp", {"::ffff:192.0.2.9"}, {}, "ip", {"tcp 192.0.2.9:53"}, 0},
      {"both families race", "udp", {"192.0.2.1", "2001:db8::1"}, {}, "ip",
       {"udp 192.0.2.1:53", "udp [2001:db8::1]:53"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = VirtualClock();
    tickers_ = 0;
    std::map<std::string, Script> scripts;
    for (const auto& ip : c.ips) {
      auto u = netip::IPAddr::Parse(ip)->Unmap();
      scripts[netip::JoinHostPort(u.String(), "53")] = {10ms};
    }
    auto nd = std::make_shared<FakeNetDialer>(clock_, scripts);
    auto out = Dial(c.network, "ns.example.test:53", With(nd, c.ips, c.opts));
    ASSERT_TRUE(out.r) << out.r.error().Message();
    ASSERT_EQ(resolver_->lookups.size(), 1u);
    EXPECT_EQ(resolver_->lookups[0].kind, c.lookup);
    EXPECT_EQ(resolver_->lookups[0].host, "ns.example.test");
    std::vector<std::string> dialed;
    for (const auto& call : nd->calls) dialed.push_back(call.network + " " + call.address);
    EXPECT_EQ(dialed, c.dialed);
    EXPECT_EQ(tickers_, c.tickers);
  }
}

TEST_F(DialStrategy, Failures) {
  auto nd = std::make_shared<FakeNetDialer>(clock_, std::map<std::string, Script>{});
  // Names are resolved before the network is checked.
  auto out = Dial("ip", "example.test:80", With(nd, {"192.0.2.1"}));
  ASSERT_FALSE(out.r);
  EXPECT_EQ(out.r.error().Message(), "invalided network stack");
  EXPECT_TRUE(out.r.error().Is(ErrorInvalidedNetworkStack));
  EXPECT_EQ(resolver_->lookups.size(), 1u);
  EXPECT_TRUE(nd->calls.empty());

  out = Dial("tcp", "example.test:80", With(nd, {}));
  ASSERT_FALSE(out.r);
  EXPECT_TRUE(out.r.error().Is(ErrorNoIpAddress));
  EXPECT_EQ(out.r.error().Message(), "no ip address");

  auto failing = std::make_shared<FakeResolver>(std::vector<std::string>{}, "couldn't find ip");
  out = Dial("tcp", "example.test:80", {WithNetDialer(nd), WithResolver(failing)});
  ASSERT_FALSE(out.r);
  EXPECT_EQ(out.r.error().Message(), "dns resolve failed: couldn't find ip");
  EXPECT_TRUE(out.r.error().Is(failing->failure));

  // A split failure is returned as it is, before any lookup.
  auto r0 = resolver_;
  out = Dial("tcp", "example.test", With(nd, {"192.0.2.1"}));
  ASSERT_FALSE(out.r);
  EXPECT_NE(out.r.error().Message().find("missing port"), std::string::npos) << out.r.error().Message();
  EXPECT_TRUE(resolver_->lookups.empty());
  EXPECT_TRUE(nd->calls.empty());
}

// The process-wide resolver serves dials without one, and converts IP4P.
class IP4PResolver : public FakeResolver {
 public:
  using FakeResolver::FakeResolver;
  std::pair<netip::IPAddr, std::string> LookupIP4P(netip::IPAddr ip, std::string port) override {
    if (ip == *netip::IPAddr::Parse("2001::1f90:c0a8:101")) return {netip::IPAddr::V4(192, 168, 1, 1), "8080"};
    return {std::move(ip), std::move(port)};
  }
};

TEST_F(DialStrategy, ProcessResolverAndIP4P) {
  auto global = std::make_shared<IP4PResolver>(std::vector<std::string>{"2001::1f90:c0a8:101"});
  auto saved = GlobalHostResolver.Swap(global);
  auto nd = std::make_shared<FakeNetDialer>(clock_, std::map<std::string, Script>{{"192.168.1.1:8080", {1ms}}});
  auto out = Dial("tcp", "ip4p.example.test:443", {WithNetDialer(nd)});
  GlobalHostResolver.Store(saved);
  ASSERT_TRUE(out.r) << out.r.error().Message();
  EXPECT_EQ(global->lookups.size(), 1u);
  ASSERT_EQ(nd->calls.size(), 1u);
  EXPECT_EQ(nd->calls[0].address, "192.168.1.1:8080");

  // The facade answers literals itself.
  out = Dial("tcp6", "192.0.2.1:443", {WithNetDialer(nd)});
  ASSERT_FALSE(out.r);
  EXPECT_EQ(out.r.error().Message(), "dns resolve failed: ip version error");
}

TEST(Options, AppliedInOrder) {
  auto r = std::make_shared<IP4PResolver>(std::vector<std::string>{});
  Settings o = applyOptions({WithInterface("eth0"), WithRoutingMark(7), WithPreferIPv6(), WithTFO(true),
                           WithInterface("eth1"), WithPreferIPv4(), WithResolver(r), WithOnlySingleStack(false),
                           WithMPTCP(true), WithFallbackBind(true), WithAddrReuse(true)});
  EXPECT_EQ(o.interfaceName, "eth1");
  EXPECT_EQ(o.routingMark, 7);
  EXPECT_EQ(o.prefer, 4);
  EXPECT_EQ(o.network, 6);
  EXPECT_TRUE(o.tfo && o.mpTcp && o.fallbackBind && o.addrReuse);
  EXPECT_EQ(o.resolver, r);

  // WithOption replaces the whole record; WithOptions applies its list in order.
  Settings base;
  base.routingMark = 9;
  Settings o2 = applyOptions({WithTFO(true), WithInterface("x"), WithOption(base),
                            WithOptions({WithInterface("a"), WithInterface("b"), WithTFO(false)})});
  EXPECT_EQ(o2.routingMark, 9);
  EXPECT_EQ(o2.interfaceName, "b");
  EXPECT_FALSE(o2.tfo);

  Dialer d = NewDialer({WithInterface("wan0"), WithPreferIPv6()});
  EXPECT_EQ(d.Opt.interfaceName, "wan0");
  EXPECT_EQ(d.Opt.prefer, 6);
}

TEST_F(DialStrategy, DialerUsesItsRecord) {
  auto nd = std::make_shared<FakeNetDialer>(clock_, std::map<std::string, Script>{{"192.0.2.7:25", {5ms}}});
  resolver_ = std::make_shared<FakeResolver>(std::vector<std::string>{"192.0.2.7", "2001:db8::7"});
  Dialer d = NewDialer({WithNetDialer(nd), WithResolver(resolver_), WithOnlySingleStack(true)});
  Outcome out;
  auto co = [](Dialer d, Outcome& out) -> asio::awaitable<void> {
    out.r = co_await d.DialContext(Context::Background(), "tcp", "mx.example.test:25");
  };
  asio::co_spawn(io_, co(d, out), asio::detached);
  io_.restart();
  for (int i = 0; i < 100; ++i) {
    io_.poll();
    if (!clock_.Advance()) break;
  }
  ASSERT_TRUE(out.r) << out.r.error().Message();
  ASSERT_EQ(nd->calls.size(), 1u);
  EXPECT_EQ(nd->calls[0].network, "tcp4");
}

TEST(BindIfaceControl, ReportsByNetwork) {
  // Binding to a device that does not exist fails like any refused binding.
  auto ghost = std::make_shared<iface::Interface>();
  ghost->Name = "ghost-if9";
  auto v4 = netip::IPAddr::V4(192, 0, 2, 1);
  struct Case {
    const char* network;
    const char* address;
    netip::IPAddr destination;
    const char* want;  // "" for no error
  };
  const Case cases[] = {
      {"tcp4", "192.0.2.1:80", {}, "bind4: No such device"},
      {"udp4", "192.0.2.1:80", {}, "bind4: No such device"},
      {"tcp6", "[2001:db8::1]:80", {}, "bind6: No such device"},
      {"udp6", "[2001:db8::1]:80", v4, "bind6: No such device"},
      // A wildcard IPv6 socket meant for an IPv4 peer names both outcomes.
      {"udp6", ":0", v4, "bind6: No such device (bind4: No such device)"},
      {"udp6", ":0", netip::IPAddr::V6({0x20, 0x01, 0x0d, 0xb8}), "bind6: No such device"},
      // Networks of both families ignore the outcome.
      {"tcp", "192.0.2.1:80", {}, ""},
      {"udp", ":0", {}, ""},
      // Addresses that are not global unicast are never bound.
      {"tcp4", "127.0.0.1:80", {}, ""},
      {"tcp6", "[fe80::1]:80", {}, ""},
      {"udp4", "255.255.255.255:67", {}, ""},
      {"udp6", "[::]:0", v4, ""},
      {"udp4", "224.0.0.1:5353", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto err = detail::BindIfaceControl(ghost, c.destination)(c.network, c.address, fd);
    ::close(fd);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_TRUE(detail::BindIfaceControl(ghost, {})("tcp4", "", -1).Is(NetErrc::closed));
}

}  // namespace
}  // namespace veltrane::dialer
