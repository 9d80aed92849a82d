#include "core/component/loopback/loopback.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/tunnel/handle.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/testfakes.h"
#include "core/tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace veltrane::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using constant::RuleType;
using testfakes::EchoServer;
using testfakes::FakeProxy;
using testfakes::FakeRule;
using testfakes::LogCapture;
using ::testing::Contains;

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }

asio::awaitable<void> HandleAndSignal(net::ConnPtr c, MetadataPtr m, std::shared_ptr<runtime::AsyncEvent> done) {
  co_await DefaultTunnel()->HandleTCPConn(std::move(c), std::move(m));
  done->Set();
}

asio::awaitable<void> Wait(std::shared_ptr<runtime::AsyncEvent> ev) { (void)co_await ev->Wait(); }

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Writes each of the chunks (after its pause) and reads back as many bytes
// as it sent; then half-closes and reads to the end. Returns all it read.
struct Step {
  std::chrono::milliseconds pause;
  std::string data;
};
asio::awaitable<std::string> Client(net::ConnPtr c, std::vector<Step> steps) {
  std::string got;
  for (const auto& s : steps) {
    if (s.pause.count()) co_await Sleep(s.pause);
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size()));
    if (w.ec) co_return got + "<write error>";
    std::string part(s.data.size(), '\0');
    auto ec = co_await net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(part.data()), part.size()));
    if (ec) co_return got + "<read error>";
    got += part;
  }
  c->CloseWrite();
  uint8_t b[64];
  auto r = co_await c->Read(b);
  if (r.n > 0) got += "<extra>";
  if (!r.ec) got += "<no end>";
  c->Close();
  co_return got;
}

// What the client sees of a refused connection: the end, at once.
asio::awaitable<bool> SeesEnd(net::ConnPtr c) {
  uint8_t b[16];
  auto r = co_await c->Read(b);
  co_return r.n == 0 && r.ec;
}

struct Waits {
  std::vector<std::chrono::nanoseconds> d;
};
asio::awaitable<Error> Record(Waits* w, std::chrono::nanoseconds d) {
  w->d.push_back(d);
  co_return Error{};
}

class TcpTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(FindProcessMode::kOff);
    resolver::GlobalHosts.Store(std::make_shared<const resolver::hosts::Hosts>());
    resolver::GlobalEnhancer.Store(nullptr);
    echo_ = std::make_unique<EchoServer>(io_.get_executor());
    for (auto [name, type] : {std::pair{"DIRECT", AdapterType::kDirect}, {"GLOBAL", AdapterType::kSelector},
                              {"REJECT", AdapterType::kReject}, {"P1", AdapterType::kHttp}}) {
      auto p = std::make_shared<FakeProxy>(name, type);
      proxies_[name] = p;
    }
    Publish();
  }
  void TearDown() override {
    OnSuspend();
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    UpdateSniffer(nullptr);
    SetRetrySleeperForTest(nullptr);
    resolver::GlobalHosts.Store(std::make_shared<const resolver::hosts::Hosts>());
    resolver::GlobalEnhancer.Store(nullptr);
    echo_.reset();
    io_.poll();
  }
  void Publish() { UpdateProxies(ProxyMap(proxies_.begin(), proxies_.end()), {}); }
  FakeProxy& P(const std::string& name) { return static_cast<FakeProxy&>(*proxies_.at(name)); }

  MetadataPtr ToEcho(std::string host = "") {
    auto m = std::make_shared<Metadata>();
    m->Type = constant::Type::kSocks5;
    m->SrcIP = IP("127.0.0.1");
    m->SrcPort = 40000;
    if (host.empty()) {
      m->DstIP = IP("127.0.0.1");
    } else {
      m->Host = host;
    }
    m->DstPort = echo_->port;
    return m;
  }

  // Hands the server side of a loopback pair to the tunnel, runs the client
  // on the other side, and waits for the tunnel to finish.
  std::string Run(MetadataPtr m, std::vector<Step> steps) {
    auto pair = testing::MakeTcpPair(io_);
    auto done = std::make_shared<runtime::AsyncEvent>();
    runtime::Spawn(io_.get_executor(), HandleAndSignal(pair.server, m, done));
    std::string got = testing::RunCo(io_, Client(pair.client, std::move(steps)));
    testing::RunCo(io_, Wait(done));
    return got;
  }
  bool RunRefused(MetadataPtr m) {
    auto pair = testing::MakeTcpPair(io_);
    auto done = std::make_shared<runtime::AsyncEvent>();
    runtime::Spawn(io_.get_executor(), HandleAndSignal(pair.server, m, done));
    bool end = testing::RunCo(io_, SeesEnd(pair.client));
    testing::RunCo(io_, Wait(done));
    return end;
  }

  asio::io_context& io_ = testfakes::LongLivedIo();
  std::unique_ptr<EchoServer> echo_;
  std::map<std::string, constant::ProxyPtr> proxies_;
};

TEST_F(TcpTunnel, StatusGate) {
  UpdateRules({testfakes::MatchAll("P1")}, {}, {});
  SetAdmitWait(100ms);
  struct Case {
    void (*set)();
    constant::Type type;
    bool admitted;
  } cases[] = {
      {OnSuspend, constant::Type::kInner, false},
      {OnInnerLoading, constant::Type::kSocks5, false},
      {OnInnerLoading, constant::Type::kInner, true},
      {OnRunning, constant::Type::kSocks5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.type));
    c.set();
    LogCapture logs;
    auto m = ToEcho();
    m->Type = c.type;
    const int dials = P("P1").dials.load();
    if (c.admitted) {
      EXPECT_EQ(Run(m, {{0ms, "ping"}}), "ping");
      EXPECT_EQ(P("P1").dials.load(), dials + 1);
    } else {
      EXPECT_TRUE(RunRefused(m));
      EXPECT_EQ(P("P1").dials.load(), dials);
      // Refused only once the wait is over, and said so.
      const auto lines = logs.Starting("[TCP]");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("closed: the tunnel did not start within 100 ms"), std::string::npos) << lines[0];
    }
  }
  SetAdmitWait(30s);
}

// A connection that comes while the tunnel loads waits for it, then goes
// through: none is dropped in the window between accept and the load.
TEST_F(TcpTunnel, ConnectionDuringLoadWaitsForTheTunnel) {
  UpdateRules({testfakes::MatchAll("P1")}, {}, {});
  for (void (*loading)() : {OnSuspend, OnInnerLoading}) {
    loading();
    auto pair = testing::MakeTcpPair(io_);
    auto done = std::make_shared<runtime::AsyncEvent>();
    const int dials = P("P1").dials.load();
    runtime::Spawn(io_.get_executor(), HandleAndSignal(pair.server, ToEcho(), done));
    testing::RunCo(io_, Sleep(150ms));
    EXPECT_EQ(P("P1").dials.load(), dials) << "nothing dialled before the tunnel runs";
    OnRunning();
    EXPECT_EQ(testing::RunCo(io_, Client(pair.client, {{0ms, "early"}})), "early");
    testing::RunCo(io_, Wait(done));
    EXPECT_EQ(P("P1").dials.load(), dials + 1);
  }
}

TEST_F(TcpTunnel, EarlyClientBytesReachTheServerOnce) {
  UpdateRules({testfakes::MatchAll("P1")}, {}, {});
  P("P1").needHandshake = true;
  // The dial takes a while, so the request is buffered before it completes.
  auto* p1 = &P("P1");
  p1->dial = [p1](Context::Ptr, MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
    return [](FakeProxy* p, MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
      co_await Sleep(50ms);
      co_return co_await p->DialTCP(std::move(m));
    }(p1, std::move(m));
  };
  auto [up0, down0] = statistic::DefaultManager().Total();
  EXPECT_EQ(Run(ToEcho(), {{0ms, "hello"}, {0ms, " world"}}), "hello world");
  EXPECT_EQ(echo_->Received(), 11) << "the early bytes were not sent twice";
  ASSERT_EQ(P("P1").conns.size(), 1u);
  EXPECT_EQ(P("P1").conns[0]->writeSizes.front(), 5u) << "the request went out with the handshake";
  auto [up1, down1] = statistic::DefaultManager().Total();
  EXPECT_EQ(up1 - up0, 11) << "early bytes count once, as uploaded";
  EXPECT_EQ(down1 - down0, 11);
}

// The handshake waits for the client's first bytes up to 200 ms from the
// connection's start, not from the dial's end: bytes after a quick dial
// but within the window still go with it, later ones after it.
TEST_F(TcpTunnel, FirstWriteCarriesBytesThatCameWithinThePeek) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    size_t firstWrite;
  } cases[] = {{"within the window", 100ms, 5}, {"after it", 300ms, 0}};
  UpdateRules({testfakes::MatchAll("P1")}, {}, {});
  P("P1").needHandshake = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = P("P1").conns.size();
    const int64_t received = echo_->Received();
    EXPECT_EQ(Run(ToEcho(), {{c.after, "bytes"}}), "bytes");
    ASSERT_EQ(P("P1").conns.size(), before + 1);
    EXPECT_EQ(P("P1").conns.back()->writeSizes.front(), c.firstWrite);
    EXPECT_EQ(echo_->Received() - received, 5);
  }
}

// Started the listeners' way, with no task waiting for its end, a
// connection is relayed to its end all the same, by the splice pair or (a
// handshake keeps the wrapper in the path) by copies; then its tracker has
// left the table with the bytes of both directions and the client's socket
// is closed.
TEST_F(TcpTunnel, StartedConnectionRunsToItsEnd) {
  UpdateRules({testfakes::MatchAll("P1")}, {}, {});
  for (bool handshake : {false, true}) {
    SCOPED_TRACE(handshake ? "copies" : "splice");
    P("P1").needHandshake = handshake;
    auto& manager = statistic::DefaultManager();
    const uint64_t cursor = *manager.Snapshot(0).ClosedSeq;
    auto m = ToEcho();
    auto pair = testing::MakeTcpPair(io_);
    DefaultTunnel()->StartTCPConn(DefaultTunnel(), pair.server, m, "test conn");
    EXPECT_EQ(testing::RunCo(io_, Client(pair.client, {{0ms, "hello"}, {20ms, " world"}})), "hello world");
    statistic::TrackerInfoPtr closed;
    std::function<bool()> left = [&] {
      for (const auto& info : manager.Snapshot(cursor).Closed)
        if (info->Metadata == m) closed = info;
      return closed != nullptr;
    };
    ASSERT_TRUE(testing::RunCo(io_, testing::Eventually(left, 5s)));
    EXPECT_EQ(closed->UploadTotal.Load(), 11);
    EXPECT_EQ(closed->DownloadTotal.Load(), 11);
    EXPECT_TRUE(pair.server->Closed());
    manager.Range([&](const statistic::TrackerPtr& t) {
      EXPECT_NE(t->Info()->Metadata, m) << "still listed";
      return true;
    });
  }
}

TEST_F(TcpTunnel, FailingDialIsRetriedTenTimesWithGrowingWaits) {
  auto rule = std::make_shared<FakeRule>(RuleType::kDomain, "a.example", "P1",
                                         [](Metadata& m, const constant::RuleMatchHelper&) { return true; });
  UpdateRules({rule}, {}, {});
  P("P1").dial = [](Context::Ptr, MetadataPtr) { return testfakes::FailWith(Error::New("connection refused")); };
  Waits waits;
  SetRetrySleeperForTest([&waits](Context::Ptr, std::chrono::nanoseconds d) { return Record(&waits, d); });
  LogCapture logs;
  auto m = ToEcho();
  m->Host = "a.example";
  m->DstIP = {};
  m->DstPort = 443;
  EXPECT_TRUE(RunRefused(m));
  EXPECT_EQ(P("P1").dials.load(), 10);
  // One line for the failed dial, not one per attempt.
  EXPECT_EQ(logs.Starting("[TCP] dial P1").size(), 1u);
  EXPECT_EQ(logs.Count("[TCP] dial P1 (match Domain/a.example) 127.0.0.1:40000 --> a.example:443 error: "
                       "connection refused (after 10 attempts)"),
            1u);
  ASSERT_EQ(waits.d.size(), 10u) << "a wait after every attempt, the tenth too";
  EXPECT_EQ(waits.d[0], 10ms);
  for (size_t i = 1; i < waits.d.size(); ++i) {
    EXPECT_GE(waits.d[i], 10ms) << i;
    EXPECT_LE(waits.d[i], std::min<std::chrono::nanoseconds>(10ms * (1 << i), 1s)) << i;
  }
  EXPECT_TRUE(logs.Starting("[TCP] 127.0.0.1").empty()) << "no connection line for a failed dial";
}

// The dial's own time limit ends an attempt with nothing but that: the
// line keeps the error before it.
TEST_F(TcpTunnel, DialCutShortLogsTheErrorBeforeTheLimit) {
  UpdateRules({testfakes::MatchAll("P1")}, {}, {});
  auto* p1 = &P("P1");
  p1->dial = [p1](Context::Ptr ctx, MetadataPtr) {
    return [](FakeProxy* p, Context::Ptr ctx) -> asio::awaitable<Result<constant::ConnPtr>> {
      if (p->dials.load() == 1) co_return Error::New("no answer from the peer");
      co_await ctx->Wait();
      co_return ctx->Err();
    }(p1, std::move(ctx));
  };
  Waits waits;
  SetRetrySleeperForTest([&waits](Context::Ptr, std::chrono::nanoseconds d) { return Record(&waits, d); });
  LogCapture logs;
  EXPECT_TRUE(RunRefused(ToEcho()));
  EXPECT_EQ(P("P1").dials.load(), 2);
  const auto lines = logs.Starting("[TCP] dial P1 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" error: no answer from the peer (after 2 attempts, the last cut short by the dial's time "
                          "limit)"),
            std::string::npos)
      << lines[0];
}

TEST_F(TcpTunnel, ErrorsRetryingCannotCureStopAtOnce) {
  UpdateRules({}, {}, {});
  Waits waits;
  SetRetrySleeperForTest([&waits](Context::Ptr, std::chrono::nanoseconds d) { return Record(&waits, d); });
  for (const Error& cause :
       {resolver::ErrIPNotFound, resolver::ErrIPVersion, resolver::ErrIPv6Disabled, loopback::ErrReject}) {
    SCOPED_TRACE(cause.Message());
    P("DIRECT").dials = 0;
    P("DIRECT").dial = [cause](Context::Ptr, MetadataPtr) {
      return testfakes::FailWith(Error::Wrap("dial a.example", cause));
    };
    LogCapture logs;
    EXPECT_TRUE(RunRefused(ToEcho()));
    EXPECT_EQ(P("DIRECT").dials.load(), 1);
    EXPECT_EQ(logs.Starting("[TCP] dial DIRECT 127.0.0.1:40000 --> 127.0.0.1:").size(), 1u);
  }
  EXPECT_TRUE(waits.d.empty());
}

TEST_F(TcpTunnel, RejectedFirstWriteIsNotRetried) {
  UpdateRules({testfakes::MatchAll("REJECT")}, {}, {});
  auto* rej = &P("REJECT");
  rej->needHandshake = true;
  rej->dial = [rej](Context::Ptr, MetadataPtr m) {
    return [](FakeProxy* p, MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
      auto c = co_await p->DialTCP(std::move(m));
      if (c.ok()) static_cast<testfakes::ChainedConn&>(**c).FailFirstWrite();
      co_return c;
    }(rej, std::move(m));
  };
  LogCapture logs;
  EXPECT_TRUE(RunRefused(ToEcho()));
  EXPECT_EQ(rej->dials.load(), 1);
  EXPECT_EQ(logs.Count(fmt::format("[TCP] 127.0.0.1:40000 --> 127.0.0.1:{} match Match using REJECT", echo_->port)),
            1u);
  EXPECT_TRUE(logs.Starting("[TCP] dial").empty());
}

TEST_F(TcpTunnel, HostsEntryGivesTheAddressToDial) {
  auto hosts = resolver::hosts::ParseHosts({{"echo.test", {"127.0.0.1"}}},
                                           [] { return Result<std::vector<netip::IPAddr>>(std::vector<netip::IPAddr>{}); });
  ASSERT_TRUE(hosts.ok());
  resolver::GlobalHosts.Store(*hosts);
  UpdateRules({testfakes::DomainRule("echo.test", "P1")}, {}, {});
  LogCapture logs;
  auto m = ToEcho("echo.test");
  EXPECT_EQ(Run(m, {{0ms, "x"}}), "x");
  ASSERT_EQ(P("P1").dialed.size(), 1u);
  EXPECT_EQ(P("P1").dialed[0].Host, "") << "the proxy is asked for the address, not the name";
  EXPECT_EQ(P("P1").dialed[0].DstIP, IP("127.0.0.1"));
  EXPECT_EQ(m->Host, "echo.test");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::kHosts);
  EXPECT_EQ(logs.Count(fmt::format("[TCP] 127.0.0.1:40000 --> echo.test:{} match Domain(echo.test) using P1",
                                   echo_->port)),
            1u);
}

// With several addresses for a name, the one a rule matched is the one
// dialled, connection after connection.
TEST_F(TcpTunnel, HostsAddressMatchedIsTheAddressDialled) {
  auto hosts = resolver::hosts::ParseHosts({{"multi.test", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}}},
                                           [] { return Result<std::vector<netip::IPAddr>>(std::vector<netip::IPAddr>{}); });
  ASSERT_TRUE(hosts.ok());
  resolver::GlobalHosts.Store(*hosts);
  std::vector<netip::IPAddr> matched;
  auto byIP = std::make_shared<FakeRule>(RuleType::kIPCIDR, "192.0.2.0/24", "P1",
                                         [&matched](Metadata& m, const constant::RuleMatchHelper& h) {
                                           h.ResolveIP();
                                           matched.push_back(m.DstIP);
                                           return true;
                                         });
  UpdateRules({byIP}, {}, {});
  // The documentation addresses are not on this machine: reach the echo
  // server whatever address the record names.
  P("P1").dial = [p = &P("P1"), port = echo_->port](Context::Ptr, MetadataPtr m) {
    return [](FakeProxy* p, uint16_t port, MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
      auto local = m->Clone();
      local->DstIP = IP("127.0.0.1");
      local->DstPort = port;
      co_return co_await p->DialTCP(std::move(local));
    }(p, port, std::move(m));
  };
  constexpr size_t kConns = 40;
  for (size_t i = 0; i < kConns; ++i) EXPECT_EQ(Run(ToEcho("multi.test"), {{0ms, "x"}}), "x");
  ASSERT_EQ(matched.size(), kConns);
  ASSERT_EQ(P("P1").dialed.size(), kConns);
  std::set<netip::IPAddr> seen;
  for (size_t i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(P("P1").dialed[i].Host, "");
    EXPECT_EQ(P("P1").dialed[i].DstIP, matched[i]);
    seen.insert(matched[i]);
  }
  // Still a random pick among the entry's addresses.
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(TcpTunnel, ConnectionLineForms) {
  auto group = std::make_shared<FakeProxy>("Proxy", AdapterType::kSelector);
  // The group's connections carry the member and then the group.
  group->dial = [g = group.get(), m1 = &P("P1")](Context::Ptr, MetadataPtr m) {
    return [](FakeProxy* g, FakeProxy* member, MetadataPtr m) -> asio::awaitable<Result<constant::ConnPtr>> {
      auto c = co_await member->DialTCP(std::move(m));
      if (c.ok()) (*c)->AppendToChains(*g);
      co_return c;
    }(g, m1, std::move(m));
  };
  proxies_["Proxy"] = group;
  Publish();
  const std::string dst = fmt::format("127.0.0.1:{}", echo_->port);
  auto anyDomain = std::make_shared<FakeRule>(RuleType::kDomainSuffix, "example.com", "Proxy",
                                              [](Metadata&, const constant::RuleMatchHelper&) { return true; });
  struct Case {
    std::string name;
    TunnelMode mode;
    RuleList rules;
    std::string special;
    std::string want;
  } cases[] = {
      {"a rule with a payload", TunnelMode::kRule, {anyDomain}, "",
       "[TCP] 127.0.0.1:40000 --> " + dst + " match DomainSuffix(example.com) using Proxy[P1]"},
      {"a rule without a payload", TunnelMode::kRule, {testfakes::MatchAll("P1")}, "",
       "[TCP] 127.0.0.1:40000 --> " + dst + " match Match using P1"},
      {"no rule matched", TunnelMode::kRule, {}, "", "[TCP] 127.0.0.1:40000 --> " + dst + " doesn't match any rule using DIRECT"},
      {"global mode", TunnelMode::kGlobal, {}, "", "[TCP] 127.0.0.1:40000 --> " + dst + " using GLOBAL"},
      {"direct mode", TunnelMode::kDirect, {}, "", "[TCP] 127.0.0.1:40000 --> " + dst + " using DIRECT"},
      {"a special proxy", TunnelMode::kGlobal, {}, "Proxy", "[TCP] 127.0.0.1:40000 --> " + dst + " using Proxy[P1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetMode(c.mode);
    UpdateRules(c.rules, {}, {});
    LogCapture logs;
    auto m = ToEcho();
    m->SpecialProxy = c.special;
    EXPECT_EQ(Run(m, {{0ms, "x"}}), "x");
    EXPECT_THAT(logs.Messages(), Contains(c.want));
  }
}

TEST_F(TcpTunnel, RecordsThatCannotBeHandled) {
  {
    LogCapture logs;
    auto m = std::make_shared<Metadata>();
    m->SrcIP = IP("127.0.0.1");
    m->SrcPort = 40000;
    m->DstPort = 80;
    EXPECT_TRUE(RunRefused(m));
    auto lines = logs.Starting("[Metadata] not valid: &constant.Metadata{NetWork:tcp, Type:HTTP, SrcIP:127.0.0.1, "
                               "DstIP:invalid IP,");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DstPort:80,"), std::string::npos);
    EXPECT_NE(lines[0].find("Host:\"\","), std::string::npos);
  }
  {
    LogCapture logs;
    auto m = ToEcho();
    m->SpecialProxy = "nope";
    EXPECT_TRUE(RunRefused(m));
    EXPECT_EQ(logs.Count("[Metadata] parse failed: proxy nope not found"), 1u);
  }
}

// Finds the host name "echo.test" in every connection.
class NamingSniffer : public SnifferDispatcher {
 public:
  bool Enable() const override { return true; }
  asio::awaitable<bool> TCPSniff(std::shared_ptr<net::BufferedConn>, MetadataPtr m) override {
    m->Host = "echo.test";
    m->DstIP = {};
    co_return true;
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr, constant::PacketSenderPtr s) override { return s; }
};

TEST_F(TcpTunnel, FakeAddressWithoutRecordUnlessSniffingFindsTheHost) {
  resolver::GlobalEnhancer.Store(std::make_shared<testfakes::FakeEnhancer>());
  auto hosts = resolver::hosts::ParseHosts({{"echo.test", {"127.0.0.1"}}},
                                           [] { return Result<std::vector<netip::IPAddr>>(std::vector<netip::IPAddr>{}); });
  resolver::GlobalHosts.Store(*hosts);
  UpdateRules({testfakes::DomainRule("echo.test", "P1")}, {}, {});
  auto fake = [this] {
    auto m = ToEcho();
    m->DstIP = IP("198.18.0.99");
    return m;
  };
  {
    LogCapture logs;
    EXPECT_TRUE(RunRefused(fake()));
    EXPECT_EQ(logs.Count("[Metadata PreHandle] error: fake DNS record 198.18.0.99 missing"), 1u);
    EXPECT_EQ(logs.Count(fmt::format("[Metadata PreHandle] failed to sniff a domain for connection 127.0.0.1:40000 "
                                     "--> 198.18.0.99:{}, give up",
                                     echo_->port)),
              1u);
  }
  UpdateSniffer(std::make_shared<NamingSniffer>());
  EXPECT_EQ(Run(fake(), {{0ms, "sniffed"}}), "sniffed");
  EXPECT_EQ(P("P1").dials.load(), 1);
}

}  // namespace
}  // namespace veltrane::tunnel
