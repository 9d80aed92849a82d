// The MASQUE stream client: every TCP connection is one HTTP/3 CONNECT
// (RFC 9114 4.4) to its target, all on one shared QUIC connection, made on
// first use and replaced once a stream cannot be opened on it.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/http3/http3.h"
#include "core/common/net/sync.h"
#include "core/common/quic/quic.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::transport::masque {

using DialQuicFn = std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr ctx)>;

class L4Client : public std::enable_shared_from_this<L4Client> {
 public:
  // runCtx: the outbound's lifetime; once it ended no connection is made.
  static std::shared_ptr<L4Client> New(DialQuicFn dial, Context::Ptr runCtx);

  // A stream to address ("host:port"); "CONNECT rejected with status %d"
  // for an answer outside 200-299. network is not consulted.
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address);
  // Closes the current connection, if any.
  Error Close() { return closeConn(nullptr); }
  // Closes c (the current one when null) with code 0 and "client closed";
  // forgets it when it is the current one.
  Error closeConn(http3::ConnPtr c);
  // The current connection, dialled when there is none (one dial at a time).
  asio::awaitable<Result<http3::ConnPtr>> dialConn(Context::Ptr ctx);

  size_t Dials() const { return dials_.load(); }  // tests

 private:
  L4Client(DialQuicFn dial, Context::Ptr runCtx) : dial_(std::move(dial)), runCtx_(std::move(runCtx)) {}
  DialQuicFn dial_;
  Context::Ptr runCtx_;
  net::AsyncMutex runLock_;
  std::mutex mu_;  // clientConn_ beside the lock's holder
  http3::ConnPtr clientConn_;
  std::atomic<size_t> dials_{0};
};

}  // namespace veltrane::transport::masque
