#include "app/kernel_api/records.h"

#include <gtest/gtest.h>

namespace tamrix::kernel_api {
namespace {

constexpr std::string_view kEntry = R"({"id":"c1","metadata":{"host":"a.test"}})";

// Pieces joined (g++ 12 misreads chains of string + in the case tables).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string Snapshot(std::string_view entries) {
  return Cat({R"({"downloadTotal":5,"uploadTotal":7,"connections":[)", entries, "]}"});
}

TEST(ConnectionsDecode, DefaultsAndWriteBack) {
  auto s = DecodeConnections(std::string(R"({"connections":null,"memory":1})"));
  ASSERT_TRUE(s.ok()) << s.error().Display();
  EXPECT_EQ(ConnectionsJson(*s), R"({"downloadTotal":0,"uploadTotal":0,"connections":[]})");

  auto full = DecodeConnections(Snapshot(Cat({kEntry, R"(,{"id":"c 2","metadata":{"network":"tcp","type":"HTTP",)"
                                         R"("sourceIP":"1.2.3.4","sourcePort":"5","destinationIP":"6.7.8.9","destinationPort":"443",)"
                                         R"("host":"h","process":"curl","processPath":"/usr/bin/curl","inboundIP":"x"},)"
                                         R"("upload":1,"download":18446744073709551615,"start":"2026-01-01T00:00:00Z",)"
                                         R"("chains":["ms1","PROXY"],"rule":"Match","rulePayload":"","providerChains":[]})"})));
  ASSERT_TRUE(full.ok()) << full.error().Display();
  ASSERT_EQ(full->connections.size(), 2u);
  EXPECT_EQ(ConnectionsJson(*full),
            R"({"downloadTotal":5,"uploadTotal":7,"connections":[)"
            R"({"id":"c1","metadata":{"network":"","type":"","sourceIP":"","sourcePort":"","destinationIP":"",)"
            R"("destinationPort":"","host":"a.test","process":"","processPath":""},"upload":0,"download":0,"start":"",)"
            R"("chains":[],"rule":"","rulePayload":""},)"
            R"({"id":"c 2","metadata":{"network":"tcp","type":"HTTP","sourceIP":"1.2.3.4","sourcePort":"5",)"
            R"("destinationIP":"6.7.8.9","destinationPort":"443","host":"h","process":"curl","processPath":"/usr/bin/curl"},)"
            R"("upload":1,"download":18446744073709551615,"start":"2026-01-01T00:00:00Z","chains":["ms1","PROXY"],)"
            R"("rule":"Match","rulePayload":""}]})");
  // What is written reads back the same.
  auto again = DecodeConnections(ConnectionsJson(*full));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ConnectionsJson(*again), ConnectionsJson(*full));
}

// Asked with a closing number, the reply also holds the latest number and the
// connections that closed after it; without one neither is there.
TEST(ConnectionsDecode, ClosedConnections) {
  auto s = DecodeConnections(Cat({R"({"downloadTotal":5,"uploadTotal":7,"connections":null,"memory":0,)"
                                  R"("closedSeq":12,"closed":[)", kEntry, R"(,{"id":"c2","metadata":{},"download":9}]})"}));
  ASSERT_TRUE(s.ok()) << s.error().Display();
  EXPECT_EQ(s->closed_seq, 12u);
  ASSERT_EQ(s->closed.size(), 2u);
  EXPECT_EQ(s->closed[0].metadata.host, "a.test");
  EXPECT_EQ(s->closed[1].download, 9u);
  EXPECT_TRUE(s->connections.empty());
  auto none = DecodeConnections(Snapshot(kEntry));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->closed_seq.has_value());
  EXPECT_TRUE(none->closed.empty());
  auto bad = DecodeConnections(std::string(R"({"closedSeq":-1})"));
  EXPECT_FALSE(bad.ok());
}

TEST(ConnectionsDecode, Refusals) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {Snapshot(R"({"metadata":{}})"), "missing field `id` at line 1 column 65"},
      {Snapshot(R"({"id":"x"})"), "missing field `metadata`"},
      {Snapshot(R"({"id":"x","metadata":{"sourcePort":443}})"), "invalid type: integer `443`, expected a string"},
      {Snapshot(R"({"id":"x","metadata":{},"upload":-1})"), "invalid value: integer `-1`, expected u64"},
      {Snapshot(R"({"id":"x","metadata":{},"upload":1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {Snapshot(R"({"id":"x","metadata":{},"chains":null})"), "invalid type: null, expected a sequence"},
      {Snapshot(R"({"id":"x","metadata":{"host":null}})"), "invalid type: null, expected a string"},
      {Snapshot(R"({"id":"x","id":"y","metadata":{}})"), "duplicate field `id`"},
      {Snapshot(R"({"id":"x","metadata":{},"memory":1,"memory":2})"), "duplicate field `memory`"},
      {Cat({Snapshot(kEntry), " x"}), "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[]", "invalid type: sequence, expected struct ConnectionsSnapshot"},
      {Cat({"{\"connections\":[\n", kEntry, ",\n{\"id\":1}]}"}), "invalid type: integer `1`, expected a string at line 3"},
  };
  for (const auto& c : cases) {
    auto s = DecodeConnections(c.body);
    ASSERT_FALSE(s.ok()) << c.body;
    EXPECT_NE(s.error().line, 0u) << c.body;
    EXPECT_EQ(s.error().Display().rfind(c.want, 0), 0u) << c.body << "\n  got: " << s.error().Display();
  }
}

TEST(ProxiesDecode, EntriesDefaultsAndLaterWins) {
  auto r = DecodeProxies(R"({"proxies":{)"
                         R"("ms1":{"name":"ms1","type":"Socks5","udp":true,"alive":true,"extra":{},"provider-name":""},)"
                         R"("G":{"name":"G","type":"Selector","now":null,"all":["ms1"],)"
                         R"("history":[{"time":"t1","delay":-5},{"time":"t2","delay":12,"meanDelay":9}]},)"
                         R"("ms1":{"name":"ms1b","type":"Http"}}})");
  ASSERT_TRUE(r.ok()) << r.error().Display();
  ASSERT_EQ(r->proxies.size(), 2u);
  const auto& ms1 = r->proxies.at("ms1");
  EXPECT_EQ(ms1.name, "ms1b");
  EXPECT_FALSE(ms1.udp);
  ProxiesResponse one;
  one.proxies.emplace("G", r->proxies.at("G"));
  EXPECT_EQ(ProxiesJson(one),
            R"({"proxies":{"G":{"name":"G","type":"Selector","now":null,"all":["ms1"],"history":[)"
            R"({"time":"t1","delay":-5,"meanDelay":0},{"time":"t2","delay":12,"meanDelay":9}],"udp":false}}})");
  auto empty = DecodeProxies(R"({"proxies":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ProxiesJson(*empty), R"({"proxies":{}})");
}

TEST(ProxiesDecode, Refusals) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({})", "missing field `proxies`"},
      {R"({"proxies":null})", "invalid type: null, expected a map"},
      {R"({"proxies":{"a":{"name":"a","type":"T","all":null}}})", "invalid type: null, expected a sequence"},
      {R"({"proxies":{"a":{"name":"a","type":"T","history":null}}})", "invalid type: null, expected a sequence"},
      {R"({"proxies":{"a":{"name":"a","type":"T","history":[{"time":"t","delay":12.5}]}}})",
       "invalid type: floating point `12.5`, expected i64"},
      {R"({"proxies":{"a":{"name":"a","type":"T","history":[{"time":"t"}]}}})", "missing field `delay`"},
      {R"({"proxies":{"a":{"name":"a","type":"T","history":[{"time":"t","delay":9223372036854775808}]}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"proxies":{"a":{"name":"a","type":"T","udp":"true"}}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"proxies":{"a":{"type":"T"}}})", "missing field `name`"},
      {R"({"proxies":{"a":{"name":"a","name":"b","type":"T"}}})", "duplicate field `name`"},
      {R"({"proxies":{},"proxies":{}})", "duplicate field `proxies`"},
      {R"({"proxies":{}}})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = DecodeProxies(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Display().rfind(c.want, 0), 0u) << c.body << "\n  got: " << r.error().Display();
  }
}

TEST(DelayDecode, SingleAndGroup) {
  auto d = DecodeProxyDelay(R"({"delay":-3,"meanDelay":5})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, -3);
  for (std::string bad : {R"({})", R"({"delay":1,"delay":2})", R"({"delay":null})", R"({"delay":1e3})",
                          R"({"delay":1} 2)"}) {
    EXPECT_FALSE(DecodeProxyDelay(bad).ok()) << bad;
  }
  auto m = DecodeGroupDelays(R"({"ms1":12,"tp1":0,"ms1":30})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("ms1"), 30);
  auto back = DecodeGroupDelays(GroupDelaysJson(*m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *m);
  for (std::string bad : {R"([])", R"({"a":1.5})", R"({"a":null})", R"({"a":"1"})"}) {
    EXPECT_FALSE(DecodeGroupDelays(bad).ok()) << bad;
  }
}

TEST(PullReader, StringsAndSyntax) {
  // Escapes, surrogate pairs and raw UTF-8 come through as UTF-8.
  auto s = DecodeConnections(Snapshot(R"({"id":"a\"\\\/\n\u00e9\ud83d\ude00)" "\xC3\xA9" R"(","metadata":{}})"));
  ASSERT_TRUE(s.ok()) << s.error().Display();
  EXPECT_EQ(s->connections[0].id, "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
  struct Case {
    std::string body, want;
  } cases[] = {
      {Snapshot(R"({"id":"\ud800","metadata":{}})"), "lone leading surrogate"},
      {Snapshot(R"({"id":"\q","metadata":{}})"), "invalid escape"},
      {Snapshot("{\"id\":\"\xFF\",\"metadata\":{}}"), "invalid unicode code point"},
      {Snapshot("{\"id\":\"a\nb\",\"metadata\":{}}"), "control character"},
      {R"({"connections":[)", "EOF while parsing a list"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {R"({"a" 1})", "expected `:`"},
      {R"({1:2})", "key must be a string"},
      {R"({"a":01})", "invalid number"},
      {R"({"a":[1,]})", "expected value"},
      {Cat({std::string(200, '['), std::string(200, ']')}), "invalid type: sequence"},
      {Cat({R"({"a":)", std::string(200, '['), std::string(200, ']'), "}"}), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = DecodeConnections(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().Display().find(c.want), std::string::npos) << c.body << "\n  got: " << r.error().Display();
  }
}

}  // namespace
}  // namespace tamrix::kernel_api
