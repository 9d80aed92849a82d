#include "core/adapter/outbound/shadowquic/shadowquic.h"

#include "core/adapter/outbound/test_util.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::shadowquic {
namespace {

Result<std::shared_ptr<ShadowQuic>> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "sq"}, {"server", "127.0.0.1"}, {"port", 443}};
  auto a = testutil::BuildOutbound("shadowquic", std::move(base), m);
  if (!a) return a.error();
  return std::dynamic_pointer_cast<ShadowQuic>(*a);
}

TEST(ShadowQuicOutbound, DefaultsAndSettings) {
  auto a = Build({});
  ASSERT_TRUE(a) << a.error().Message();
  const auto& o = (*a)->Option();
  EXPECT_EQ(o.MaxOpenStreams, 1024);
  EXPECT_EQ(o.MaxDatagramFrameSize, 1400);
  EXPECT_EQ(o.CWND, 32);
  EXPECT_EQ((*a)->Versions(), (std::vector<uint32_t>{1}));
  const auto& q = (*a)->QuicConfig();
  EXPECT_EQ(q.initialStreamReceiveWindow, 1572864u);
  EXPECT_EQ(q.maxStreamReceiveWindow, 15728640u);
  EXPECT_EQ(q.initialConnectionReceiveWindow, 6710886u);
  EXPECT_EQ(q.maxConnectionReceiveWindow, 67108864u);
  EXPECT_EQ(q.maxIncomingStreams, 1024u);
  EXPECT_TRUE(q.enableDatagrams);
  EXPECT_EQ(q.keepAlivePeriod, quic::Config{}.keepAlivePeriod);
  // Without up and down no negotiation runs.
  EXPECT_EQ((*a)->ClientOption().SendBPS, 0u);
  EXPECT_EQ((*a)->ClientOption().ReceiveBPS, 0u);
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kShadowQuic);
  EXPECT_TRUE((*a)->SupportUDP());

  auto b = Build({{"recv-window-conn", 100000}, {"recv-window", 200000}, {"keep-alive-interval", -5},
                  {"up", "10"}, {"down", "20 Mbps"}, {"quic-versions", yaml::Sequence{"V2", "rfc_9000", "v2"}}});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->QuicConfig().initialStreamReceiveWindow, 100000u);
  EXPECT_EQ((*b)->QuicConfig().maxConnectionReceiveWindow, 200000u);
  EXPECT_EQ((*b)->QuicConfig().keepAlivePeriod, quic::Config{}.keepAlivePeriod);
  // Version 2 only where the QUIC library has it.
  const bool v2 = quic::VersionSupported(quic::kVersion2);
  const std::vector<uint32_t> want = v2 ? std::vector<uint32_t>{0x6b3343cf, 1} : std::vector<uint32_t>{1};
  EXPECT_EQ((*b)->Versions(), want);
  EXPECT_EQ((*b)->QuicConfig().versions, (*b)->Versions());
  auto only2 = Build({{"quic-versions", yaml::Sequence{"v2"}}});
  EXPECT_EQ(bool(only2), v2);
  if (!only2) {
    EXPECT_EQ(only2.error().Message(), "shadowquic sq: QUIC version 2 is not available in this build");
  }
  EXPECT_EQ((*b)->ClientOption().SendBPS, 1250000u);
  EXPECT_EQ((*b)->ClientOption().ReceiveBPS, 2500000u);
}

TEST(ShadowQuicOutbound, RecordsThatAreRefused) {
  struct Case {
    yaml::Mapping record;
    std::string err;
  } cases[] = {
      {{{"quic-versions", yaml::Sequence{"v1", "v3"}}}, R"(unsupported QUIC version "v3" (supported: v1, v2))"},
  };
  for (auto& c : cases) {
    auto a = Build(c.record);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::shadowquic
