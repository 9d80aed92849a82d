// The bind's reserved bytes: per endpoint, the default, cleared on
// receive, off for AmneziaWG, and read by sends while a refresh writes.
#include "core/transport/wireguard/ipc.h"
#include "core/transport/wireguard/reserved.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltrane::transport::wireguard {
namespace {

netip::AddrPort Ep(const char* s) { return *ParseEndpoint(s); }

TEST(WireGuardReserved, PerEndpointDefaultAndClear) {
  ReservedBytes r({9, 8, 7}, true);
  r.Set(Ep("192.0.2.1:51820"), {1, 2, 3});
  const struct {
    const char* endpoint;
    size_t size;
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.0.2.1:51820", 8, {0xaa, 1, 2, 3, 0xaa, 0xaa, 0xaa, 0xaa}},
      {"[::ffff:192.0.2.1]:51820", 5, {0xaa, 1, 2, 3, 0xaa}},  // the mapped form is the same endpoint
      {"192.0.2.1:51821", 5, {0xaa, 9, 8, 7, 0xaa}},           // another port: the default
      {"192.0.2.1:51820", 3, {0xaa, 0xaa, 0xaa}},              // too short: untouched
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size, 0xaa);
    r.Apply(d, Ep(c.endpoint));
    EXPECT_EQ(d, c.want) << c.endpoint << " " << c.size;
  }
  std::vector<uint8_t> in = {4, 1, 2, 3, 5};
  r.Clear(in);
  EXPECT_EQ(in, (std::vector<uint8_t>{4, 0, 0, 0, 5}));
  r.Reset();
  std::vector<uint8_t> d(5, 0xaa);
  r.Apply(d, Ep("192.0.2.1:51820"));
  EXPECT_EQ(d[1], 9) << "a reset table holds no endpoint";

  ReservedBytes off({1, 2, 3}, false);
  std::vector<uint8_t> a(6, 0xaa), b = {4, 1, 2, 3};
  off.Apply(a, Ep("192.0.2.1:51820"));
  off.Clear(b);
  EXPECT_EQ(a, std::vector<uint8_t>(6, 0xaa));
  EXPECT_EQ(b, (std::vector<uint8_t>{4, 1, 2, 3}));
}

TEST(WireGuardReserved, SendsReadWhileRefreshWrites) {
  ReservedBytes r({0, 0, 0}, true);
  const auto ep = Ep("198.51.100.7:4500");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint8_t i = 0; !stop.load(); i++) r.Set(ep, {i, i, i});
  });
  // Every send sees one whole entry, never a mix of two.
  for (int n = 0; n < 5000; n++) {
    std::vector<uint8_t> d(8, 0);
    r.Apply(d, ep);
    ASSERT_TRUE(d[1] == d[2] && d[2] == d[3]);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace veltrane::transport::wireguard
