#include "tests/support/udp_impair.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct Arrival {
  uint32_t seq;
  Clock::duration transit;  // from the send to the arrival
};

// Sends n datagrams of size bytes (a sequence number and the send time
// inside) through a relay with up's impairment, in bursts of burst, and
// collects what reaches the server until it has been quiet for 300 ms.
struct Run {
  std::vector<Arrival> got;
  uint64_t received = 0, lost = 0, queueDrops = 0, delivered = 0;
  Clock::duration sending{};  // from the first send to the last
};
Run Through(Impairment up, int n, size_t size, int burst, Clock::duration gap) {
  boost::asio::io_context io;
  udp::socket server(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  server.set_option(udp::socket::receive_buffer_size(4 << 20));
  Run run;
  {
    UdpImpairRelay relay(server.local_endpoint(), up, {});
    std::thread reader([&] {
      std::vector<uint8_t> b(65536);
      timeval tv{0, 300000};
      setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (;;) {
        // Plain recv: the time-out option bounds it (Asio's own wait would not).
        ssize_t got = ::recv(server.native_handle(), b.data(), b.size(), 0);
        if (got < 0) break;
        if (got < 12) continue;
        uint32_t seq;
        int64_t sent;
        std::memcpy(&seq, b.data(), 4);
        std::memcpy(&sent, b.data() + 4, 8);
        run.got.push_back({seq, Clock::now() - Clock::time_point(Clock::duration(sent))});
      }
    });
    std::vector<uint8_t> d(size);
    auto start = Clock::now();
    for (int i = 0; i < n; i++) {
      uint32_t seq = static_cast<uint32_t>(i);
      int64_t now = Clock::now().time_since_epoch().count();
      std::memcpy(d.data(), &seq, 4);
      std::memcpy(d.data() + 4, &now, 8);
      client.send_to(boost::asio::buffer(d), relay.Addr());
      if ((i + 1) % burst == 0) std::this_thread::sleep_for(gap);
    }
    run.sending = Clock::now() - start;
    reader.join();
    run.received = relay.Up().received;
    run.lost = relay.Up().lost;
    run.queueDrops = relay.Up().queueDrops;
    run.delivered = relay.Up().delivered;
  }
  return run;
}

size_t OutOfOrder(const std::vector<Arrival>& got) {
  size_t n = 0;
  for (size_t i = 1; i < got.size(); i++) n += got[i].seq < got[i - 1].seq;
  return n;
}

TEST(UdpImpairRelay, Loss) {
  Impairment imp;
  imp.loss = 0.2;
  auto r = Through(imp, 500, 100, 25, 1ms);
  EXPECT_EQ(r.received, 500u);
  EXPECT_EQ(r.got.size(), 500 - r.lost);
  EXPECT_EQ(r.delivered, r.got.size());
  EXPECT_GT(r.lost, 60u);
  EXPECT_LT(r.lost, 140u);
  EXPECT_EQ(OutOfOrder(r.got), 0u);
}

TEST(UdpImpairRelay, DelayAndJitter) {
  Impairment imp;
  imp.delay = 30ms;
  imp.jitter = 10ms;
  auto r = Through(imp, 100, 100, 10, 1ms);
  ASSERT_EQ(r.got.size(), 100u);
  Clock::duration lo = Clock::duration::max(), hi{};
  for (auto& a : r.got) {
    EXPECT_GE(a.transit, 30ms);
    lo = std::min(lo, a.transit);
    hi = std::max(hi, a.transit);
  }
  // Jitter spreads the transit times (by up to 10 ms).
  EXPECT_GT(hi - lo, 2ms);
}

TEST(UdpImpairRelay, Reordering) {
  Impairment none, some;
  some.reorder = 0.3;
  some.reorderBy = 5ms;
  auto in_order = Through(none, 200, 100, 1, 200us);
  auto shuffled = Through(some, 200, 100, 1, 200us);
  EXPECT_EQ(in_order.got.size(), 200u);
  EXPECT_EQ(shuffled.got.size(), 200u);
  EXPECT_EQ(OutOfOrder(in_order.got), 0u);
  EXPECT_GT(OutOfOrder(shuffled.got), 10u);
}

TEST(UdpImpairRelay, RateAndQueue) {
  // 200 datagrams of 1000 bytes at 1 MB/s take at least 0.2 s to pass.
  Impairment rate;
  rate.rate = 1'000'000;
  auto r = Through(rate, 200, 1000, 20, 1ms);
  ASSERT_EQ(r.got.size(), 200u);
  Clock::duration last{};
  for (auto& a : r.got) last = std::max(last, a.transit);
  EXPECT_GE(last, 150ms);  // the last one queued behind almost all others
  EXPECT_EQ(OutOfOrder(r.got), 0u);
  // A burst into a 10000-byte queue: the rest is dropped at its tail. The
  // queue drains one datagram per 100 ms, so only a burst that took longer
  // to send (a loaded machine) lets more than the queue's ten through.
  Impairment queue = rate;
  queue.rate = 10'000;
  queue.queue = 10'000;
  auto q = Through(queue, 100, 1000, 100, 0ms);
  EXPECT_EQ(q.received, 100u);
  auto drained = static_cast<size_t>(q.sending / 100ms);
  EXPECT_LE(q.got.size(), 11u + drained);
  EXPECT_GE(q.got.size(), 9u);
  EXPECT_EQ(q.queueDrops, 100 - q.got.size());
}

}  // namespace
}  // namespace veltrane::testing
