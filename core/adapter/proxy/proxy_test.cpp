#include "core/adapter/proxy/proxy.h"

#include "core/adapter/outbound/base.h"

#include <gtest/gtest.h>


namespace veltrane::adapter::proxy {
namespace {

std::shared_ptr<outbound::Base> Plain(std::string name, const utils::UUID& id) {
  outbound::BaseOption o;
  o.Name = std::move(name);
  o.Type = constant::AdapterType::kSocks5;
  o.Addr = "127.0.0.1:1080";
  o.ProviderName = "prov";
  o.UDP = true;
  o.TFO = true;
  o.Interface = "eth0";
  o.RoutingMark = 7;
  return std::make_shared<outbound::Base>(o, id);
}

utils::UUID Id() { return *utils::ParseUUID("0f6d2b6a-3c2e-4d5f-8a9b-1c2d3e4f5a6b"); }

TEST(Proxy, FreshRecordJSON) {
  auto p = NewProxy(Plain("s5", Id()));
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_EQ(p->LastDelayForTestUrl("http://a.example/"), 0xffff);
  EXPECT_TRUE(p->AliveForTestUrl("http://a.example/"));
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j,
            R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"0f6d2b6a-3c2e-4d5f-8a9b-1c2d3e4f5a6b",)"
            R"("interface":"eth0","mptcp":false,"name":"s5","provider-name":"prov","routing-mark":7,"smux":false,)"
            R"("tfo":true,"type":"Socks5","udp":true,"uot":false,"xudp":false})");
}

TEST(Proxy, JSONAfterATest) {
  asio::io_context io;
  auto p = NewProxy(Plain("s5", Id()));
  // The adapter cannot dial ("no support"): a failed test of one URL.
  std::optional<Result<uint16_t>> got;
  asio::co_spawn(io, [](std::shared_ptr<Proxy> p, std::optional<Result<uint16_t>>& out) -> asio::awaitable<void> {
    out.emplace(co_await p->URLTest(Context::Background(), "http://a.example/", {}));
  }(p, got), asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Message(), "no support");
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  // The timestamps vary: each must be RFC 3339 and is replaced by "T".
  std::string masked = *j;
  const std::string key = R"("time":")";
  for (size_t at = masked.find(key); at != std::string::npos; at = masked.find(key, at + 1)) {
    size_t from = at + key.size(), to = masked.find('"', from);
    ASSERT_NE(to, std::string::npos);
    std::string ts = masked.substr(from, to - from);
    EXPECT_GE(ts.size(), 20u) << ts;
    EXPECT_EQ(ts[10], 'T') << ts;
    EXPECT_TRUE(ts.back() == 'Z' || ts[ts.size() - 6] == '+' || ts[ts.size() - 6] == '-') << ts;
    masked.replace(from, to - from, "T");
  }
  EXPECT_EQ(masked,
            R"({"alive":false,"dialer-proxy":"","extra":{"http://a.example/":{"alive":false,"history":[)"
            R"({"time":"T","delay":0}]}},"history":[{"time":"T","delay":0}],)"
            R"("id":"0f6d2b6a-3c2e-4d5f-8a9b-1c2d3e4f5a6b","interface":"eth0","mptcp":false,"name":"s5",)"
            R"("provider-name":"prov","routing-mark":7,"smux":false,"tfo":true,"type":"Socks5","udp":true,)"
            R"("uot":false,"xudp":false})");
}

TEST(URLToMetadata, PortsAndHosts) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{{"http://[::1]/x", "[::1]:80"},
                                         {"https://example.com/generate_204", "example.com:443"},
                                         {"http://example.com:8080", "example.com:8080"},
                                         {"ftp://example.com:21/", "example.com:21"}}) {
    auto m = urlToMetadata(c.url);
    ASSERT_TRUE(m) << c.url << ": " << m.error().Message();
    EXPECT_EQ((*m)->RemoteAddress(), c.want) << c.url;
  }
  auto ftp = urlToMetadata("ftp://example.com/");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "ftp://example.com/ scheme not Support");
  EXPECT_FALSE(urlToMetadata("HTTP://example.com/"));  // schemes compare exactly
}

}  // namespace
}  // namespace veltrane::adapter::proxy
