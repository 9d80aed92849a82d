#include "core/component/keepalive/keepalive.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrane::keepalive {
namespace {

using namespace std::chrono_literals;

struct SockValues {
  int on = -1, idle = -1, intvl = -1, cnt = -1;
  friend bool operator==(const SockValues&, const SockValues&) = default;
};

void PrintTo(const SockValues& v, std::ostream* os) {
  *os << "{on " << v.on << ", idle " << v.idle << ", intvl " << v.intvl << ", cnt " << v.cnt << "}";
}

int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

SockValues Read(int fd) {
  return {Get(fd, SOL_SOCKET, SO_KEEPALIVE), Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), Get(fd, IPPROTO_TCP, TCP_KEEPINTVL),
          Get(fd, IPPROTO_TCP, TCP_KEEPCNT)};
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { EXPECT_GE(fd_, 0); }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }
  // Distinct values so that "left alone" shows.
  void Preset() {
    int v = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
    v = 77;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v);
    v = 33;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v);
    v = 3;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v);
  }

 private:
  int fd_;
};

// Restores the process-wide settings after each test.
class KeepAlive : public ::testing::Test {
 protected:
  void TearDown() override {
    GlobalKeepAliveIdle.Store(0s);
    GlobalKeepAliveInterval.Store(0s);
    GlobalDisableKeepAlive.Store(false);
  }
};

TEST_F(KeepAlive, GlobalSettingsReachTheSocket) {
  struct Case {
    const char* name;
    Duration idle, interval;
    bool disable;
    SockValues want;
  };
  const Case cases[] = {
      {"defaults", 0s, 0s, false, {1, 15, 15, 9}},
      {"idle 30, interval default", 30s, 0s, false, {1, 30, 15, 9}},
      {"both set", 45s, 5s, false, {1, 45, 5, 9}},
      {"fractions round up", 1200ms, 1ms, false, {1, 2, 1, 9}},
      {"disabled", 30s, 5s, true, {0, 77, 33, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalKeepAliveIdle.Store(c.idle);
    GlobalKeepAliveInterval.Store(c.interval);
    GlobalDisableKeepAlive.Store(c.disable);
    KeepAliveSettings s;
    setNetDialer(s);
    Socket sock;
    sock.Preset();
    ASSERT_FALSE(ApplyToSocket(sock.fd(), s));
    EXPECT_EQ(Read(sock.fd()), c.want);
  }
}

TEST_F(KeepAlive, ConfigCarriesTheGlobalsOfTheMoment) {
  GlobalKeepAliveIdle.Store(30s);
  auto c = keepAliveConfig();
  EXPECT_TRUE(c.Enable);
  EXPECT_EQ(c.Idle, 30s);
  EXPECT_EQ(c.Interval, 0s);
  // Linux can always set the probe count.
  EXPECT_TRUE(CountSupported());
  EXPECT_EQ(c.Count, 0);

  // A disabled dialer that is enabled again gets the whole config back.
  KeepAliveSettings s;
  GlobalDisableKeepAlive.Store(true);
  setNetDialer(s);
  EXPECT_EQ(s.Period, Duration(-1));
  EXPECT_FALSE(s.Config.Enable);
  GlobalDisableKeepAlive.Store(false);
  setNetListenConfig(s);
  EXPECT_EQ(s.Config, keepAliveConfig());
}

TEST_F(KeepAlive, SettingsOnTheSocket) {
  struct Case {
    const char* name;
    KeepAliveSettings s;
    SockValues want;
  };
  const Case cases[] = {
      {"period default", {}, {1, 15, 15, 9}},
      {"period 20s", {.Period = 20s, .Config = {}}, {1, 20, 20, 9}},
      {"period negative: off", {.Period = -1s, .Config = {}}, {0, 77, 33, 3}},
      {"count -1 left alone", {.Period = {}, .Config = {.Enable = true, .Idle = 10s, .Interval = 2s, .Count = -1}}, {1, 10, 2, 3}},
      {"explicit count", {.Period = {}, .Config = {.Enable = true, .Idle = {}, .Interval = {}, .Count = 4}}, {1, 15, 15, 4}},
      {"negative idle left alone", {.Period = {}, .Config = {.Enable = true, .Idle = -1s, .Interval = 2s, .Count = 0}}, {1, 77, 2, 9}},
      // An enabled config wins over the period.
      {"config over period", {.Period = -1s, .Config = {.Enable = true, .Idle = 8s, .Interval = {}, .Count = 0}}, {1, 8, 15, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket sock;
    sock.Preset();
    ASSERT_FALSE(ApplyToSocket(sock.fd(), c.s));
    EXPECT_EQ(Read(sock.fd()), c.want);
  }
}

TEST_F(KeepAlive, ErrorsOfTheSocketAreReported) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A Unix socket has no TCP options.
  auto err = ApplyToSocket(fds[0], KeepAliveSettings{});
  EXPECT_TRUE(err);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(ApplyToSocket(-1, KeepAliveSettings{}));
}

}  // namespace
}  // namespace veltrane::keepalive
