#include "core/adapter/outbound/tuic/tuic.h"

#include "core/adapter/outbound/registry.h"
#include "core/adapter/outbound/test_util.h"
#include "core/component/ech/ech.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::adapter::outbound::tuic {
namespace {
namespace v4 = transport::tuic::v4;
namespace v5 = transport::tuic::v5;

Result<ProxyAdapterPtr> Build(yaml::Mapping m) {
  yaml::Mapping base{{"name", "t"}, {"server", "127.0.0.1"}, {"port", 443}};
  return testutil::BuildOutbound("tuic", std::move(base), m);
}

TEST(TuicOutbound, SizesAndStreamLimitsFromTheRecord) {
  struct Case {
    yaml::Mapping record;
    int64_t poolStreams;
    uint64_t quicStreams;
    size_t relay;
    int frame;
    v5::UdpRelayMode mode;
  } cases[] = {
      {{}, 90, 110, 1168, 1281, v5::UdpRelayMode::Native},
      {{{"max-open-streams", 50}}, 50, 55, 1168, 1281, v5::UdpRelayMode::Native},
      {{{"max-open-streams", 0}}, 90, 110, 1168, 1281, v5::UdpRelayMode::Native},
      {{{"max-datagram-frame-size", 1500}}, 90, 110, 1168, 1400, v5::UdpRelayMode::Native},
      {{{"max-udp-relay-packet-size", 500}}, 90, 110, 500, 529, v5::UdpRelayMode::Native},
      {{{"udp-relay-mode", "quic"}}, 90, 110, 1168, 1281, v5::UdpRelayMode::Quic},
      {{{"udp-relay-mode", "QUIC"}}, 90, 110, 1168, 1281, v5::UdpRelayMode::Native},
  };
  for (auto& c : cases) {
    auto a = Build(c.record);
    ASSERT_TRUE(a) << a.error().Message();
    auto t = std::dynamic_pointer_cast<Tuic>(*a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Type(), constant::AdapterType::kTuic);
    EXPECT_TRUE(t->SupportUDP());
    EXPECT_EQ(t->ClientOption().MaxOpenStreams, c.poolStreams);
    EXPECT_EQ(t->QuicConfig().maxIncomingStreams, c.quicStreams);
    EXPECT_EQ(t->ClientOption().MaxUdpRelayPacketSize, c.relay);
    EXPECT_EQ(t->Option().MaxDatagramFrameSize, c.frame);
    EXPECT_EQ(t->ClientOption().RelayMode, c.mode);
    EXPECT_EQ(t->QuicConfig().keepAlivePeriod, std::chrono::milliseconds(10000));
  }
}

// A token selects version 4 (whatever uuid says), with its 27-byte
// overhead and no fragment ceiling on the relay size.
TEST(TuicOutbound, ATokenSelectsVersionFour) {
  struct Case {
    yaml::Mapping record;
    size_t relay;
    int frame;
    std::chrono::milliseconds timeout;
    bool fastOpen;
    v4::UdpRelayMode mode;
  } cases[] = {
      {{}, 1252, 1279, std::chrono::milliseconds(8000), false, v4::UdpRelayMode::Native},
      {{{"max-datagram-frame-size", 1500}}, 1373, 1400, std::chrono::milliseconds(8000), false, v4::UdpRelayMode::Native},
      {{{"request-timeout", 2500}, {"fast-open", true}, {"udp-relay-mode", "quic"}},
       1252, 1279, std::chrono::milliseconds(2500), true, v4::UdpRelayMode::Quic},
  };
  for (auto& c : cases) {
    yaml::Mapping m{{"token", "tok"}, {"uuid", "3b1f5a0e-7c2d-4e61-9a8b-0c1d2e3f4a5b"}};
    for (auto& [k, v] : c.record) m.Set(k, v);
    auto a = Build(m);
    ASSERT_TRUE(a) << a.error().Message();
    auto t = std::dynamic_pointer_cast<Tuic>(*a);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->V4());
    const auto& o = t->ClientOptionV4();
    EXPECT_EQ(o.Token, v4::GenTKN("tok"));
    EXPECT_EQ(o.MaxUdpRelayPacketSize, c.relay);
    EXPECT_EQ(t->Option().MaxDatagramFrameSize, c.frame);
    EXPECT_EQ(o.RequestTimeout, c.timeout);
    EXPECT_EQ(o.FastOpen, c.fastOpen);
    EXPECT_EQ(o.RelayMode, c.mode);
    EXPECT_EQ(o.MaxOpenStreams, 90);
    EXPECT_EQ(t->QuicConfig().maxIncomingStreams, 110u);
  }
  auto a = Build({{"uuid", "3b1f5a0e-7c2d-4e61-9a8b-0c1d2e3f4a5b"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(std::dynamic_pointer_cast<Tuic>(*a)->V4());
}

TEST(TuicOutbound, RecordsThatAreRefused) {
  struct Case {
    yaml::Mapping record;
    std::string err;
  } cases[] = {
      {{{"udp-over-stream-version", 3}}, "tuic 127.0.0.1:443 unknown udp over stream protocol version: 3"},
      {{{"ip", "::1"}, {"udp-over-stream-version", 3}}, "tuic [::1]:443 unknown udp over stream protocol version: 3"},
      {{{"fingerprint", "abcd"}}, "fingerprint string length error,need sha256 fingerprint"},
  };
  for (auto& c : cases) {
    auto a = Build(c.record);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.err);
  }
  // A uuid that does not parse is sent as the zero UUID.
  auto a = Build({{"uuid", "not a uuid"}, {"password", "p"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::dynamic_pointer_cast<Tuic>(*a)->ClientOption().Uuid, (std::array<uint8_t, 16>{}));
}

// ech-opts builds, and each dial fails with the QUIC layer's ECH error
// before any packet goes out.
TEST(TuicOutbound, EchOptsFailEveryDial) {
  auto gen = ech::GenECHConfig("public.test");
  ASSERT_TRUE(gen.ok());
  auto a = Build({{"ech-opts", yaml::Mapping{{"enable", true}, {"config", gen->ConfigList}}}});
  ASSERT_TRUE(a) << a.error().Message();
  asio::io_context io;
  veltrane::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await (*a)->DialContext(Context::Background(), testutil::Dest("127.0.0.1:80"));
    EXPECT_FALSE(c.ok());
    if (!c) {
      EXPECT_EQ(c.error().Message(), "ECH is not supported over QUIC");
    }
  }());
}

}  // namespace
}  // namespace veltrane::adapter::outbound::tuic
