// The carrier traffic generator: a script of HTTP requests played over the
// carrier TLS session (HTTP/1.1 or HTTP/2 as its ALPN decided), with
// weighted jumps between steps and waits between them, so that the carrier
// has plausible life of its own.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/httpclient/httpclient.h"
#include "core/common/net/conn.h"
#include "core/transport/tlsmirror/mirror.h"

#include <chrono>
#include <functional>
#include <optional>

namespace veltrane::transport::tlsmirror {

// HTTP/2 with prior knowledge for "h2", HTTP/1.1 for "http/1.1" or none;
// "tlsmirror: unknown carrier ALPN %q" otherwise. The transport never
// closes conn.
Result<httpclient::RoundTripperPtr> newTrafficHTTPTransport(net::ConnPtr conn, std::string_view alpn);

using TrafficClock = std::function<net::TimePoint()>;
using TrafficWait = std::function<asio::awaitable<Error>(Context::Ptr, std::chrono::nanoseconds)>;

// A timer; the context's error when it ends first.
asio::awaitable<Error> waitTrafficStep(Context::Ptr ctx, std::chrono::nanoseconds d);

// One step: its request, its body read (in the background on HTTP/2 when
// the step says so), then the rest of its wait time.
asio::awaitable<Error> runTrafficStepWithClock(Context::Ptr ctx, httpclient::RoundTripperPtr transport,
                                               std::string alpn, TrafficClock clock, TrafficWait wait,
                                               const TrafficStep& step);

struct NextStep {
  int64_t index = 0;
  bool jump = false;
};
// A weighted draw among the step's candidates; no jump without any.
Result<NextStep> chooseNextTrafficStep(int64_t current, const TrafficStep& step);

// Plays the script until it leaves the step list, a step fails, a recall
// point sees recall raised or ctx ends. ready is called once, after the
// first step that has ConnectionReady.
asio::awaitable<void> runTrafficGenerator(Context::Ptr ctx, net::ConnPtr carrier,
                                          std::optional<TrafficGenerator> generator, std::string alpn,
                                          std::function<void()> ready, SignalPtr recall);

}  // namespace veltrane::transport::tlsmirror
