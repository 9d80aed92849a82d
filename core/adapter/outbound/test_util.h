// Helpers of the outbound unit tests.
#pragma once

#include "core/adapter/outbound/registry.h"
#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::outbound::testutil {

// The registered outbound kind from base with m's keys laid over it,
// decoded as the engine decodes proxy records, on top of basic.
inline Result<ProxyAdapterPtr> BuildOutbound(std::string_view kind, yaml::Mapping base, const yaml::Mapping& m,
                                             const BasicOption& basic = {}) {
  for (const auto& [k, v] : m) base.Set(k, v);
  auto ctor = registry::Table<ProxyKind>::Find(kind);
  if (!ctor) return Error::Format("{} is not registered", kind);
  return (*ctor)(RecordDecoder(), base, basic);
}

// A construction case: keys laid over the test's base record, and the
// error text the build fails with (empty: it builds).
struct BuildCase {
  const char* name;
  yaml::Mapping record;
  std::string err;
};
// Each case through build: one that builds is of type, carries UDP over
// its stream and passes the caller's further checks (more); the others
// fail with their text.
template <typename Build>
void ExpectBuilds(const std::vector<BuildCase>& cases, const Build& build, constant::AdapterType type,
                  const std::function<void(constant::ProxyAdapter&)>& more = nullptr) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = build(tc.record);
    if (tc.err.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ((*a)->Type(), type);
      EXPECT_TRUE((*a)->SupportUOT());
      if (more) more(**a);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), tc.err);
    }
  }
}

// A stream destination from "host:port".
inline constant::MetadataPtr Dest(std::string_view hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_FALSE(m->SetRemoteAddress(hostport)) << hostport;
  return m;
}

// Through a, run on io: a stream to dest that sends "ping" and reads
// "pong" back; the caller closes it. Null when the dial fails.
inline net::ConnPtr ExpectPingPong(asio::io_context& io, constant::ProxyAdapter& a, std::string_view dest) {
  auto c = testing::RunCo(io, a.DialContext(Context::Background(), Dest(dest)));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  const std::string ping = "ping";
  EXPECT_FALSE(testing::RunCo(io, (*c)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()})).ec);
  std::vector<uint8_t> b(16);
  auto r = testing::RunCo(io, (*c)->Read(b));
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(r.n)), "pong");
  return *c;
}

// Through a: a stream to the TCP echo at tcp, then a datagram of udpSize
// bytes over a UDP association to the echo at udp; both must come back
// whole, the datagram from udp.
inline asio::awaitable<void> ExpectEchoes(constant::ProxyAdapter& a, const net::Address& tcp, const net::Address& udp,
                                          size_t udpSize) {
  auto c = co_await a.DialContext(Context::Background(), Dest(tcp.String()));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c) co_return;
  const std::string ping = "ping";
  co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
  std::vector<uint8_t> b(4);
  EXPECT_FALSE(co_await net::ReadFull(**c, b));
  EXPECT_EQ(std::string(b.begin(), b.end()), ping);
  (*c)->Close();

  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  EXPECT_FALSE(m->SetRemoteAddress(udp.String()));
  auto pc = co_await a.ListenPacketContext(Context::Background(), m);
  EXPECT_TRUE(pc.ok()) << pc.error().Message();
  if (!pc) co_return;
  std::vector<uint8_t> out(udpSize, 0x42), in(udpSize + 1024);
  EXPECT_FALSE(co_await (*pc)->WriteTo(out, udp));
  (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto r = co_await (*pc)->ReadFrom(in);
  EXPECT_FALSE(r.ec) << r.ec.message();
  in.resize(r.n);
  EXPECT_EQ(in, out);
  EXPECT_EQ(r.from.String(), udp.String());
  (*pc)->Close();
}

}  // namespace veltrane::adapter::outbound::testutil
