// TCP keep-alive settings of the whole engine, applied to every socket it
// dials and to the sockets its listeners accept.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/errors/error.h"

#include <chrono>

namespace veltrane::keepalive {

using Duration = std::chrono::nanoseconds;

// Idle time before the first probe; 0 means the default (15 s).
extern atomic::TypedValue<Duration> GlobalKeepAliveIdle;
// Time between probes; 0 means the default (15 s).
extern atomic::TypedValue<Duration> GlobalKeepAliveInterval;
// True switches keep-alive off on every socket dialed or accepted.
extern atomic::Bool GlobalDisableKeepAlive;

// What a socket is given. Idle and Interval of 0 mean 15 s, negative leaves
// the system's value; Count 0 means 9 probes, -1 leaves the count alone.
struct KeepAliveProbes {
  bool Enable = false;
  Duration Idle{0};
  Duration Interval{0};
  int Count = 0;
  friend bool operator==(const KeepAliveProbes&, const KeepAliveProbes&) = default;
};

// The keep-alive part of a dialer's or listener's settings. Without an
// enabled Config, a Period of 0 or more enables keep-alive with that idle
// time and interval (0: 15 s), and a negative Period switches it off.
struct KeepAliveSettings {
  Duration Period{0};
  KeepAliveProbes Config;
  friend bool operator==(const KeepAliveSettings&, const KeepAliveSettings&) = default;
};

inline constexpr Duration kDefaultIdle = std::chrono::seconds(15);
inline constexpr Duration kDefaultInterval = std::chrono::seconds(15);
inline constexpr int kDefaultCount = 9;

// Whether this system lets a socket set its probe count; probed once.
bool CountSupported();

// {enabled, GlobalKeepAliveIdle, GlobalKeepAliveInterval, 0 or -1 by CountSupported}.
KeepAliveProbes keepAliveConfig();
// The global settings onto a dialer's settings: off when keep-alive is
// disabled, else keepAliveConfig().
void setNetDialer(KeepAliveSettings& s);
// The same for the sockets a listener accepts.
void setNetListenConfig(KeepAliveSettings& s);

// The settings' effect on a TCP socket (durations in whole seconds, rounded up).
Error ApplyToSocket(int fd, const KeepAliveSettings& s);

}  // namespace veltrane::keepalive
