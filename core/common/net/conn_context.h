// Tying connections and listeners to cancellation contexts.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/tcp.h"

#include <functional>
#include <memory>

namespace veltrane::net {

// The finish operation of SetupContextForConn; call it exactly once, when
// the handshake ends, with the handshake's result.
class ConnContextFinish {
 public:
  struct State;
  ConnContextFinish() = default;
  explicit ConnContextFinish(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // Unties the connection. When the context ended meanwhile, waits until the
  // connection is closed and stores the context's error in *err (when err
  // is given), replacing whatever the handshake reported.
  asio::awaitable<void> operator()(Error* err = nullptr);

 private:
  std::shared_ptr<State> st_;
};

// Closes c when ctx ends before the returned operation is called, so that
// a dial's cancellation interrupts a handshake blocked on the network. A
// context that cannot end ties nothing.
ConnContextFinish SetupContextForConn(const Context::Ptr& ctx, const ConnPtr& c);

// The per-connection handshake of a context-handling listener: gets the
// listener's context and the raw connection, gives what Accept hands out.
using ConnHandler = std::function<asio::awaitable<Result<ConnPtr>>(Context::Ptr ctx, ConnPtr conn)>;
// Told of a failure raised while handling or handing over a connection;
// called from the connections' executors, so it must be thread-safe.
using PanicLog = std::function<void(const Error& failure)>;

// A listener that runs handle for every accepted connection in a task of
// its own and hands out the results, so one slow handshake holds up no
// other. Accept starts the accept loop on its executor. Close cancels the
// handlers' context, closes l, and closes every handled connection nobody
// accepted; after it Accept reports the failure that ended the loop
// ("use of closed network connection" when no loop ran).
ListenerPtr NewHandleContextListener(const Context::Ptr& ctx, ListenerPtr l, ConnHandler handle,
                                     PanicLog panicLog = {});

}  // namespace veltrane::net
