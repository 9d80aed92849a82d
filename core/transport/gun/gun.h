// gun: proxied streams as gRPC-shaped HTTP/2 requests. Each stream is one
// POST whose request body carries the upstream and whose response body the
// downstream, as gRPC messages of one protobuf bytes field each. The client
// keeps a pool of HTTP/2 connections (Transport); NewServerHandler serves
// the streams inside an HTTP/2 server.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/http2/http2.h"
#include "core/common/net/conn.h"
#include "core/transport/vmess/tls.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::transport::gun {

// The User-Agent of the requests unless the configuration names one.
inline constexpr const char* kDefaultUserAgent = "grpc-c++/1.36.0";
inline constexpr size_t kFrontHeadroom = 16;

struct Config {
  // Initialised here, so designated initialisers may leave any out.
  std::string ServiceName{};  // empty: "GunService"; starting with "/": the whole path
  std::string UserAgent{};
  std::string Host{};         // request authority
  int PingInterval = 0;  // seconds without a received frame before a ping; 0: none
};

// The request path of the client, and the path the server accepts (no
// default name there: an empty name gives "//Tun").
std::string ClientPath(const std::string& serviceName);
std::string ServerPath(const std::string& serviceName);

// The message header for a payload of n bytes: 0x00, the 32-bit length of
// the rest, 0x0A and n as a varint. Returns its size (at most 15).
size_t PutHeader(uint8_t* out, uint64_t n);

// Decodes an unsigned LEB128 varint from the front of b: the bytes used,
// 0 when b ends inside it, -1 when it is longer than 10 bytes or overflows.
int DecodeUvarint(std::span<const uint8_t> b, uint64_t* v);

// The downstream side of a stream: gRPC messages in, payload bytes out.
// The 5-byte gRPC prefix bounds each message, so empty messages and fields
// other than field 1 (which a standard peer may send) are skipped and never
// read as the next header.
class MessageReader {
 public:
  // Up to b.size() payload bytes from src; eof when src ends between
  // messages (or inside the 5-byte prefix), "invalid length" (see
  // ErrInvalidLength) for a message that cannot be parsed.
  asio::awaitable<net::IoResult> Read(net::Conn& src, std::span<uint8_t> b);
  // The same payload, handed out where it lies: b (empty) is replaced by a
  // buffer over payload bytes of a buffer src lent (http2::Stream), which
  // keeps them alive however long b is kept. Framing cut between two lent
  // buffers is mended in buf_. A source that does not lend fills a pooled
  // buffer of ours instead. A cancelled read takes nothing. Read and
  // ReadBuffer may be mixed.
  asio::awaitable<std::error_code> ReadBuffer(net::Conn& src, buf::Buffer& b);

 private:
  // Reads until need bytes are buffered, asking each read for no more
  // than want bytes in all.
  asio::awaitable<std::error_code> fill(net::Conn& src, size_t need, size_t want);
  // Takes the messages in b (just read, nothing buffered before) apart in
  // place: their payload bytes to the front, the rest dropped, a header cut
  // at the end kept in buf_. The payload bytes now at the front of b; bad
  // for a message that cannot be parsed.
  size_t TakeInPlace(std::span<uint8_t> b, bool* bad);
  // Takes the framing (prefixes, field headers, skipped fields) at the
  // front of avail up to the next payload byte: the bytes taken. Stops at
  // a payload or at a header avail ends inside; bad when one cannot be
  // parsed.
  size_t step(std::span<const uint8_t> avail, bool* bad);
  // The payload bytes at the front of lent_ after its framing, not taken
  // yet; empty once it holds no more (a header cut at its end then waits
  // in buf_).
  std::span<uint8_t> lentPayload(bool* bad);
  // How a read that met the end of src ends, by where the stream stands.
  std::error_code endCode(std::error_code ec) const;
  // The field header at the front of avail (its tag and, by wire type, its
  // length or value): 1 once taken (used says how long it was), 0 while
  // avail ends inside it, -1 when it cannot be parsed.
  int takeField(std::span<const uint8_t> avail, size_t* used);
  void consume(size_t n) { off_ += n; }
  size_t buffered() const { return end_ - off_; }

  // Headers (and the few bytes read with them) and skipped fields only:
  // payloads go straight into the caller's buffer, so a stream keeps little.
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(512);
  size_t off_ = 0, end_ = 0;
  uint64_t message_ = 0;  // bytes of the current gRPC message not parsed yet
  uint64_t payload_ = 0;  // payload bytes of the current field 1 left
  uint64_t skip_ = 0;     // bytes of another field left to skip
  bool bad_ = false;      // a message that cannot be parsed was met
  // The buffer src lent last (or ours, filled by a source that does not
  // lend), its unread bytes as content; buffers handed out over part of it
  // hold it. Used again once nobody else holds it.
  std::shared_ptr<buf::Buffer> lent_;
  bool lends_ = true;  // src replaces an empty buffer by one of its own
};

extern const Error ErrInvalidLength;  // "invalid length"

class Transport;

// One stream, client or server side.
class Conn final : public net::Conn {
 public:
  struct Side;
  explicit Conn(std::shared_ptr<Side> side);
  ~Conn() override;

  // Waits for the start (the response head on the client) and returns its error.
  asio::awaitable<Error> Init();
  // The start's failure, once known.
  Error InitErr() const;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Payload is lent as it lies in the HTTP/2 stream's buffers (see
  // net::Conn), so a relay moves it with no copy of ours.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetDeadline(net::TimePoint t) override;
  void SetReadDeadline(net::TimePoint t) override { SetDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { SetDeadline(t); }

 private:
  // The stream to read (once the start is in), or why there is none.
  std::error_code readStream(http2::StreamPtr* s) const;
  // A read's error as this side reports it.
  std::error_code readErr(std::error_code ec) const;
  std::shared_ptr<Side> side_;
};

using DialFunc =
    std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx, std::string network, std::string address)>;

// One pooled HTTP/2 connection (dialed again when it has none usable).
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // With tls, the dial runs StreamTLSConn and checks that "h2" was
  // negotiated (except under ShadowTLS, Restls, REALITY and TLSMirror).
  static std::shared_ptr<Transport> New(DialFunc dial, std::optional<vmess::TLSConfig> tls, Config cfg);
  ~Transport();

  // A new stream on ex; never fails (failures come with the first read or
  // write). Its request goes out at once; writes flow into its body.
  std::shared_ptr<Conn> Dial(asio::any_io_executor ex);
  Error Close();
  int64_t Count() const { return count_.load(); }
  http2::Transport& H2() { return *h2_; }

 private:
  Transport() = default;
  Config cfg_;
  std::string path_;
  std::unique_ptr<http2::Transport> h2_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::once_flag closeOnce_;
  std::atomic<int64_t> count_{0};
};

// The pool of transports of one outbound.
class Client {
 public:
  using Maker = std::function<std::shared_ptr<Transport>()>;
  Client(int maxConnections, int minStreams, int maxStreams, Maker maker);
  std::shared_ptr<Conn> Dial(asio::any_io_executor ex);
  Error Close();
  size_t NumTransports() const;

 private:
  std::shared_ptr<Transport> getTransport();
  mutable std::mutex mu_;
  int maxConnections_, minStreams_, maxStreams_;
  std::vector<std::shared_ptr<Transport>> transports_;
  Maker maker_;
};

// Serves gun streams on serviceName's path (POST, content type starting
// with "application/grpc") with connHandler, which gets the stream and
// serves it until it returns; other requests go to other (404 without).
using ConnHandler = std::function<asio::awaitable<void>(net::ConnPtr)>;
http2::Handler NewServerHandler(const std::string& serviceName, http2::Handler other, ConnHandler connHandler);

}  // namespace veltrane::transport::gun
