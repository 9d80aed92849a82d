#include "core/adapter/outbound/vpn/frame.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::vpn {
namespace {

TEST(VPNFrameTest, IPStackRecord) {
  struct Case {
    yaml::Value raw;
    std::string mode, cc, err;
  };
  const Case cases[] = {
      {yaml::Value(), "auto", "", ""},
      {yaml::Mapping{{"mode", ""}}, "auto", "", ""},
      {yaml::Mapping{{"mode", "MIPS"}, {"congestion-controller", "Cubic"}}, "mips", "cubic", ""},
      {yaml::Mapping{{"mode", "gvisor"}, {"congestion-controller", "bbr"}}, "gvisor", "bbr", ""},
      {yaml::Mapping{{"mode", " auto"}}, "", "", "invalid IP stack mode \" auto\"; expected auto, gvisor, or mips"},
      {yaml::Mapping{{"mode", "x"}, {"congestion-controller", "vegas"}}, "", "",
       "invalid IP stack mode \"x\"; expected auto, gvisor, or mips"},
      {yaml::Mapping{{"congestion-controller", "vegas"}}, "", "",
       "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
  };
  for (const auto& c : cases) {
    auto o = DecodeIPStack(c.raw);
    if (!c.err.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->Mode, c.mode);
    EXPECT_EQ(o->CongestionController, c.cc);
  }
}

TEST(VPNFrameTest, ResolveUDPLeavesAnIPWithoutTunnelResolver) {
  asio::io_context io;
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.test";
  m->DstIP = *netip::IPAddr::Parse("192.0.2.1");
  auto e = testing::RunCo(io, ResolveUDP(Context::Background(), m, constant::DNSPrefer::kDual, nullptr));
  EXPECT_FALSE(e);
  EXPECT_EQ(m->DstIP.String(), "192.0.2.1");
  EXPECT_EQ(m->Host, "example.test");
}

TEST(VPNFrameTest, ATunnelResolverNeedsTheParser) {
  SetNameServerParser(nullptr);
  auto r = NewTunnelResolver({"10.0.0.1"}, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns servers cannot be parsed in this build");
  SetNameServerParser([](const std::vector<std::string>&) -> Result<std::vector<dns::NameServer>> {
    return Error::New("DNS NameServer[0] format error: bad");
  });
  auto bad = NewTunnelResolver({"::bad"}, {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "DNS NameServer[0] format error: bad");
  SetNameServerParser(nullptr);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::vpn
