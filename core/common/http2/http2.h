// HTTP/2 sessions on nghttp2 over any stream connection, client and
// server, with prior knowledge (no ALPN check and no upgrade here: the
// caller has made the connection). Request and response bodies are
// streams: a Stream is a net::Conn whose reads give the peer's body and
// whose writes send ours, with HTTP/2's flow control as back-pressure.
//
// A session lives on the executor of its connection; calls from other
// executors are posted to it and their results handed back, so one session
// serves tasks of every worker.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/httphead/httphead.h"
#include "core/common/httputils/httputils.h"
#include "core/common/httputils/session_slot.h"
#include "core/common/net/conn.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::http2 {

using httphead::Header;
using httphead::Headers;
using httphead::HeaderValue;
using httphead::ResponseHead;

// A CONNECT sends only :method and :authority (RFC 9113 8.5; scheme and
// path are not sent); its bodies are open-ended tunnels both ways.
struct RequestHead {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;  // regular fields only; names are lowered on sending
};

struct Settings {
  // The receive windows offered to the peer: far above the protocol's
  // 64 KiB default, which would cap a stream at one window per round trip.
  int32_t streamWindow = 4 << 20;
  int32_t connWindow = 32 << 20;
  uint32_t maxFrame = 64 * 1024;
  // Streams the peer may open at once, sent when not zero; a server sends
  // 1000 when it is zero.
  uint32_t maxConcurrentStreams = 0;
  // A client's SETTINGS say it takes no pushes.
  bool sendEnablePush = true;
  // Streams are tunnels (CONNECT): a server's close before the peer has
  // finished resets the stream with CANCEL, at once when nothing is left
  // to send, and a client resets a stream answered by anything but 200
  // with REFUSED_STREAM. Otherwise a server ends its complete response and
  // then resets with NO_ERROR, so proxies in between keep the response.
  bool tunnel = false;
  // Client: a stream closed before the peer has ended it, with nothing
  // left unread, ends our side and is reset (CANCEL) only when the peer
  // has not ended it within this time or sends more than 64 KiB after the
  // close. Servers count the resets they receive (nghttp2 ends a
  // connection after about 1000 of them and then 33 a second), so those
  // resets keep to a budget of 500 and then 25 a second, and a stream
  // waits for it. Some peers (nghttpx) do not end a CONNECT stream on our
  // END_STREAM: each closed tunnel holds its slot there for this time.
  std::chrono::milliseconds closeGrace{250};
  // A ping after this long without a frame from the peer (zero: never); the
  // session fails when no frame arrives within pingTimeout after it.
  std::chrono::milliseconds pingInterval{0};
  std::chrono::milliseconds pingTimeout{15000};
  // The session ends once it has carried no stream for this long (zero:
  // never): a client's transport then dials afresh instead of reusing a
  // connection a middlebox may have dropped, a server lets an idle client go.
  std::chrono::milliseconds idleTimeout{0};
  // A stream's receive window grows from streamWindow while its reader
  // keeps up (it waited for data since the last look), up to
  // maxStreamWindow and to an equal share of windowGrowth among the open
  // streams, all streams' growth together staying within windowGrowth,
  // and keeps what it grew until the stream ends. Zero: a fixed window.
  int32_t maxStreamWindow = 0;
  int32_t windowGrowth = 0;
};

class Session;
struct StreamState;

// One request's bodies. Write returns once the session has queued the
// bytes (bounded by the peer's window); CloseWrite ends our body; Close
// ends ours and gives the stream up: a server resets it unless the peer
// has finished, a client as Settings::closeGrace says. Deadlines
// are not kept here: callers that need them close the stream.
class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st);
  ~Stream() override;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Received DATA is lent to the reader as it lies (see net::Conn).
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // A managed buffer of 16 KiB or more is kept and its frames cut from it;
  // the call returns at once, and the next write waits until it is out.
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override;
  bool TakesBuffers() const override { return true; }
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  // Client: the response head (1xx heads are skipped); fails when the
  // stream or the session ends first.
  asio::awaitable<Result<ResponseHead>> Response();
  // Server: the request head as received.
  const RequestHead& Request() const;
  // Server: sends the response head once; the body follows by Write. A
  // write, CloseWrite or Close without it answers 200.
  void Respond(int status, Headers headers);
  // The error code of the peer's (or the session's) reset of this stream;
  // 0 while it has not been reset.
  uint32_t ResetCode() const;
  // Resets the stream with code at once; what is queued is dropped.
  void Reset(uint32_t code);
  const std::shared_ptr<Session>& GetSession() const { return s_; }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<StreamState> st_;
  std::shared_ptr<Context::AfterFuncHandle> cancel_;
  friend class Transport;
};
using StreamPtr = std::shared_ptr<Stream>;

// Serves one request stream until it returns; the stream is closed after.
using Handler = std::function<asio::awaitable<void>(StreamPtr)>;
// Takes each request stream as it arrives, on the session's executor; the
// stream is the receiver's from then on.
using StreamReceiver = std::function<void(StreamPtr)>;

class Session {
 public:
  virtual ~Session() = default;
  static std::shared_ptr<Session> Client(net::ConnPtr conn, Settings settings = {});
  static std::shared_ptr<Session> Server(net::ConnPtr conn, Settings settings, Handler handler);
  static std::shared_ptr<Session> ServerStreams(net::ConnPtr conn, Settings settings, StreamReceiver receiver);

  // Client: sends the request head; with a body, its bytes are the stream's
  // writes up to CloseWrite. Returns without waiting for the response.
  virtual asio::awaitable<Result<StreamPtr>> Open(RequestHead req, bool body = true) = 0;
  // Whether new requests may go on this session (alive, no GOAWAY).
  virtual bool Available() const = 0;
  // Open streams.
  virtual size_t InFlight() const = 0;
  // The window the peer's SETTINGS give each new stream of ours: the bytes
  // a request body may send before the peer must open it further (the
  // protocol's 65,535 until they arrive).
  virtual uint32_t PeerStreamWindow() const = 0;
  // Why the session ended; no error while it runs.
  virtual Error Err() const = 0;
  // Ends the session: its streams fail, the connection closes.
  virtual void Close() = 0;
  // Returns once the session has ended.
  virtual asio::awaitable<void> Wait() = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;
  virtual const net::ConnPtr& Conn() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Opens a connection for a client transport (TLS and ALPN checks included).
using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;

// An HTTP/2 client over one connection at a time: it dials through dial
// when it has no usable session, once for all requests waiting then.
class Transport final : public httputils::HTTPTransport,
                        public httputils::IdleConnectionsCloser,
                        public httputils::Http2ConnectionsCloser,
                        public httputils::TransportCloser {
 public:
  Transport(DialFunc dial, Settings settings = {});
  ~Transport() override;

  // A request stream on a usable session; tells ctx's connection hook the
  // session's addresses. The response is the stream's Response. ctx is the
  // request's: when it ends, a wait for the connection returns its error
  // and an opened stream is closed (reset).
  asio::awaitable<Result<StreamPtr>> Open(Context::Ptr ctx, RequestHead req, bool body = true);

  void CloseIdleConnections() override;
  void CloseHttp2Connections() override;
  Error Close() override;
  // The session in use, if any (for tests and statistics).
  SessionPtr Current() const;
  // The session's Session::PeerStreamWindow; 65,535 without one.
  uint32_t PeerStreamWindow() const;

 private:
  httputils::SessionSlot<SessionPtr, net::ConnPtr> slot_;
};

// The name of an HTTP/2 error code ("CANCEL", "PROTOCOL_ERROR", ...).
std::string ErrorCodeName(uint32_t code);

// An I/O code that carries err's text (and compares equal for one text),
// for layers that report a rich failure through a read or write: a plain
// I/O error keeps its own code.
std::error_code ErrorCode(const Error& err);

}  // namespace veltrane::http2
