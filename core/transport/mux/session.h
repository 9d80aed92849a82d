// A multiplexed session over one underlying connection (smux or yamux) and
// the streams inside it. A session and its streams live on the executor of
// the underlying connection; a stream used from another executor hops to it
// for each operation.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/transport/mux/frame.h"
#include "core/transport/mux/wire.h"

#include <chrono>
#include <memory>

namespace veltrane::transport::mux {

// yamux and smux version 2: a stream's receive window starts at 256 KiB
// (smux: stream_window) and grows while its reader keeps up, to at most
// kMaxStreamWindow; all the windows of a session together grow by at most
// kSessionWindowGrowth. So unread bytes stay within 4 MiB per stream and,
// per session, the starting window a stream plus 8 MiB.
inline constexpr uint32_t kMaxStreamWindow = 4 << 20;
inline constexpr size_t kSessionWindowGrowth = 8 << 20;

struct SessionConfig {
  Protocol protocol = Protocol::Smux;  // smux or yamux
  uint8_t smux_version = 1;            // the client's; a server takes the peer's
  bool padding = false;                // the client's; a server takes the preface's
  std::chrono::milliseconds keep_alive_interval{15000};  // 0: no keep-alive
  std::chrono::milliseconds keep_alive_timeout{30000};
  // Where the receive window of each stream of smux version 2 starts (the
  // peer assumes 256 KiB until our first update tells it). yamux windows
  // start at 256 KiB.
  uint32_t stream_window = yamux::InitialWindow;
  // Unread bytes of all streams of a smux version 1 session.
  size_t session_buffer = 4 << 20;
  // Bytes queued for the underlying connection before writers wait.
  size_t write_queue = 1 << 20;
  const PadSource* pad = nullptr;  // the random source when null
  // Off: the bare framing, no session-layer preface either way (what plain
  // smux peers speak); the server then takes the protocol given here.
  bool preface = true;
};

class Session {
 public:
  virtual ~Session() = default;

  // The client side: writes the preface and starts the session.
  static std::shared_ptr<Session> Client(net::ConnPtr conn, const SessionConfig& cfg);
  // The server side: reads the preface (smux and yamux only) and starts.
  static asio::awaitable<Result<std::shared_ptr<Session>>> Server(net::ConnPtr conn, SessionConfig cfg);

  // A new stream (client side); fails once the session is closed or dead.
  virtual asio::awaitable<Result<net::ConnPtr>> Open() = 0;
  // The next stream the peer opened (server side); fails once closed.
  virtual asio::awaitable<Result<net::ConnPtr>> Accept() = 0;
  virtual size_t NumStreams() const = 0;
  // Closed by Close, by the peer, by an error or a missed keep-alive.
  virtual bool IsClosed() const = 0;
  // Why it closed; empty while open.
  virtual Error Err() const = 0;
  // Streams' unread bytes fill half the session's buffer or more (smux
  // version 1, one buffer for the whole session): reading of the underlying
  // connection stops, or soon will, until they are taken, so a stream
  // opened now would wait for them. Any thread.
  virtual bool Held() const { return false; }
  // Ends every stream and the underlying connection; any thread.
  virtual void Close() = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// The session-layer stream of a client: the request goes out with the first
// write (or before the first read), the status is read on the first read.
net::ConnPtr NewClientStream(net::ConnPtr stream, uint16_t flags, socks5::Addr destination);

// The server side of a stream: reads its request; the status goes out with
// WriteStatus (an error status also ends the stream).
asio::awaitable<Result<StreamRequest>> ReadStreamRequest(net::Conn& stream);
asio::awaitable<std::error_code> WriteStatus(net::Conn& stream, const Error& err);

}  // namespace veltrane::transport::mux
