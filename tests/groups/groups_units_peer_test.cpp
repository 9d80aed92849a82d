// Groups built by the group parser over real proxy records, tested through
// real members: the url-test group picks the fastest member by the delays
// its members measure against a local 204 server, keeps the current one
// within the tolerance, and a select group switches by name.
#include "tests/groups/peers.h"

#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/parser/parser.h"
#include "core/adapter/proxy/proxy.h"
#include "core/common/yaml/value.h"

namespace veltrane::peers {
namespace {

namespace og = adapter::outboundgroup;

struct Members {
  Origin origin;
  Microsocks a{"127.0.0.2"};
  Microsocks b{"127.0.0.3"};
  Tinyproxy t{"127.0.0.4"};
  std::map<std::string, constant::ProxyPtr> proxies;
  std::map<std::string, og::ProviderPtr> providers;

  Members() {
    proxies["COMPATIBLE"] = adapter::proxy::NewProxy(adapter::outbound::NewCompatible());
    proxies["DIRECT"] = adapter::proxy::NewProxy(adapter::outbound::NewDirect());
    for (const std::string& rec : {SocksRecord("ms-a", a.Port()), SocksRecord("ms-b", b.Port()),
                                   HttpRecord("tp", t.Port())}) {
      auto v = yaml::Parse(rec);
      if (!v) throw std::runtime_error(v.error().Message());
      auto p = adapter::parser::ParseProxy(v->AsMapping());
      if (!p) throw std::runtime_error(p.error().Message());
      proxies[(*p)->Name()] = *p;
    }
  }
  std::shared_ptr<og::GroupBase> Group(const std::string& text) {
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v) << text;
    std::vector<std::string> names;
    for (const auto& [k, _] : proxies) names.push_back(k);
    auto g = og::ParseProxyGroup(v->AsMapping(), proxies, providers, names, {});
    if (!g) throw std::runtime_error(g.error().Message());
    return *g;
  }
  std::string Who(asio::io_context& io, const std::shared_ptr<og::GroupBase>& g) {
    std::string err;
    auto px = adapter::proxy::NewProxy(g);
    std::string body = vt::RunCo(io, GetThrough(px, "127.0.0.1:" + std::to_string(origin.Port()), "/who", &err), 60s);
    return err.empty() ? body : "error: " + err;
  }
};

TEST(GroupsUnits, URLTestPicksTheFastestWithinTheTolerance) {
  Need("microsocks", "microsocks");
  Need("tinyproxy", "tinyproxy");
  Need("python3", "python3");
  asio::io_context io;
  Members m;
  const std::string url = m.origin.URL("127.0.0.1", "/204");
  auto g = m.Group("{name: ut, type: url-test, proxies: [ms-a, ms-b, tp], tolerance: 150, url: '" + url + "'}");
  auto* ut = dynamic_cast<og::URLTestGroup*>(g.get());
  ASSERT_NE(ut, nullptr);

  // Never tested: every member counts as alive with the top delay, so the
  // first one is used.
  EXPECT_EQ(g->Now(), "ms-a");

  // Runs the group delay test and drops the stored choice, as the control
  // API does before such a test, so the next pick computes afresh.
  auto measure = [&](const std::map<std::string, int>& delays) {
    m.origin.SetDelays(delays);
    auto [got, err] = vt::RunCo(io, g->URLTest(Context::Background(), url, {}), 60s);
    EXPECT_FALSE(err) << err.Message();
    ut->ForceSet("");
    return got;
  };
  auto d = measure({{"127.0.0.2", 400}, {"127.0.0.3", 250}, {"127.0.0.4", 20}});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_LT(d["tp"], d["ms-b"]);
  EXPECT_EQ(g->Now(), "tp");
  EXPECT_EQ(m.Who(io, g), "127.0.0.4");

  // ms-b is faster now, but by less than the tolerance: tp stays.
  measure({{"127.0.0.2", 400}, {"127.0.0.3", 150}, {"127.0.0.4", 200}});
  EXPECT_EQ(g->Now(), "tp");
  // Faster by far more than the tolerance: ms-b takes over.
  measure({{"127.0.0.2", 400}, {"127.0.0.3", 20}, {"127.0.0.4", 450}});
  EXPECT_EQ(g->Now(), "ms-b");
  EXPECT_EQ(m.Who(io, g), "127.0.0.3");

  // A fixed member is used while it is alive, whatever its delay.
  auto err = vt::RunCo(io, ut->Set("ms-a"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(g->Now(), "ms-a");
  EXPECT_EQ(m.Who(io, g), "127.0.0.2");
  auto json = g->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("fixed":"ms-a")"), std::string::npos) << *json;
}

TEST(GroupsUnits, SelectSwitchesByName) {
  Need("microsocks", "microsocks");
  Need("tinyproxy", "tinyproxy");
  Need("python3", "python3");
  asio::io_context io;
  Members m;
  auto g = m.Group("{name: sel, type: select, proxies: [ms-a, tp, DIRECT]}");
  auto* sel = dynamic_cast<og::Selector*>(g.get());
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(m.Who(io, g), "127.0.0.2");
  struct Step {
    std::string name;
    std::string err;
    std::string want;
  };
  const Step steps[] = {
      {"tp", "", "127.0.0.4"},
      {"DIRECT", "", "127.0.0.1"},
      {"Tp", "proxy not exist", "127.0.0.1"},
      {"ms-b", "proxy not exist", "127.0.0.1"},  // a proxy, but not a member
      {"ms-a", "", "127.0.0.2"},
  };
  for (const Step& s : steps) {
    Error e = vt::RunCo(io, sel->Set(s.name));
    EXPECT_EQ(e ? e.Message() : "", s.err) << s.name;
    EXPECT_EQ(m.Who(io, g), s.want) << s.name;
  }
  sel->ForceSet("");
  EXPECT_EQ(g->Now(), "ms-a");
}

}  // namespace
}  // namespace veltrane::peers
