// Reading the head of an HTTP/1.x response through a read-ahead buffer, for
// the clients that speak one request at a time over a stream (the CONNECT
// exchange, the URL test).
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"

#include <string>

namespace veltrane::adapter::outbound {

struct ResponseHead {
  unsigned Status = 0;
  std::string Reason;
};

// The size of the read-ahead buffer.
inline constexpr size_t kResponseReadAhead = 4096;

// Reads one response head (a response without body: an answer to CONNECT
// or HEAD) from c. readahead holds bytes read before (it is made when it
// has no room) and, on return, the bytes that came behind the head.
asio::awaitable<Result<ResponseHead>> ReadResponseHead(net::Conn& c, buf::Buffer& readahead);

}  // namespace veltrane::adapter::outbound
