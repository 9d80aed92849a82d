#include "core/common/net/packet.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::net {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

TEST(UdpConn, RoundTripWithSenderAndDeadline) {
  asio::io_context io;
  auto a = *UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  auto b = *UdpConn::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  RunCo(io, [](std::shared_ptr<UdpConn> a, std::shared_ptr<UdpConn> b) -> asio::awaitable<void> {
    const uint8_t msg[] = {1, 2, 3};
    auto ec = co_await a->WriteTo(msg, b->LocalAddr());
    EXPECT_FALSE(ec);
    auto d = co_await b->WaitReadFrom();
    EXPECT_FALSE(d.ec);
    EXPECT_EQ(d.payload.Len(), 3u);
    EXPECT_EQ(d.payload.Cap(), buf::PacketBufferSize);
    EXPECT_EQ(d.from, a->LocalAddr());
    b->SetReadDeadline(Clock::now() + 20ms);
    uint8_t x[4];
    auto r = co_await b->ReadFrom(x);
    EXPECT_EQ(r.ec, NetErrc::timeout);
  }(a, b));
}

}  // namespace
}  // namespace veltrane::net
