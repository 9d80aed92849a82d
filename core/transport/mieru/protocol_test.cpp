#include "core/transport/mieru/protocol.h"

#include <gtest/gtest.h>

namespace veltrane::transport::mieru {
namespace {
TEST(MieruProtocol, RequestRoundTrip) {
  Request r;
  r.fqdn = "example.com";
  r.port = 80;
  auto b = EncodeRequest(r);
  ASSERT_TRUE(b);
  auto d = DecodeRequest(*b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.fqdn, "example.com");
}
}  // namespace
}  // namespace veltrane::transport::mieru
