// HTTP/3 (RFC 9114) on nghttp3 over a QUIC connection of core/common/quic,
// client and server, in the shape of core/common/http2: request and
// response bodies are streams (a Stream is a net::Conn whose reads give the
// peer's body and whose writes send ours, with back-pressure), CONNECT and
// extended CONNECT (RFC 9220), HTTP datagrams (RFC 9297), extra SETTINGS
// entries and the peer's SETTINGS, requests in 0-RTT, and a hook that takes
// over a request stream by its first frame type.
//
// A connection lives on the executor of its QUIC connection; calls from
// other executors are posted to it and their results handed back.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/http2/http2.h"
#include "core/common/httphead/httphead.h"
#include "core/common/httputils/httputils.h"
#include "core/common/httputils/session_slot.h"
#include "core/common/net/conn.h"
#include "core/common/quic/quic.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::http3 {

using httphead::Header;
using httphead::Headers;
using httphead::HeaderValue;
using httphead::ResponseHead;

// The method that sends a GET without waiting for the QUIC handshake, so
// the request may travel as 0-RTT early data.
inline constexpr std::string_view kMethodGet0RTT = "GET_0RTT";

// "http3: no cached connection was available"
extern const Error ErrNoCachedConn;

struct RequestHead {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  // Extended CONNECT's :protocol; with it a CONNECT keeps :scheme and
  // :path, without it a CONNECT sends neither.
  std::string protocol;
  Headers headers;  // regular fields only; names are lowered on sending
};

// SETTINGS identifiers this layer writes or reads.
inline constexpr uint64_t kSettingsEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingsH3Datagram = 0x33;

struct Settings {
  // HTTP datagrams (H3_DATAGRAM = 1); the QUIC connection must carry
  // datagrams too.
  bool enableDatagrams = false;
  // Server: SETTINGS_ENABLE_CONNECT_PROTOCOL = 1.
  bool enableExtendedConnect = false;
  // Further entries, sent after ours in this order; an identifier already
  // sent is left out.
  std::vector<std::pair<uint64_t, uint64_t>> extraSettings;
  // A stream's received body kept before its QUIC stream is read no more
  // (QUIC flow control then holds the peer).
  size_t bodyBuffer = 1 << 20;
  // Received datagrams kept per stream before new ones are dropped.
  size_t datagramQueue = 1024;
};

// The SETTINGS frame the peer sent, every entry in order.
struct PeerSettings {
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  std::optional<uint64_t> Get(uint64_t id) const;
  bool ExtendedConnect() const { return Get(kSettingsEnableConnectProtocol).value_or(0) == 1; }
  bool Datagrams() const { return Get(kSettingsH3Datagram).value_or(0) == 1; }
};

class ConnImpl;
struct StreamState;
class Conn;

// One request's bodies and datagrams. Write returns once the bytes are
// queued (bounded per stream); CloseWrite ends our body; Close ends ours and
// stops the peer's unless it has finished.
class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> st);
  ~Stream() override;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;

  int64_t ID() const;
  // Client: the response head (1xx heads are skipped); fails when the
  // stream or the connection ends first.
  asio::awaitable<Result<ResponseHead>> Response();
  // Server: the request head as received.
  const RequestHead& Request() const;
  // Server: sends the response head once; the body follows by Write.
  void Respond(int status, Headers headers);
  // Aborts both directions with an HTTP/3 error code.
  void Cancel(uint64_t code);
  // The code of the peer's reset of this stream, if any.
  std::optional<uint64_t> ResetCode() const;

  // HTTP datagrams of this request (quarter stream ID as context). Sending
  // fails unless both sides enabled them; a payload above the QUIC limit
  // fails naming the largest one.
  asio::awaitable<Error> SendDatagram(std::span<const uint8_t> b);
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram();

  std::shared_ptr<http3::Conn> GetConn() const;

 private:
  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> st_;
};
using StreamPtr = std::shared_ptr<Stream>;

// Serves one request stream until it returns; the stream is closed after
// (the response head goes first, status 200, if the handler sent none).
using Handler = std::function<asio::awaitable<void>(StreamPtr)>;

// Server: offered each request stream the peer opens, with the type of its
// first frame, on the connection's executor before HTTP/3 reads it. Taking
// the stream (true) hands it over: its reads continue after the frame type,
// and HTTP/3 never sees it. Hysteria 2 carries its proxy streams this way.
using StreamHijacker =
    std::function<bool(uint64_t frameType, const quic::ConnectionPtr& conn, const quic::StreamPtr& stream,
                       net::ConnPtr rest)>;

struct ServerOptions {
  Settings settings;
  StreamHijacker hijacker;
};

// One HTTP/3 connection on one QUIC connection.
class Conn {
 public:
  virtual ~Conn() = default;
  static std::shared_ptr<Conn> Client(quic::ConnectionPtr qc, Settings settings = {});
  static std::shared_ptr<Conn> Server(quic::ConnectionPtr qc, ServerOptions opts, Handler handler);

  // Client: opens a request stream and sends the head; with a body, its
  // bytes are the stream's writes up to CloseWrite. Waits for the QUIC
  // handshake first, unless the method is "GET_0RTT" (sent as GET).
  virtual asio::awaitable<Result<StreamPtr>> Open(RequestHead req, bool body = true) = 0;
  // The peer's SETTINGS once they arrived, or the error that ended the
  // connection first.
  virtual asio::awaitable<Result<PeerSettings>> ReceivedSettings() = 0;
  // Whether new requests may go on this connection (alive, no GOAWAY).
  virtual bool Available() const = 0;
  virtual size_t InFlight() const = 0;
  // Why the connection ended; no error while it runs.
  virtual Error Err() const = 0;
  // Ends the connection (H3_NO_ERROR): its streams fail.
  virtual void Close() = 0;
  // Returns once the connection has ended.
  virtual asio::awaitable<void> Wait() = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;
  virtual const quic::ConnectionPtr& QUIC() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Opens a QUIC connection for a client transport; with early, it may return
// before the handshake ends (quic::DialOptions::early).
using DialFunc = std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr ctx)>;

struct RoundTripOptions {
  // Use the connection at hand only: without one, fail with ErrNoCachedConn.
  bool onlyCachedConn = false;
};

// An HTTP/3 client over one QUIC connection at a time: it dials through
// dial when it has no usable connection, once for all requests waiting.
class Transport final : public httputils::HTTPTransport,
                        public httputils::IdleConnectionsCloser,
                        public httputils::TransportCloser {
 public:
  Transport(DialFunc dial, Settings settings = {});
  ~Transport() override;

  // A request stream on a usable connection; tells ctx's connection hook
  // the connection's addresses. The response is the stream's Response.
  asio::awaitable<Result<StreamPtr>> Open(Context::Ptr ctx, RequestHead req, bool body = true,
                                          RoundTripOptions opt = {});

  void CloseIdleConnections() override;
  // Closes the connection; every later request fails.
  Error Close() override;
  ConnPtr Current() const;

 private:
  httputils::SessionSlot<ConnPtr, quic::ConnectionPtr> slot_;
};

// Serves HTTP/3 on QUIC connections: every request goes to the handler.
class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  // Runs before a connection is served (a congestion controller, say).
  void SetConnHook(std::function<void(const quic::ConnectionPtr&)> hook) { hook_ = std::move(hook); }
  // Accepts until the listener fails or Close; returns the listener's
  // error (closed after Close).
  asio::awaitable<Error> Serve(quic::ListenerPtr l);
  // Serves one connection (returns at once).
  ConnPtr ServeConn(quic::ConnectionPtr qc);
  // Closes the listeners being served and every connection.
  void Close();

 private:
  Handler handler_;
  ServerOptions opts_;
  std::function<void(const quic::ConnectionPtr&)> hook_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<quic::ListenerPtr> listeners_;
  std::vector<std::weak_ptr<Conn>> conns_;
};

// An I/O code carrying err's text, as http2::ErrorCode.
using http2::ErrorCode;

namespace detail {
// QUIC variable-length integers (RFC 9000 16): the value and its length, or
// nothing when b is too short.
std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> b);
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);
}  // namespace detail

}  // namespace veltrane::http3
