// The ShadowQUIC server listener: the JLS server name of an upstream
// address, the record's defaults and the refusals of New.
#include "core/listener/shadowquic/shadowquic.h"

#include "core/listener/testutil/direct_tunnel.h"

#include <gtest/gtest.h>

namespace veltrane::listener::shadowquic {
namespace {

TEST(ShadowQuicListener, DefaultJLSServerName) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"example.com:443", "example.com"}, {"1.2.3.4:443", ""}, {"[::1]:443", ""},
      {"example.com", "example.com"},    {"1.2.3.4", ""},     {"fe80::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultJLSServerName(c.addr), c.want) << c.addr;
}

TEST(ShadowQuicListener, DefaultsAndRefusals) {
  config::ShadowQuicServer cfg;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.MaxIdleTime, 30000);
  EXPECT_EQ(cfg.MaxDatagramFrameSize, 1400);
  EXPECT_EQ(cfg.CWND, 32);
  cfg.MaxIdleTime = 250;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.MaxIdleTime, 250);
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  cfg.Listen = "127.0.0.1:0";
  cfg.JLSUpstream.Addr = "   ";
  auto r = New(asio::system_executor(), nullptr, cfg, tunnel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "shadowquic: jls-upstream.addr is required");
  cfg.JLSUpstream.Addr = "example.com:443";
  cfg.QUICVersions = {"v9"};
  EXPECT_FALSE(New(asio::system_executor(), nullptr, cfg, tunnel));
  cfg.QUICVersions = {};
  r = New(asio::system_executor(), nullptr, cfg, tunnel);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("JLS over QUIC is not available"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::listener::shadowquic
