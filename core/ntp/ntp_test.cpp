#include "core/ntp/ntp.h"

#include "core/component/ca/clock.h"
#include "core/log/log.h"
#include "core/ntp/service.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace veltrane::ntp {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

void Put64(std::array<uint8_t, kPacketSize>& p, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// A server answer to a request sent at t1 whose clock runs shift ahead.
std::array<uint8_t, kPacketSize> Answer(uint64_t sent, SysClock::time_point t1, std::chrono::nanoseconds shift,
                                        std::chrono::milliseconds hold = 0ms) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (4 << 3) | 4;
  p[1] = 2;
  const auto recv = t1 + std::chrono::duration_cast<SysClock::duration>(shift);
  Put64(p, 24, sent);
  Put64(p, 32, ToTimestamp(recv));
  Put64(p, 40, ToTimestamp(recv + hold));
  return p;
}

TEST(NtpAnswer, OffsetAndSign) {
  const auto t1 = SysClock::now();
  for (auto shift : {std::chrono::nanoseconds(3s), std::chrono::nanoseconds(-1500ms), std::chrono::nanoseconds(0)}) {
    // 10 ms each way and 4 ms inside the server.
    auto p = Answer(77, t1 + 10ms, shift, 4ms);
    auto r = ParseResponse(p, 77, t1, t1 + 24ms);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_LT(std::chrono::abs(r->Offset - shift), 1us) << shift.count();
    EXPECT_LT(std::chrono::abs(r->RTT - std::chrono::nanoseconds(20ms)), 1us);
  }
}

TEST(NtpAnswer, Refused) {
  const auto t1 = SysClock::now();
  struct Case {
    const char* name;
    void (*edit)(std::array<uint8_t, kPacketSize>&);
    size_t size;
    const char* error;
  } cases[] = {
      {"short", nullptr, 47, "ntp answer too short: 47 bytes"},
      {"client mode", [](auto& p) { p[0] = (4 << 3) | 3; }, kPacketSize, "ntp answer has mode 3, not server"},
      {"version 7", [](auto& p) { p[0] = (7 << 3) | 4; }, kPacketSize, "ntp answer has version 7"},
      {"other request", [](auto& p) { p[31] ^= 1; }, kPacketSize, "ntp answer does not match the request"},
      {"kiss", [](auto& p) { p[1] = 0, p[12] = 'R', p[13] = 'A', p[14] = 'T', p[15] = 'E'; }, kPacketSize,
       "ntp server refused: kiss code RATE"},
      {"alarm", [](auto& p) { p[0] |= 0xc0; }, kPacketSize, "ntp server clock is not synchronised"},
      {"no stamps", [](auto& p) { Put64(p, 40, 0); }, kPacketSize, "ntp answer has no time stamps"},
  };
  for (const auto& c : cases) {
    auto p = Answer(99, t1, 0ns);
    if (c.edit) c.edit(p);
    auto r = ParseResponse(std::span<const uint8_t>(p.data(), c.size), 99, t1, t1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

TEST(NtpTimestamp, AcrossTheEraWrap) {
  // 2036-02-07 06:28:16 UTC is where the 32-bit seconds wrap to 0.
  const auto wrap = SysClock::time_point(std::chrono::seconds(2085978496));
  for (auto t : {wrap - 1s, wrap, wrap + 90min, SysClock::time_point(std::chrono::seconds(1800000000))}) {
    const auto back = FromTimestamp(ToTimestamp(t), wrap);
    EXPECT_LT(std::chrono::abs(back - t), 1us);
  }
  EXPECT_EQ(ToTimestamp(wrap) >> 32, 0u);
}

// A server on loopback whose clock runs shift ahead, on a thread of its own.
class Responder {
 public:
  explicit Responder(std::chrono::nanoseconds shift) : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    shift_ = shift.count();
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    stop_ = true;
    // Wakes the blocked receive.
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  int Answered() const { return answered_; }
  void SetShift(std::chrono::nanoseconds s) { shift_ = s.count(); }

 private:
  void Serve() {
    sock_.non_blocking(false);
    std::array<uint8_t, 128> in{};
    while (!stop_) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = sock_.receive_from(asio::buffer(in), from, 0, ec);
      if (ec) return;
      if (n < kPacketSize) continue;
      uint64_t sent = 0;
      for (size_t i = 40; i < 48; ++i) sent = (sent << 8) | in[i];
      auto p = Answer(sent, SysClock::now(), std::chrono::nanoseconds(shift_.load()));
      sock_.send_to(asio::buffer(p), from, 0, ec);
      ++answered_;
    }
  }
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::atomic<int64_t> shift_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

bool Near(std::chrono::nanoseconds got, std::chrono::nanoseconds want) {
  return std::chrono::abs(got - want) < 200ms;
}

TEST(NtpService, SuccessorKeepsItsOffset) {
  Responder ahead(3s), behind(-2s);
  ReCreateNTPService(JoinServer("127.0.0.1", ahead.Port()), 30, "", nullptr, false);
  ASSERT_TRUE(WaitFor([] { return Near(GetOffset(), 3s); })) << GetOffset().count();
  EXPECT_TRUE(Near(Now() - SysClock::now(), 3s));
  EXPECT_TRUE(Near(ca::Now() - SysClock::now(), 3s));  // TLS reads the same clock

  // The first service's task ends after the second measured: its reset
  // must not wipe the new offset.
  ReCreateNTPService(JoinServer("127.0.0.1", behind.Port()), 30, "", nullptr, false);
  ASSERT_TRUE(WaitFor([] { return Near(GetOffset(), -2s); })) << GetOffset().count();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Near(GetOffset(), -2s)) << GetOffset().count();
  EXPECT_EQ(ahead.Answered(), 1);

  // Disabled (interval 0 or no server): nothing runs and the offset is 0.
  for (auto [server, interval] : {std::pair{JoinServer("127.0.0.1", behind.Port()), int64_t{0}},
                                  std::pair{std::string(), int64_t{30}}}) {
    ReCreateNTPService(server, interval, "", nullptr, false);
    EXPECT_EQ(GetOffset(), 0ns);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_EQ(behind.Answered(), 1);
}

TEST(NtpService, UnknownProxyKeepsRunningAndLogs) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  Responder r(1s);
  ReCreateNTPService(JoinServer("127.0.0.1", r.Port()), 30, "nowhere", nullptr, false);
  bool warned = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !warned && std::chrono::steady_clock::now() < end;) {
    auto ev = (*sub)->Pop(100ms);
    if (ev && ev->Payload.rfind("Sync time failed: ", 0) == 0) warned = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_EQ(r.Answered(), 0);
  ReCreateNTPService("", 0, "", nullptr, false);
  log::UnSubscribe(*sub);
}

TEST(NtpService, ServerTextWithIPv6Literal) { EXPECT_EQ(JoinServer("::1", 123), "[::1]:123"); }

}  // namespace
}  // namespace veltrane::ntp
