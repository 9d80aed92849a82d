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

// "[TCP] src --> dst match DomainSuffix(example.com) using Proxy[vless-a]"
// and its other forms, at info level.
void logMetadata(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Connection& conn);
// "[TCP] dial Proxy (match Domain/example.com) src --> dst error: ...", or
// without the rule part, at warning level.
void logMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Proxy& proxy,
                    const Error& err);

// The waits between attempts: a timer unless a test puts a virtual clock in
// its place (none restores the timer).
void SetRetrySleeperForTest(slowdown::SlowDown::Sleeper sleeper);
slowdown::SlowDown::Sleeper RetrySleeper();

// Up to ten attempts, each failure reported, spaced by the slow-down (10 ms
// doubling to 1 s, with jitter; a wait also follows the tenth). Ends at
// once on an error shouldStopRetry names or when ctx ends during a wait.
// The error is always the last attempt's own.
template <typename T>
asio::awaitable<Result<T>> retry(Context::Ptr ctx, std::function<asio::awaitable<Result<T>>(Context::Ptr)> attempt,
                                 std::function<void(const Error&)> report) {
  slowdown::SlowDown s = slowdown::New();
  if (auto sleeper = RetrySleeper()) s.SetSleeper(std::move(sleeper));
  Error last;
  for (int i = 0; i < 10; ++i) {
    Result<T> r = co_await attempt(ctx);
    if (r.ok()) co_return r;
    last = r.error();
    if (report) report(last);
    if (shouldStopRetry(last)) co_return last;
    Error waited = co_await s.Wait(ctx);
    if (waited) co_return last;
  }
  co_return last;
}

}  // namespace veltrane::tunnel
