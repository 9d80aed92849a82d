#include "core/context/context.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::context {
namespace {

TEST(ConnContext, WrapsOnceAndGivesFreshIds) {
  asio::io_context io;
  auto [a, b] = testing::MakeTcpPair(io);
  auto m = std::make_shared<constant::Metadata>();
  auto c1 = NewConnContext(a, m);
  EXPECT_EQ(c1->Metadata(), m);
  EXPECT_EQ(c1->Conn()->Upstream(), a);
  // A connection that already is a BufferedConn is used as it is.
  auto c2 = NewConnContext(c1->Conn(), m);
  EXPECT_EQ(c2->Conn(), c1->Conn());
  EXPECT_NE(c1->ID(), c2->ID());
}

TEST(DNSContext, FollowsItsContextAndKeepsItsLabel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto d = NewDNSContext(ctx);
  EXPECT_EQ(d->Type(), "");
  d->SetType(std::string(DNSTypeFakeIP));
  EXPECT_EQ(d->Type(), "fakeip");
  EXPECT_FALSE(d->Done());
  cancel();
  EXPECT_TRUE(d->Done());
  EXPECT_TRUE(d->Err().Is(ErrCanceled));
  EXPECT_NE(NewDNSContext(ctx)->ID(), d->ID());
}

}  // namespace
}  // namespace veltrane::context
