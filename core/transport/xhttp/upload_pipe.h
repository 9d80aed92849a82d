// The upload of the stream modes: what the connection writes goes through
// a queue of pooled buffers to the request body's copy. A write returns as
// soon as its bytes are queued (up to kUploadQueue), so a writer runs on
// while the copy hands earlier buffers to the HTTP stream as they are, and
// one write of the HTTP connection takes several of them. A pipe that
// handed each write over and waited for it to be taken cost a send of the
// connection, and the server's loop an empty read, per 32 KiB written.
#pragma once

#include "core/common/net/conn.h"

#include <memory>
#include <utility>

namespace veltrane::transport::xhttp {

// Bytes queued before a writer waits for the reader.
inline constexpr size_t kUploadQueue = 128 << 10;

// {reader, writer}. The reader's Read and ReadBuffer (given an empty
// buffer, the front buffer of the queue in its place, managed) take the
// bytes in order; the writer's Close ends them (the reader takes what was
// queued, then EOF); the reader's Close fails writes (closed_pipe) and
// drops the queue. Either end may be used from any thread.
std::pair<net::ConnPtr, net::ConnPtr> UploadPipe(const asio::any_io_executor& ex);

}  // namespace veltrane::transport::xhttp
