#include "app/proxies/flat.h"

#include "app/json/reader.h"
#include "app/kernel_api/test_support.h"

#include <gtest/gtest.h>

namespace tamrix::proxies {
namespace {

using kernel_api::ProxiesResponse;
using kernel_api::ProxyEntry;
using namespace kernel_api::testing;

// A table from compact rows: name, type, now ("" none), members, last delay.
struct Row {
  std::string name, type, now;
  std::vector<std::string> all;
  std::optional<int64_t> delay;
  bool udp = false;
};

ProxiesResponse Table(std::vector<Row> rows) {
  ProxiesResponse t;
  for (auto& r : rows) {
    ProxyEntry e{r.name, r.type, std::nullopt, r.all, {}, r.udp};
    if (!r.now.empty()) e.now = r.now;
    if (r.delay) e.history = {{"t0", 999, 0}, {"t1", *r.delay, 0}};
    t.proxies.emplace(r.name, std::move(e));
  }
  return t;
}

const GroupNames kNames{"PROXY", "AUTO"};

TEST(FlatView, MainGroupMembersSplit) {
  auto t = Table({
      {"PROXY", "Selector", "AUTO", {"AUTO", "Manual", "ms1", "tp1", "dead1", "gone"}, {}},
      {"AUTO", "URLTest", "tp1", {"ms1", "tp1"}, {}},
      {"Manual", "Selector", "ms1", {"ms1", "tp1"}, {}},
      {"ms1", "Socks5", "", {}, 12, true},
      {"tp1", "Http", "", {}, 40},
      {"dead1", "Socks5", "", {}, {}},
  });
  EXPECT_EQ(FlatViewJson(BuildFlatView(t, kNames)),
            R"({"main":"PROXY","auto":{"group":"AUTO","now":"tp1","delay":40},"nodes":[)"
            R"({"name":"ms1","kind":"Socks5","delay":12,"udp":true,"tags":["Manual"]},)"
            R"({"name":"tp1","kind":"Http","delay":40,"udp":false,"tags":["Manual"]},)"
            R"({"name":"dead1","kind":"Socks5","delay":null,"udp":false,"tags":[]},)"
            R"({"name":"gone","kind":"Unknown","delay":null,"udp":false,"tags":[]}],)"
            R"("groups":[{"name":"Manual","count":2,"auto":null}],"current":"tp1","usingSmart":true,"activeAuto":"AUTO"})");
}

TEST(FlatView, ManualGroupsAutoMatchTagsAndCurrent) {
  auto t = Table({
      {"PROXY", "Selector", "G1", {"G1", "G2", "U", "a", "b"}, {}},
      {"G1", "Selector", "G2", {"b", "a"}, {}},
      {"G2", "Selector", "a", {"a", "b", "c"}, {}},
      {"U", "Fallback", "a", {"a", "b"}, {}},
      {"a", "Direct", "", {}, 5},
      {"b", "Direct", "", {}, {}},
  });
  auto v = BuildFlatView(t, kNames);
  ASSERT_EQ(v.groups.size(), 2u);
  ASSERT_TRUE(v.groups[0].automatic.has_value());  // same names, another order
  EXPECT_EQ(v.groups[0].automatic->group, "U");
  EXPECT_EQ(v.groups[0].automatic->delay, 5);
  EXPECT_FALSE(v.groups[1].automatic.has_value());  // one member more
  ASSERT_EQ(v.nodes.size(), 2u);
  EXPECT_EQ(v.nodes[0].tags, (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(v.current, "a");  // PROXY -> G1 -> G2 -> a
  EXPECT_FALSE(v.active_auto.has_value());
}

TEST(FlatView, MissingMainAndCycles) {
  auto none = BuildFlatView(Table({{"x", "Direct", "", {}, {}}}), GroupNames{"Proxies", "AUTO"});
  EXPECT_EQ(FlatViewJson(none),
            R"({"main":"Proxies","auto":null,"nodes":[],"groups":[],"current":null,"usingSmart":false,"activeAuto":null})");
  auto cycle = BuildFlatView(Table({{"PROXY", "Selector", "A", {"A"}, {}},
                                    {"A", "Selector", "B", {"B"}, {}},
                                    {"B", "Selector", "A", {"A"}, {}}}),
                             kNames);
  EXPECT_EQ(cycle.current, "A");  // after eight replacements: B A B A B A B A
  auto no_now = BuildFlatView(Table({{"PROXY", "Selector", "A", {"A"}, {}}, {"A", "Selector", "", {}, {}}}), kNames);
  EXPECT_FALSE(no_now.current.has_value());
  // Two empty member lists are the same names.
  auto empty = BuildFlatView(
      Table({{"PROXY", "Selector", "", {"M", "L"}, {}}, {"M", "Selector", "", {}, {}}, {"L", "LoadBalance", "", {}, {}}}),
      kNames);
  ASSERT_EQ(empty.groups.size(), 1u);
  EXPECT_TRUE(empty.groups[0].automatic.has_value());
}

TEST(SelectTarget, DecodeAndSteps) {
  struct Case {
    std::string json;
    std::vector<SelectStep> steps;
  } cases[] = {
      {R"({"kind":"auto"})", {{"PROXY", "AUTO"}}},
      {R"({"kind":"auto","group":null,"extra":1})", {{"PROXY", "AUTO"}}},
      {R"({"kind":"auto","group":"U"})", {{"PROXY", "U"}}},
      {R"({"kind":"node","name":"tp1"})", {{"PROXY", "tp1"}}},
      {R"({"kind":"node","name":"ms1","section":"Manual"})", {{"Manual", "ms1"}, {"PROXY", "Manual"}}},
  };
  for (const auto& c : cases) {
    auto t = DecodeSelectTarget(*json::Read(c.json));
    ASSERT_TRUE(t.ok()) << c.json << ": " << t.error();
    EXPECT_EQ(SelectionSteps(*t, kNames), c.steps) << c.json;
  }
  struct Bad {
    std::string json, error;
  } bad[] = {
      {R"({"kind":"Auto"})", "unknown variant `Auto`, expected `auto` or `node`"},
      {R"({"kind":"node"})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"kind":"node","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"auto","group":true})", "invalid type: boolean `true`, expected a string"},
      {R"("auto")", "invalid type: string \"auto\", expected internally tagged enum SelectTarget"},
  };
  for (const auto& b : bad) {
    auto t = DecodeSelectTarget(*json::Read(b.json));
    ASSERT_FALSE(t.ok()) << b.json;
    EXPECT_EQ(t.error(), b.error);
  }
}

TEST(SelectTarget, AutoCloseOnlyForTrue) {
  EXPECT_TRUE(AutoCloseConn(*json::Read(R"({"autoCloseConn":true})")));
  for (std::string k : {R"({"autoCloseConn":"true"})", R"({"autoCloseConn":false})", R"({})", R"([true])"}) {
    EXPECT_FALSE(AutoCloseConn(*json::Read(k))) << k;
  }
  EXPECT_FALSE(AutoCloseConn(std::nullopt));
}

TEST(Selection, StopsAtTheFirstRefusal) {
  TempDir dir;
  kernel_api::ControlPipe pipe{kernel_api::ControlPipeName(), dir.path(), {}};
  ScriptedServer server(*pipe.SocketPath(), [](const std::string& req, ScriptedServer::Conn& c) {
    if (req.find("nope") != std::string::npos) {
      c.Send(Response(400, "Bad Request", R"({"message":"Selector update error: proxy not exist"})"));
    } else {
      c.Send(Response(204, "No Content", ""));
    }
  });
  auto ok = RunTask(SendSelection(pipe, {{"My Group/1", "ms1"}, {"PROXY", "My Group/1"}}));
  ASSERT_TRUE(ok.ok()) << ok.error().Display();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0],
            "PUT /proxies/My%20Group%2F1 HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
            "content-length: 14\r\n\r\n{\"name\":\"ms1\"}");
  EXPECT_EQ(reqs[1].substr(0, 23), "PUT /proxies/PROXY HTTP");
  auto refused = RunTask(SendSelection(pipe, {{"Manual", "nope"}, {"PROXY", "Manual"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Display(),
            "kernel: PUT /proxies/Manual (select nope) returned 400 Bad Request: "
            R"({"message":"Selector update error: proxy not exist"})");
  EXPECT_EQ(server.Requests().size(), 3u);
}

}  // namespace
}  // namespace tamrix::proxies
