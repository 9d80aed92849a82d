#include "core/tunnel/match.h"

#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"
#include "core/tunnel/testfakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace veltrane::tunnel {
namespace {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using constant::RuleMatchHelper;
using constant::RuleType;
using testfakes::FakeProxy;
using testfakes::FakeEnhancer;
using testfakes::FakeRule;
using testfakes::LogCapture;
using ::testing::Contains;
using ::testing::Not;

netip::IPAddr IP(const char* s) { return *netip::IPAddr::Parse(s); }

class FakeResolver : public resolver::Resolver {
 public:
  bool Invalid() const override { return true; }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr, std::string host) override { return Answer(host); }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr, std::string host) override {
    return Answer(host);
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr, std::string host) override {
    return Answer(host);
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string) override {
    co_return Error::New("no ech");
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg&) override {
    co_return Error::New("no exchange");
  }
  void ClearCache() override {}
  void ResetConnection() override {}

  std::map<std::string, netip::IPAddr> table;
  std::atomic<int> lookups{0};

 private:
  asio::awaitable<Result<resolver::IPList>> Answer(std::string host) {
    ++lookups;
    auto it = table.find(host);
    if (it == table.end()) co_return resolver::ErrIPNotFound;
    co_return resolver::IPList{it->second};
  }
};

resolver::hosts::HostsPtr MakeHosts(std::vector<resolver::hosts::HostEntry> entries) {
  auto h = resolver::hosts::ParseHosts(entries, [] { return Result<std::vector<netip::IPAddr>>(std::vector<netip::IPAddr>{}); });
  EXPECT_TRUE(h.ok()) << h.error().Message();
  return *h;
}

// Resets the tunnel's state and the resolver facade for every test.
class TunnelState : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(FindProcessMode::kStrict);
    UpdateRules({}, {}, {});
    SetProcessLookup({});
    resolver::GlobalResolver.Store(nullptr);
    resolver::GlobalEnhancer.Store(nullptr);
    resolver::GlobalHosts.Store(std::make_shared<const resolver::hosts::Hosts>());

    Add("DIRECT", AdapterType::kDirect);
    Add("REJECT", AdapterType::kReject);
    Add("GLOBAL", AdapterType::kSelector);
    Add("P1", AdapterType::kHttp);
    Add("P2", AdapterType::kSocks5);
    auto pass = Add("PASS", AdapterType::kPass);
    Add("G-PASS", AdapterType::kSelector)->next = pass;
    auto pr = Add("PR", AdapterType::kPassRule);
    Add("G-PR", AdapterType::kSelector)->next = pr;
    Add("NOUDP", AdapterType::kHttp)->udp = false;
    Put(testfakes::Rematch("RM-SUB", "", "sub"));
    Put(testfakes::Rematch("RM-NAME", "again", ""));
    Put(testfakes::Rematch("RM-CYCLE", "", ""));
    auto fail = std::make_shared<FakeProxy>("RM-FAIL", AdapterType::kRematch);
    fail->dial = [](Context::Ptr, MetadataPtr) { return testfakes::FailWith(Error::New("boom")); };
    Put(fail);
    Publish();
  }
  void TearDown() override {
    UpdateProxies({}, {});
    UpdateRules({}, {}, {});
    SetMode(TunnelMode::kRule);
    SetFindProcessMode(FindProcessMode::kStrict);
    SetProcessLookup({});
    resolver::GlobalResolver.Store(nullptr);
    resolver::GlobalEnhancer.Store(nullptr);
    resolver::GlobalHosts.Store(std::make_shared<const resolver::hosts::Hosts>());
  }

  std::shared_ptr<FakeProxy> Add(const std::string& name, AdapterType t) {
    auto p = std::make_shared<FakeProxy>(name, t);
    proxies_[name] = p;
    return p;
  }
  void Put(std::shared_ptr<FakeProxy> p) { proxies_[p->Name()] = p; }
  void Publish() {
    ProxyMap m(proxies_.begin(), proxies_.end());
    UpdateProxies(m, {});
  }

  Result<Resolution> Resolve(MetadataPtr m) { return testing::RunCo(io_, resolveMetadata(std::move(m))); }

  asio::io_context& io_ = testfakes::LongLivedIo();
  std::map<std::string, constant::ProxyPtr> proxies_;
};

MetadataPtr Record(std::string host, constant::NetWork net = constant::NetWork::kTCP) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = net;
  m->Type = constant::Type::kSocks5;
  m->SrcIP = IP("127.0.0.1");
  m->SrcPort = 40000;
  m->Host = std::move(host);
  m->DstPort = 443;
  return m;
}

std::shared_ptr<FakeRule> When(RuleType t, std::string payload, std::string target,
                               std::function<bool(Metadata&)> pred) {
  return std::make_shared<FakeRule>(t, std::move(payload), std::move(target),
                                    [pred](Metadata& m, const RuleMatchHelper&) { return pred(m); });
}

TEST_F(TunnelState, MatchCases) {
  struct Case {
    std::string name;
    RuleList rules;
    SubRules subRules;
    std::function<void(Metadata&)> setup;
    TunnelMode mode;
    std::string want;          // proxy name
    std::string wantRule;      // "" for none, else "Type(payload)" or "Type"
    std::vector<std::string> logs;  // records expected among the published ones
    std::string error;         // resolveMetadata's error, when it fails
  };
  auto any = [](Metadata&) { return true; };
  auto isA = [](Metadata& m) { return m.Host == "a.com"; };
  const Case cases[] = {
      {"empty rules give DIRECT", {}, {}, nullptr, TunnelMode::kRule, "DIRECT", "", {"[Rule] use default rules"}, ""},
      {"a target missing from the proxies is passed over",
       {When(RuleType::kMatch, "", "MISSING", any), When(RuleType::kDomain, "a.com", "P1", isA)},
       {}, nullptr, TunnelMode::kRule, "P1", "Domain(a.com)", {}, ""},
      {"Pass continues with the next rule",
       {When(RuleType::kDomain, "a.com", "PASS", isA), When(RuleType::kMatch, "", "P2", any)},
       {}, nullptr, TunnelMode::kRule, "P2", "Match", {"PASS match Pass rule"}, ""},
      {"a group that leads to Pass continues too",
       {When(RuleType::kDomain, "a.com", "G-PASS", isA), When(RuleType::kMatch, "", "P2", any)},
       {}, nullptr, TunnelMode::kRule, "P2", "Match", {"PASS match Pass rule"}, ""},
      {"PassRule is a plain target in the walk",
       {When(RuleType::kMatch, "", "PR", any)}, {}, nullptr, TunnelMode::kRule, "PR", "Match", {}, ""},
      {"udp passes over a target without UDP",
       {When(RuleType::kMatch, "", "NOUDP", any), When(RuleType::kDomain, "a.com", "P1", isA)},
       {}, [](Metadata& m) { m.NetWork = constant::NetWork::kUDP; }, TunnelMode::kRule, "P1", "Domain(a.com)",
       {"NOUDP UDP is not supported"}, ""},
      {"tcp takes the same target",
       {When(RuleType::kMatch, "", "NOUDP", any), When(RuleType::kDomain, "a.com", "P1", isA)},
       {}, nullptr, TunnelMode::kRule, "NOUDP", "Match", {}, ""},
      {"Rematch to a sub-rule list restarts there",
       {When(RuleType::kDomain, "a.com", "RM-SUB", isA), When(RuleType::kMatch, "", "P1", any)},
       {{"sub", {When(RuleType::kMatch, "", "P2", any)}}}, nullptr, TunnelMode::kRule, "P2", "Match",
       {"RM-SUB match Rematch rule", "[Rule] rematch proxy RM-SUB update metadata to rematch-name=\"\" sub-rule=\"sub\"",
        "[Rule] use sub rules"},
       ""},
      {"Rematch without a sub-rule restarts the same list",
       {When(RuleType::kRematchName, "", "RM-NAME", [](Metadata& m) { return m.RematchName.empty(); }),
        When(RuleType::kRematchName, "again", "P2", [](Metadata& m) { return m.RematchName == "again"; })},
       {}, nullptr, TunnelMode::kRule, "P2", "RematchName(again)",
       {"[Rule] rematch proxy RM-NAME update metadata to rematch-name=\"again\" sub-rule=\"\""}, ""},
      {"the same Rematch twice is a cycle",
       {When(RuleType::kMatch, "", "RM-CYCLE", any)}, {}, nullptr, TunnelMode::kRule, "RM-CYCLE", "Match",
       {"RM-CYCLE match Rematch rule", "[Rule] rematch cycle detected on RM-CYCLE"}, ""},
      {"a failing Rematch ends the walk with it",
       {When(RuleType::kMatch, "", "RM-FAIL", any), When(RuleType::kMatch, "", "P1", any)}, {}, nullptr,
       TunnelMode::kRule, "RM-FAIL", "Match", {"[Rule] rematch proxy RM-FAIL failed to update metadata: boom"}, ""},
      {"special rules pick the sub-rule list", {When(RuleType::kMatch, "", "P1", any)},
       {{"sub", {When(RuleType::kMatch, "", "P2", any)}}}, [](Metadata& m) { m.SpecialRules = "sub"; },
       TunnelMode::kRule, "P2", "Match", {"[Rule] use sub rules"}, ""},
      {"a special proxy bypasses the mode", {When(RuleType::kMatch, "", "P1", any)}, {},
       [](Metadata& m) { m.SpecialProxy = "DIRECT"; }, TunnelMode::kGlobal, "DIRECT", "", {}, ""},
      {"a missing special proxy", {}, {}, [](Metadata& m) { m.SpecialProxy = "nope"; }, TunnelMode::kRule, "", "", {},
       "proxy nope not found"},
      {"global mode ignores the rules", {When(RuleType::kMatch, "", "P1", any)}, {}, nullptr, TunnelMode::kGlobal,
       "GLOBAL", "", {}, ""},
      {"direct mode ignores the rules", {When(RuleType::kMatch, "", "P1", any)}, {}, nullptr, TunnelMode::kDirect,
       "DIRECT", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRules(c.rules, std::make_shared<const SubRules>(c.subRules), {});
    SetMode(c.mode);
    auto m = Record("a.com");
    if (c.setup) c.setup(*m);
    LogCapture logs;
    auto r = Resolve(m);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->proxy);
    EXPECT_EQ(r->proxy->Name(), c.want);
    if (c.wantRule.empty()) {
      EXPECT_FALSE(r->rule);
    } else {
      ASSERT_TRUE(r->rule);
      std::string text(String(r->rule->RuleType()));
      if (!r->rule->Payload().empty()) text += "(" + r->rule->Payload() + ")";
      EXPECT_EQ(text, c.wantRule);
    }
    auto seen = logs.Messages();
    for (const auto& l : c.logs) EXPECT_THAT(seen, Contains(l));
    if (c.mode != TunnelMode::kRule) {
      for (const auto& rule : c.rules) {
        EXPECT_EQ(static_cast<FakeRule&>(*rule).calls.load(), 0) << "no rule runs outside rule mode";
      }
    }
  }
}

TEST_F(TunnelState, RematchRestartsFromTheFirstRule) {
  auto first = When(RuleType::kRematchName, "", "RM-NAME", [](Metadata& m) { return m.RematchName.empty(); });
  auto second = When(RuleType::kRematchName, "again", "P2", [](Metadata& m) { return m.RematchName == "again"; });
  UpdateRules({first, second}, {}, {});
  auto m = Record("a.com");
  auto r = Resolve(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(first->calls.load(), 2);
  EXPECT_EQ(second->calls.load(), 1) << "the first walk ends at the rematch";
  EXPECT_EQ(m->RematchName, "again");
}

TEST_F(TunnelState, CheckPassRuleFollowsTheChain) {
  std::map<std::string, bool> answers;
  auto probe = std::make_shared<FakeRule>(RuleType::kMatch, "", "P1", [&answers](Metadata&, const RuleMatchHelper& h) {
    for (const char* n : {"PR", "G-PR", "P1", "G-PASS", "MISSING"}) answers[n] = h.CheckPassRule(n);
    return true;
  });
  UpdateRules({probe}, {}, {});
  ASSERT_TRUE(Resolve(Record("a.com")).ok());
  EXPECT_EQ(answers, (std::map<std::string, bool>{
                         {"PR", true}, {"G-PR", true}, {"P1", false}, {"G-PASS", false}, {"MISSING", false}}));
}

TEST_F(TunnelState, LazyResolutionHappensOnceAndOnlyWhenAsked) {
  auto dns = std::make_shared<FakeResolver>();
  dns->table["a.com"] = IP("192.0.2.7");
  resolver::GlobalResolver.Store(dns);
  // Two IP rules ask for the address; a domain rule before them does not.
  auto domain = When(RuleType::kDomain, "x.com", "P1", [](Metadata& m) { return m.Host == "x.com"; });
  auto ip1 = std::make_shared<FakeRule>(RuleType::kIPCIDR, "203.0.113.0/24", "P1",
                                        [](Metadata& m, const RuleMatchHelper& h) {
                                          h.ResolveIP();
                                          return m.DstIP == IP("203.0.113.1");
                                        });
  auto ip2 = std::make_shared<FakeRule>(RuleType::kIPCIDR, "192.0.2.0/24", "P2",
                                        [](Metadata& m, const RuleMatchHelper& h) {
                                          h.ResolveIP();
                                          return m.DstIP == IP("192.0.2.7");
                                        });
  UpdateRules({domain, ip1, ip2}, {}, {});
  {
    LogCapture logs;
    auto m = Record("a.com");
    auto r = Resolve(m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->proxy->Name(), "P2");
    EXPECT_EQ(m->DstIP, IP("192.0.2.7"));
    EXPECT_EQ(dns->lookups.load(), 1);
    EXPECT_EQ(logs.Count("[DNS] a.com --> 192.0.2.7"), 1u);
  }
  {
    // A failed lookup is not tried again by the next rule.
    LogCapture logs;
    auto m = Record("b.com");
    auto r = Resolve(m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->proxy->Name(), "DIRECT");
    EXPECT_FALSE(m->DstIP.IsValid());
    EXPECT_EQ(dns->lookups.load(), 2);
    auto failed = logs.Starting("[DNS] resolve b.com error: couldn't find ip");
    EXPECT_EQ(failed.size(), 1u);
  }
  {
    // A hosts entry answers before any rule, so nothing is looked up.
    resolver::GlobalHosts.Store(MakeHosts({{"a.com", {"192.0.2.7"}}}));
    auto m = Record("a.com");
    auto r = Resolve(m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->proxy->Name(), "P2");
    EXPECT_EQ(dns->lookups.load(), 2);
  }
  {
    // An address destination resolves nothing.
    auto m = Record("");
    m->DstIP = IP("192.0.2.7");
    ASSERT_TRUE(Resolve(m).ok());
    EXPECT_EQ(dns->lookups.load(), 2);
  }
}

// Rules that need the address or the process are asked on the task's own
// thread; only the process lookup, which reads system tables, runs
// elsewhere, and each lookup happens once.
TEST_F(TunnelState, RulesThatWaitForLookupsAreMatchedOnTheCallingThread) {
  auto dns = std::make_shared<FakeResolver>();
  dns->table["a.com"] = IP("192.0.2.7");
  resolver::GlobalResolver.Store(dns);
  std::mutex mu;
  std::vector<std::thread::id> matchedOn, lookedUpOn;
  ProcessLookup lookup;
  lookup.FindProcessName = [&](std::string_view, const netip::IPAddr&, uint16_t,
                               std::span<const netip::AddrPort>) -> Result<ProcessInfo> {
    std::lock_guard lk(mu);
    lookedUpOn.push_back(std::this_thread::get_id());
    return ProcessInfo{1000, "/usr/bin/curl"};
  };
  SetProcessLookup(lookup);
  auto both = std::make_shared<FakeRule>(RuleType::kAND, "((IP-CIDR,192.0.2.0/24),(PROCESS-NAME,curl))", "P1",
                                         [&](Metadata& m, const RuleMatchHelper& h) {
                                           {
                                             std::lock_guard lk(mu);
                                             matchedOn.push_back(std::this_thread::get_id());
                                           }
                                           h.ResolveIP();
                                           if (h.FindProcess) h.FindProcess();
                                           return m.DstIP == IP("192.0.2.7") && m.Process == "curl";
                                         });
  UpdateRules({both}, {}, {});
  auto r = Resolve(Record("a.com"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->proxy->Name(), "P1");
  EXPECT_EQ(dns->lookups.load(), 1);
  std::lock_guard lk(mu);
  ASSERT_FALSE(matchedOn.empty());
  for (auto id : matchedOn) EXPECT_EQ(id, std::this_thread::get_id());
  ASSERT_EQ(lookedUpOn.size(), 1u);
  EXPECT_NE(lookedUpOn[0], std::this_thread::get_id());
}

TEST_F(TunnelState, ProcessLookupFollowsTheFindProcessMode) {
  std::atomic<int> finds{0};
  ProcessLookup lookup;
  lookup.FindProcessName = [&finds](std::string_view network, const netip::IPAddr& ip, uint16_t port,
                                    std::span<const netip::AddrPort> peers) -> Result<ProcessInfo> {
    ++finds;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(ip, IP("127.0.0.1"));
    EXPECT_EQ(port, 40000);
    // The inbound address first, then the destination.
    EXPECT_EQ(peers.size(), 2u);
    if (peers.size() == 2) EXPECT_EQ(peers[1].port, 443);
    return ProcessInfo{1000, "/usr/bin/curl"};
  };
  SetProcessLookup(lookup);

  auto asks = std::make_shared<FakeRule>(RuleType::kProcessName, "curl", "P1",
                                         [](Metadata& m, const RuleMatchHelper& h) {
                                           if (h.FindProcess) {
                                             h.FindProcess();
                                             h.FindProcess();
                                           }
                                           return m.Process == "curl";
                                         });
  auto other = When(RuleType::kDomain, "a.com", "P2", [](Metadata& m) { return m.Host == "a.com"; });
  struct Case {
    std::string name;
    FindProcessMode fpm;
    TunnelMode mode;
    constant::Type type;
    RuleList rules;
    int wantFinds;
    std::string wantProcess;
  } cases[] = {
      {"strict: looked up when a rule asks, once", FindProcessMode::kStrict, TunnelMode::kRule,
       constant::Type::kSocks5, {asks}, 1, "curl"},
      {"strict: not looked up when no rule asks", FindProcessMode::kStrict, TunnelMode::kRule,
       constant::Type::kSocks5, {other}, 0, ""},
      {"always: looked up at once, even in global mode", FindProcessMode::kAlways, TunnelMode::kGlobal,
       constant::Type::kSocks5, {}, 1, "curl"},
      {"always: rules get no lookup function", FindProcessMode::kAlways, TunnelMode::kRule, constant::Type::kSocks5,
       {asks}, 1, "curl"},
      {"off: never", FindProcessMode::kOff, TunnelMode::kRule, constant::Type::kSocks5, {asks}, 0, ""},
      {"inner connections never", FindProcessMode::kAlways, TunnelMode::kRule, constant::Type::kInner, {asks}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finds = 0;
    SetFindProcessMode(c.fpm);
    SetMode(c.mode);
    UpdateRules(c.rules, {}, {});
    auto m = Record("a.com");
    m->Type = c.type;
    ASSERT_TRUE(Resolve(m).ok());
    EXPECT_EQ(finds.load(), c.wantFinds);
    EXPECT_EQ(m->Process, c.wantProcess);
    if (c.wantFinds) {
      EXPECT_EQ(m->ProcessPath, "/usr/bin/curl");
      EXPECT_EQ(m->Uid, 1000u);
    }
  }

  // A package name wins over the executable's name; a failure is logged.
  lookup.FindPackageName = [](const Metadata&) -> Result<std::string> { return std::string("com.example.app"); };
  SetProcessLookup(lookup);
  SetFindProcessMode(FindProcessMode::kAlways);
  auto m = Record("a.com");
  ASSERT_TRUE(Resolve(m).ok());
  EXPECT_EQ(m->Process, "com.example.app");

  ProcessLookup failing;
  failing.FindProcessName = [](std::string_view, const netip::IPAddr&, uint16_t,
                               std::span<const netip::AddrPort>) -> Result<ProcessInfo> {
    return Error::New("process not found");
  };
  SetProcessLookup(failing);
  LogCapture logs;
  auto m2 = Record("a.com");
  ASSERT_TRUE(Resolve(m2).ok());
  EXPECT_EQ(logs.Count("[Process] find process error for a.com: process not found"), 1u);
  EXPECT_EQ(m2->Process, "");
}

TEST_F(TunnelState, MissingBuiltInsFailInsteadOfHandingOutNothing) {
  UpdateProxies({}, {});
  auto r = Resolve(Record("a.com"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "proxy DIRECT not found");
  SetMode(TunnelMode::kGlobal);
  r = Resolve(Record("a.com"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "proxy GLOBAL not found");
}

TEST(FixMetadata, Cases) {
  struct Case {
    std::string host;
    std::string dst;
    std::string wantHost;
    std::string wantDst;
  } cases[] = {
      {"10.0.0.1", "", "", "10.0.0.1"},
      {"::ffff:10.0.0.2", "", "", "10.0.0.2"},
      {"2001:db8::1", "", "", "2001:db8::1"},
      {"", "::ffff:192.0.2.1", "", "192.0.2.1"},
      {"example.com", "", "example.com", ""},
      {"example.com", "::ffff:192.0.2.1", "example.com", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = IP(c.dst.c_str());
    fixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.wantDst) << c.host;
  }
}

TEST_F(TunnelState, PreHandleMetadataCases) {
  auto enhancer = std::make_shared<FakeEnhancer>();
  enhancer->records["198.18.0.7"] = "fake.example";
  enhancer->records["203.0.113.9"] = "mapped.example";
  enhancer->records["203.0.113.10"] = "hosted.example";
  resolver::GlobalHosts.Store(MakeHosts({{"hosted.example", {"192.0.2.44"}}, {"alias.example", {"real.example"}}}));
  struct Case {
    std::string name;
    bool withEnhancer;
    std::string host, dst;
    std::string wantHost, wantDst;
    constant::DNSMode wantMode;
    std::string error;
  } cases[] = {
      {"a fake address with a record", true, "", "198.18.0.7", "fake.example", "", constant::DNSMode::kFakeIP, ""},
      {"a mapped address with a record", true, "", "203.0.113.9", "mapped.example", "203.0.113.9",
       constant::DNSMode::kRedirHost, ""},
      {"a mapped name with a hosts entry takes its address", true, "", "203.0.113.10", "hosted.example",
       "192.0.2.44", constant::DNSMode::kRedirHost, ""},
      {"a fake address without a record", true, "", "198.18.0.99", "", "198.18.0.99", constant::DNSMode::kNormal,
       "fake DNS record 198.18.0.99 missing"},
      {"a real address without a record", true, "", "192.0.2.1", "", "192.0.2.1", constant::DNSMode::kNormal, ""},
      {"a name goes through the hosts aliases", true, "alias.example", "", "real.example", "",
       constant::DNSMode::kNormal, ""},
      {"no enhancer: only the aliases", false, "alias.example", "", "real.example", "", constant::DNSMode::kNormal,
       ""},
      {"no enhancer: a fake-looking address is left alone", false, "", "198.18.0.99", "", "198.18.0.99",
       constant::DNSMode::kNormal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver::GlobalEnhancer.Store(c.withEnhancer ? resolver::EnhancerPtr(enhancer) : nullptr);
    Metadata m;
    m.Host = c.host;
    if (!c.dst.empty()) m.DstIP = IP(c.dst.c_str());
    Error err = preHandleMetadata(m);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(m.Host, c.wantHost);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.wantDst);
    EXPECT_EQ(m.DNSMode, c.wantMode);
  }
}

}  // namespace
}  // namespace veltrane::tunnel
