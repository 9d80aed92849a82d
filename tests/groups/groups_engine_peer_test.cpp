// The four group types inside the real engine: curl sends requests through
// the mixed port, a rule per destination address picks a group, and the
// origin tells from the source address which member carried each request
// (microsocks from 127.0.0.2/.3/.5, tinyproxy from .4, DIRECT from .1).
#include "tests/groups/peers.h"

#include <set>
#include <sstream>

namespace veltrane::peers {
namespace {

const std::string kEngine = VELTRANE_ENGINE_BINARY;

class Engine {
 public:
  // body: the proxies, proxy-groups and rules sections. The port listens a
  // moment before the tunnel runs, so the engine counts as started once a
  // probe (127.0.0.99, sent DIRECT by a first rule) gets through.
  Engine(const std::string& body, const Origin& o) : port_(vt::FreePort()) {
    std::string text = body;
    text.replace(text.find("rules:\n"), 7, "rules:\n  - IP-CIDR,127.0.0.99/32,DIRECT\n");
    dir_.Write("config.yaml", "mixed-port: " + std::to_string(port_) + "\nlog-level: debug\n" + text);
    proc_ = std::make_unique<vt::Process>(
        std::vector<std::string>{kEngine, "-d", dir_.Path(), "-f", dir_.File("config.yaml")});
    if (!vt::WaitForPort(port_, 20s)) throw std::runtime_error("engine did not start: " + proc_->Output());
    if (!WaitFor([&] { return Who(o, "127.0.0.99") == "127.0.0.1"; })) {
      throw std::runtime_error("engine does not carry traffic: " + proc_->Output());
    }
  }
  ~Engine() {
    proc_->Kill(15);
    proc_->Wait(20s);
  }
  // The source address the origin saw, or "error: ..." when curl failed.
  std::string Who(const Origin& o, const std::string& host) const {
    auto r = vt::Run({"curl", "-fsS", "-m", "10", "-x", "http://127.0.0.1:" + std::to_string(port_),
                      o.URL(host, "/who")});
    if (r.status != 0) return "error: " + r.err;
    return r.out;
  }
  std::string Log() const { return proc_->Output(); }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

// The members every test shares.
class GroupsEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> extra;
    for (int i = 10; i <= 20; ++i) extra.push_back("127.0.0." + std::to_string(i));
    extra.push_back("127.0.0.99");
    for (int i = 1; i <= 11; ++i) extra.push_back("127.0.1." + std::to_string(i));
    for (int i = 1; i <= 11; ++i) extra.push_back("127.0.2." + std::to_string(i));
    origin_ = new Origin(extra);
    a_ = new Microsocks("127.0.0.2");
    b_ = new Microsocks("127.0.0.3");
    t_ = new Tinyproxy("127.0.0.4");
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete t_;
    delete origin_;
  }
  void SetUp() override {
    Need("curl", "curl");
    Need("microsocks", "microsocks");
    Need("tinyproxy", "tinyproxy");
  }
  static std::string Proxies(const std::vector<std::string>& extra = {}) {
    std::string s = "proxies:\n  - " + SocksRecord("ms-a", a_->Port()) + "\n  - " + SocksRecord("ms-b", b_->Port()) +
                    "\n  - " + HttpRecord("tp", t_->Port()) + "\n";
    for (const auto& e : extra) s += "  - " + e + "\n";
    return s;
  }
  static std::string TestURL() { return origin_->URL("127.0.0.1", "/204"); }

  static Origin* origin_;
  static Microsocks* a_;
  static Microsocks* b_;
  static Tinyproxy* t_;
};
Origin* GroupsEngine::origin_ = nullptr;
Microsocks* GroupsEngine::a_ = nullptr;
Microsocks* GroupsEngine::b_ = nullptr;
Tinyproxy* GroupsEngine::t_ = nullptr;

TEST_F(GroupsEngine, SelectUsesTheChosenMemberOrTheFirst) {
  struct Case {
    std::string group;  // the group record after its name and type
    std::string want;
  };
  const Case cases[] = {
      {"proxies: [ms-a, tp, DIRECT]", "127.0.0.2"},
      {"proxies: [ms-a, tp, DIRECT], default-selected: tp", "127.0.0.4"},
      {"proxies: [ms-a, tp, DIRECT], default-selected: DIRECT", "127.0.0.1"},
      // A choice that names no member, or differs only in letter case: the first member.
      {"proxies: [tp, ms-a], default-selected: nope", "127.0.0.4"},
      {"proxies: [ms-b, tp], default-selected: TP", "127.0.0.3"},
      // A group as a member: its own choice carries the request.
      {"proxies: [s1, ms-a]", "127.0.0.4"},
  };
  std::string groups = "proxy-groups:\n  - {name: s1, type: select, proxies: [ms-a, tp], default-selected: tp}\n";
  std::string rules = "rules:\n";
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "g" + std::to_string(i);
    groups += "  - {name: " + name + ", type: select, " + c.group + "}\n";
    rules += "  - IP-CIDR,127.0.0." + std::to_string(10 + i) + "/32," + name + "\n";
    ++i;
  }
  Engine e(Proxies() + groups + rules + "  - MATCH,REJECT\n", *origin_);
  i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(e.Who(*origin_, "127.0.0." + std::to_string(10 + i)), c.want) << c.group << e.Log();
    ++i;
  }
}

TEST_F(GroupsEngine, FallbackMovesOnWhenAMemberDies) {
  Microsocks f("127.0.0.5");
  // "dead" refuses connections: its failed dial starts a health check at
  // once, which finds it down; then f carries traffic until it is killed,
  // and tinyproxy after that.
  Engine e(Proxies({SocksRecord("dead", vt::FreePort()), SocksRecord("ms-f", f.Port())}) +
           "proxy-groups:\n  - {name: fb, type: fallback, proxies: [dead, ms-f, tp], url: '" + TestURL() +
           "'}\nrules:\n  - MATCH,fb\n",
           *origin_);
  std::string got;
  EXPECT_TRUE(WaitFor([&] { return (got = e.Who(*origin_, "127.0.0.10")) == "127.0.0.5"; })) << got << e.Log();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(e.Who(*origin_, "127.0.0.10"), "127.0.0.5");
  f.Stop();
  std::vector<std::string> seen;
  EXPECT_TRUE(WaitFor([&] {
    seen.push_back(e.Who(*origin_, "127.0.0.10"));
    return seen.back() == "127.0.0.4";
  })) << e.Log();
  for (const auto& s : seen) EXPECT_TRUE(s == "127.0.0.4" || s.starts_with("error: ")) << s;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(e.Who(*origin_, "127.0.0.10"), "127.0.0.4");
  EXPECT_NE(e.Log().find("ProxyGroup"), std::string::npos);
}

TEST_F(GroupsEngine, LoadBalanceStrategies) {
  std::string url = TestURL();
  Engine e(Proxies() + "proxy-groups:\n"
                       "  - {name: rr, type: load-balance, strategy: round-robin, proxies: [ms-a, ms-b, tp], url: '" +
           url +
           "'}\n"
           "  - {name: ch, type: load-balance, proxies: [ms-a, ms-b, tp], url: '" +
           url +
           "'}\n"
           "  - {name: st, type: load-balance, strategy: sticky-sessions, proxies: [ms-a, ms-b, DIRECT], url: '" +
           url +
           "'}\n"
           "rules:\n  - IP-CIDR,127.0.0.10/32,rr\n  - IP-CIDR,127.0.1.0/24,ch\n  - IP-CIDR,127.0.2.0/24,st\n"
           "  - MATCH,REJECT\n",
           *origin_);

  // Round robin: the members in turn, wrapping around.
  std::vector<std::string> turns;
  for (int k = 0; k < 6; ++k) turns.push_back(e.Who(*origin_, "127.0.0.10"));
  EXPECT_EQ(std::set<std::string>(turns.begin(), turns.end()),
            (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  for (int k = 0; k + 3 < 6; ++k) EXPECT_EQ(turns[k], turns[k + 3]) << k;

  // Consistent hashing and sticky sessions: one destination stays on one
  // member; eleven destinations do not all land on the same one.
  for (std::string net : {"127.0.1.", "127.0.2."}) {
    SCOPED_TRACE(net);
    std::set<std::string> members;
    for (int d = 1; d <= 11; ++d) {
      std::string host = net + std::to_string(d);
      std::string first = e.Who(*origin_, host);
      ASSERT_FALSE(first.starts_with("error")) << first;
      members.insert(first);
      for (int k = 0; k < 2; ++k) EXPECT_EQ(e.Who(*origin_, host), first) << host;
    }
    EXPECT_GE(members.size(), 2u) << e.Log();
  }
}

TEST(GroupsEngineCheck, ParserErrorsAsTheEngineReportsThem) {
  struct Case {
    std::string groups;
    std::string want;
  };
  const Case cases[] = {
      {"  - {name: g, type: relay, proxies: [DIRECT]}",
       "proxy group[0]: unsupported type: The group [g] with relay type was removed, please using dialer-proxy "
       "instead"},
      {"  - {name: g, type: select}", "proxy group[0]: g: `use` or `proxies` missing"},
      {"  - {name: g, type: select, proxies: [nope]}", "proxy group[0]: g: 'nope' not found"},
      {"  - {name: g, type: '', proxies: [DIRECT]}", "proxy group[0]: format error"},
      // Keys the decoder refuses are named, with the group, before the
      // groups are ordered.
      {"  - {name: g, proxies: [DIRECT]}", "ProxyGroup g: '' has unset fields: type"},
      {"  - {name: ok, type: select, proxies: [DIRECT]}\n"
       "  - {name: g, type: url-test, proxies: [DIRECT], interval: abc}",
       "ProxyGroup g: cannot parse 'interval' as int: parsing"},
      {"  - {name: g, type: select, proxies: [DIRECT], empty-fallback: REJECT-X}",
       "proxy group[0]: g: empty fallback proxy 'REJECT-X' not found"},
      {"  - {name: g, type: url-test, proxies: [DIRECT], expected-status: '200-x'}",
       "proxy group[0]: g: invalid range"},
      {"  - {name: g, type: load-balance, proxies: [DIRECT], strategy: random}",
       "proxy group[0]: unsupported strategy: random"},
      {"  - {name: g, type: load-balance, proxies: [DIRECT], hash-key: src}",
       "proxy group[0]: unsupported hash-key: src"},
      {"  - {name: g, type: select, proxies: [DIRECT], filter: '('}", "proxy group[0]: g: invalid filter"},
  };
  vt::TempDir dir;
  for (const Case& c : cases) {
    dir.Write("c.yaml", "proxy-groups:\n" + c.groups + "\n");
    auto r = vt::Run({kEngine, "-d", dir.Path(), "-f", dir.File("c.yaml"), "-t"});
    EXPECT_EQ(r.status, 1) << c.groups;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.groups << "\n" << r.out;
  }
}

}  // namespace
}  // namespace veltrane::peers
