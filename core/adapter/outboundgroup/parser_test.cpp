#include "core/adapter/outboundgroup/parser.h"

#include "core/adapter/outboundgroup/registry.h"

#include "core/adapter/outbound/builtin.h"
#include "core/adapter/proxy/proxy.h"
#include "core/common/yaml/value.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outboundgroup {
namespace {

struct ParseFixture {
  std::map<std::string, constant::ProxyPtr> proxies;
  std::map<std::string, ProviderPtr> providers;
  std::vector<std::string> allProxies{"a", "b", "hk-1"};

  ParseFixture() {
    proxies["COMPATIBLE"] = proxy::NewProxy(outbound::NewCompatible());
    proxies["DIRECT"] = proxy::NewProxy(outbound::NewDirect());
    for (const auto& n : allProxies) {
      outbound::DirectOption o;
      o.Name = n;
      proxies[n] = proxy::NewProxy(outbound::NewDirectWithOption(o));
    }
  }
  Result<std::shared_ptr<GroupBase>> Parse(std::string_view text) {
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    std::vector<std::string> names;
    for (auto& [k, _] : providers) names.push_back(k);
    return ParseProxyGroup(v->AsMapping(), proxies, providers, allProxies, names);
  }
};

TEST(ParseProxyGroupTest, ErrorTexts) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"{name: g}", "format error"},
      {"{type: select}", "format error"},
      {"{name: g, type: select, proxies: [a], empty-fallback: nope}", "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: select, proxies: [a], empty-fallback: grp}", "g: empty fallback proxy 'grp' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [zz]}", "g: 'zz' not found"},
      {"{name: g, type: select, use: [zz]}", "g: 'zz' not found"},
      {"{name: g, type: select, use: [grp]}", "g: proxy group grp can't contains in `use`"},
      {"{name: grp, type: select, proxies: [a]}", "grp: duplicate provider name"},
      {"{name: g, type: relay, proxies: [a]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: chain, proxies: [a]}", "unsupported type: chain"},
      {"{name: g, type: load-balance, proxies: [a], strategy: x}", "unsupported strategy: x"},
      {"{name: g, type: load-balance, proxies: [a], strategy: round-robin, hash-key: in-user}",
       "unsupported hash-key: round-robin does not hash"},
  };
  for (const auto& c : cases) {
    ParseFixture fx;
    // An earlier group with inline members, to be refused in use and as a
    // fallback.
    auto grp = fx.Parse("{name: grp, type: select, proxies: [a]}");
    ASSERT_TRUE(grp.ok()) << grp.error().Message();
    fx.proxies["grp"] = proxy::NewProxy(*grp);
    auto r = fx.Parse(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.want) << c.yaml;
  }
}

// What the configuration reports for a record it cannot decode: the name
// as far as it was read and the decoder's text naming the key.
TEST(ParseProxyGroupTest, CommonOptionDecoding) {
  struct Case {
    const char* yaml;
    const char* name;
    const char* err;
  } cases[] = {
      {"{name: g, type: select, interval: abc}", "g",
       R"(cannot parse 'interval' as int: parsing "abc": invalid syntax)"},
      {"{name: g, type: url-test, timeout: [1]}", "g",
       "'timeout' expected type 'int64', got unconvertible type 'slice'"},
      {"{name: [a], type: select}", "", "'name' expected type 'string', got unconvertible type 'slice'"},
      {"{name: g, proxies: [a]}", "g", "'' has unset fields: type"},
  };
  for (const auto& c : cases) {
    auto v = yaml::Parse(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml;
    GroupCommonOption o;
    Error err = DecodeGroupCommonOption(v->AsMapping(), o);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(o.Name, c.name) << c.yaml;
    EXPECT_EQ(err.Message(), c.err) << c.yaml;
  }
  auto weak = yaml::Parse("{name: g, type: select, interval: '30', lazy: false}");
  ASSERT_TRUE(weak.ok());
  GroupCommonOption o;
  Error werr = DecodeGroupCommonOption(weak->AsMapping(), o);
  ASSERT_FALSE(werr) << werr.Message();
  EXPECT_EQ(o.Interval, 30);
  EXPECT_FALSE(o.Lazy);
}

// Group types come from the registry; a type registered later is built
// like the built-in ones.
TEST(ParseProxyGroupTest, TypeRegistry) {
  for (const char* t : {"select", "url-test", "fallback", "load-balance", "relay"}) {
    EXPECT_TRUE(registry::Table<GroupKind>::Has(t)) << t;
  }
  struct EchoOption {
    std::string Pick;
    static void Describe(structure::Record<EchoOption>& r) {
      r.Field("Pick", &EchoOption::Pick, R"(group:"pick,omitempty")");
    }
  };
  registry::Table<GroupKind>::Add(
      "test-pick", MakeGroupConstructor<EchoOption>([](const EchoOption& o, GroupBaseOption base,
                                                       const GroupCommonOption& common) {
        return NewSelector(o.Pick, std::move(base), common);
      }));
  ParseFixture fx;
  auto g = fx.Parse("{name: g, type: test-pick, proxies: [a, b], pick: b}");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(g->get()->Now(), "b");
  ParseFixture fx2;
  auto bad = fx2.Parse("{name: g, type: test-pick, proxies: [a], pick: [x]}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("g:"), std::string::npos) << "unwrapped: " << bad.error().Message();
}

TEST(ParseProxyGroupTest, ExpectedStatus) {
  ParseFixture fx;
  auto ok = fx.Parse("{name: g, type: url-test, proxies: [a], expected-status: '200/204'}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_NE(ok->get()->MarshalJSON()->find(R"("expectedStatus":"200/204")"), std::string::npos);
  ParseFixture fx2;
  auto bad = fx2.Parse("{name: g, type: url-test, proxies: [a], expected-status: '200-x'}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("g: invalid range", 0), 0u) << bad.error().Message();
  ParseFixture fx3;
  auto def = fx3.Parse("{name: g, type: fallback, proxies: [a]}");
  ASSERT_TRUE(def.ok());
  EXPECT_NE(def->get()->MarshalJSON()->find(R"("expectedStatus":"*")"), std::string::npos);
}

TEST(ParseProxyGroupTest, MembersAndProviders) {
  ParseFixture fx;
  auto g = fx.Parse("{name: g, type: select, include-all-proxies: true, filter: 'hk`a'}");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::vector<std::string> names;
  for (auto& p : g->get()->Proxies()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "hk-1"}));
  ASSERT_EQ(fx.providers.count("g"), 1u);
  EXPECT_EQ(fx.providers["g"]->VehicleType(), constant::provider::VehicleType::kCompatible);

  // No match and no use: the empty fallback is the only inline member.
  ParseFixture fx2;
  auto e = fx2.Parse("{name: g, type: select, include-all-proxies: true, filter: zzz}");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->get()->Proxies().front()->Name(), "COMPATIBLE");

  // The group's test URL defaults, and a select group's JSON shows it empty.
  ParseFixture fx3;
  auto s = fx3.Parse("{name: g, type: select, proxies: [a, b], default-selected: b}");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->get()->Now(), "b");
  EXPECT_NE(s->get()->MarshalJSON()->find(R"("testUrl":"")"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::adapter::outboundgroup
