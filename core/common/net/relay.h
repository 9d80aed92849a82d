// Copying and relaying stream connections.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"

#include <cstdint>
#include <functional>
#include <system_error>

namespace veltrane::net {

struct CopyResult {
  int64_t n = 0;  // bytes written to dst
  std::error_code ec;
};

// Copies src to dst until src ends (no error) or a read or write fails
// (that error). Bytes a wrapper holds (ReadCached, taken when Copy is
// called) go first; wrappers that may be bypassed are, and their counters
// still count; a wrapper that may become bypassable later (a handshake
// response still to read) is asked again as bytes pass it. Between two plain TCP sockets the bytes move with splice(2);
// from a TCP socket otherwise, a pooled buffer is taken only once the
// socket has data, so an idle copy holds none.
asio::awaitable<CopyResult> Copy(ConnPtr dst, ConnPtr src);

// Half-closes the first link of c's wrapper chain that can; closes c when
// none can.
std::error_code CloseWriteChain(const ConnPtr& c);

// Relays both directions until both have ended, passing a clean end on as
// a half-close and a failure as a close; both connections are closed when
// it returns. The right-to-left direction runs as a task of its own on the
// caller's executor.
asio::awaitable<void> Relay(ConnPtr left, ConnPtr right);

// How each direction of a relay ended: toRight copied left to right.
struct RelayResult {
  CopyResult toRight, toLeft;
  bool toRightEndedFirst = false;
  // Set by the caller: run once on the relay's executor when left to right
  // has ended (toRight set) while right to left goes on.
  std::function<void(const RelayResult&)> toRightEnded;
  // Set by the caller: run once on the relay's executor when right to left
  // has ended (toLeft set), before left is half-closed or closed for it.
  std::function<void(const RelayResult&)> toLeftEnding;
};
// Relay that also says how each direction ended (*out, which must outlive
// the relay; left as it is when a cancellation ends the relay early).
asio::awaitable<void> Relay(ConnPtr left, ConnPtr right, RelayResult* out);

// Relay for a caller that does not wait for its end: ended runs on ex once
// both directions have ended and both connections are closed, *out filled
// in (it must last until then). Between two plain TCP sockets on ex nothing
// waits meanwhile but the sockets' readiness operations, no task or frame;
// other pairs relay in a task of their own.
void StartRelay(const asio::any_io_executor& ex, ConnPtr left, ConnPtr right, RelayResult* out,
                std::function<void()> ended);

// Relay that also ends, closing both connections, when ctx ends; then the
// context's error, else none.
asio::awaitable<Error> RelayContext(Context::Ptr ctx, ConnPtr left, ConnPtr right);

}  // namespace veltrane::net
