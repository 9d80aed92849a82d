#include "core/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace veltrane::keepalive {

atomic::TypedValue<Duration> GlobalKeepAliveIdle{Duration(0)};
atomic::TypedValue<Duration> GlobalKeepAliveInterval{Duration(0)};
atomic::Bool GlobalDisableKeepAlive{false};

namespace {

Error SysError(int e) { return Error(std::error_code(e, std::system_category())); }

Error SetInt(int fd, int level, int opt, int v) {
  if (::setsockopt(fd, level, opt, &v, sizeof v) != 0) return SysError(errno);
  return {};
}

int CeilSeconds(Duration d) {
  auto s = (d.count() + 999'999'999) / 1'000'000'000;
  return s > INT32_MAX ? INT32_MAX : static_cast<int>(s);
}

// A zero duration takes the default; a negative one leaves the option alone.
Error SetSeconds(int fd, int opt, Duration d, Duration dflt) {
  if (d == Duration(0)) d = dflt;
  if (d < Duration(0)) return {};
  return SetInt(fd, IPPROTO_TCP, opt, CeilSeconds(d));
}

Error ApplyConfig(int fd, const KeepAliveProbes& c) {
  if (auto err = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
  if (auto err = SetSeconds(fd, TCP_KEEPIDLE, c.Idle, kDefaultIdle)) return err;
  if (auto err = SetSeconds(fd, TCP_KEEPINTVL, c.Interval, kDefaultInterval)) return err;
  if (c.Count >= 0) {
    if (auto err = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, c.Count == 0 ? kDefaultCount : c.Count)) return err;
  }
  return {};
}

bool ProbeCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Without a socket to ask, Linux always has the option.
  if (fd < 0) return true;
  int one = 1;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return ok;
}

}  // namespace

bool CountSupported() {
  static const bool supported = ProbeCount();
  return supported;
}

KeepAliveProbes keepAliveConfig() {
  return KeepAliveProbes{
      .Enable = true,
      .Idle = GlobalKeepAliveIdle.Load(),
      .Interval = GlobalKeepAliveInterval.Load(),
      .Count = CountSupported() ? 0 : -1,
  };
}

void setNetDialer(KeepAliveSettings& s) {
  if (GlobalDisableKeepAlive.Load()) {
    s.Period = Duration(-1);
    s.Config.Enable = false;
    return;
  }
  s.Config = keepAliveConfig();
}

void setNetListenConfig(KeepAliveSettings& s) { setNetDialer(s); }

Error ApplyToSocket(int fd, const KeepAliveSettings& s) {
  if (s.Config.Enable) return ApplyConfig(fd, s.Config);
  if (s.Period < Duration(0)) return SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  return ApplyConfig(fd, KeepAliveProbes{.Enable = true, .Idle = s.Period, .Interval = s.Period, .Count = 0});
}

}  // namespace veltrane::keepalive
