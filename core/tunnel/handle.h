// What the TCP and UDP paths (and the DNS dialer) share around a dial: the
// bounded retry loop, the errors that end it at once, and the two log lines
// of a connection.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/component/slowdown/slowdown.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"

#include <functional>

namespace veltrane::tunnel {

// Errors no retry can cure: the resolver found no fitting address, or the
// loopback detector refused a connection back into the engine.
bool shouldStopRetry(const Error& err);

// How a failed dial went: the attempts made, and whether the dial's own
// time limit cut the last one short.
struct DialFailure {
  int attempts = 1;
  bool lastCut = false;
};

// "[TCP] src --> dst match DomainSuffix(example.com) using Proxy[vless-a]"
// and its other forms, at info level.
void logMetadata(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Connection& conn);
// "[TCP] dial Proxy (match Domain/example.com) src --> dst error: ... (after
// 10 attempts)", or without the rule part, at warning level; no count for a
// single attempt.
void logMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Proxy& proxy,
                    const Error& err, DialFailure how = {});

// True once the tunnel handles connections of type t; one that comes while
// the tunnel loads (at start, at every reload) waits for it, up to the admit
// wait (inbound-handshake-timeout), and false means it never came.
asio::awaitable<bool> Admitted(constant::Type t);

// The waits between attempts: a timer unless a test puts a virtual clock in
// its place (none restores the timer).
void SetRetrySleeperForTest(slowdown::SlowDown::Sleeper sleeper);
slowdown::SlowDown::Sleeper RetrySleeper();

// Up to ten attempts, spaced by the slow-down (10 ms doubling to 1 s, with
// jitter; a wait also follows the tenth). Ends at once on an error
// shouldStopRetry names or when ctx ends during a wait. A dial that fails
// is reported once, not once per attempt: a dead peer would otherwise fill
// the log with ten lines per connection. The report carries the last
// attempt's error, or the one before when ctx's end cut the last short (its
// error then says only that). The error returned is always the last
// attempt's own. The caller awaits the retry at once, so attempt and
// report outlive it and are taken by reference, with no copy.
template <typename T>
asio::awaitable<Result<T>> retry(Context::Ptr ctx,
                                 const std::function<asio::awaitable<Result<T>>(Context::Ptr)>& attempt,
                                 const std::function<void(const Error&, DialFailure)>& report) {
  slowdown::SlowDown s = slowdown::New();
  if (auto sleeper = RetrySleeper()) s.SetSleeper(std::move(sleeper));
  Error last, before;
  DialFailure how{0, false};
  bool cut = false;
  while (how.attempts < 10) {
    Result<T> r = co_await attempt(ctx);
    if (r.ok()) co_return r;
    before = std::exchange(last, r.error());
    ++how.attempts;
    if (shouldStopRetry(last)) break;
    if ((cut = ctx->Done())) break;
    Error waited = co_await s.Wait(ctx);
    if (waited) break;
  }
  how.lastCut = cut && how.attempts > 1 && before;
  if (report) report(how.lastCut ? before : last, how);
  co_return last;
}

}  // namespace veltrane::tunnel
