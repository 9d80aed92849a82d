// Stream connections. Every read is cancel-safe: a cancelled or timed-out
// read consumes nothing. Read and Write run on the connection's executor;
// Close, CloseWrite and the deadline setters may be called from anywhere.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/errors/error.h"
#include "core/common/net/address.h"
#include "core/common/runtime/asio.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace veltrane::net {

using Clock = std::chrono::steady_clock;
// A deadline; the zero value means none.
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline{};

struct IoResult {
  size_t n = 0;
  std::error_code ec;
};

// Adds bytes that pass a counting wrapper, also when a copy bypasses it.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void Add(int64_t n) = 0;
};

class Conn;
using ConnPtr = std::shared_ptr<Conn>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  virtual asio::any_io_executor GetExecutor() const = 0;
  // At most b.size() bytes; n > 0, or an error (NetErrc::eof at the end).
  virtual asio::awaitable<IoResult> Read(std::span<uint8_t> b) = 0;
  // All of b, or an error with the count written before it.
  virtual asio::awaitable<IoResult> Write(std::span<const uint8_t> b) = 0;
  virtual std::error_code Close() = 0;
  virtual Address LocalAddr() const = 0;
  virtual Address RemoteAddr() const = 0;
  virtual void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;

  // Buffer passing: ReadBuffer fills b's free space and advances its end;
  // given an empty b (nothing at or after its start: End() == 0), a
  // connection that holds the bytes in a buffer of its own may instead
  // replace b with that one (not managed, so the caller then lets it go
  // rather than read into it again). WriteBuffer writes b's content and
  // takes the buffer.
  virtual asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b);
  virtual asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b);
  // A writer whose WriteBuffer keeps a managed buffer as it is, where
  // Write would copy the bytes (a framing queue), says so; a copy then
  // hands it its buffers.
  virtual bool TakesBuffers() const { return false; }
  // A gather write: all the parts in order, as one Write of them joined
  // would write them, or an error with the count written before it. The
  // default joins them; a socket writes them in one system call. Wrappers
  // keep the default (so their Write frames the bytes) unless they pass
  // the bytes on unchanged.
  virtual asio::awaitable<IoResult> WriteV(std::span<const std::span<const uint8_t>> parts);

  // Half-close: only connections that can end their sending side alone.
  virtual bool CanCloseWrite() const { return false; }
  virtual std::error_code CloseWrite() { return make_error_code(NetErrc::not_supported); }

  // Wrapper conventions: the next link of a wrapper chain, whether reading
  // or writing the upstream directly is equivalent, and bytes held in front
  // of the upstream's data (handed out once).
  virtual ConnPtr Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }
  // Bytes the connection holds in memory already, copied into b and
  // consumed as Read would give them, with no I/O; none by default.
  virtual size_t ReadHeld(std::span<uint8_t> b) { return 0; }
  // True while the reader is not replaceable yet but may become so (a
  // handshake response still to read), so a copy should ask again later.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // True when the connection's own reads and writes end at its deadlines,
  // so that no emulating layer is needed on top of it.
  virtual bool HonoursDeadlines() const { return false; }
  // Whether the protocol handshake still waits to go out with the first
  // write; nothing when the connection does not say (see net::NeedHandshake).
  virtual std::optional<bool> NeedHandshake() const { return std::nullopt; }
  // The connection a foreign connection type runs on.
  virtual ConnPtr NetConn() const { return nullptr; }
  // Counting wrappers name their counters so a bypassing copy keeps counting.
  virtual ByteCounter* ReadCounter() const { return nullptr; }
  virtual ByteCounter* WriteCounter() const { return nullptr; }
  // Connections that can wait for data with no buffer held (a socket, and
  // wrappers over one that know what they hold) say so; WaitReadable then
  // returns once a read would not wait, at once when bytes are held. The
  // others return at once. A copy uses it so that an idle connection holds
  // no buffer.
  virtual bool WaitsReadable() const { return false; }
  virtual asio::awaitable<std::error_code> WaitReadable();
  // A writer that frames what it is given in chunks of at most this many
  // bytes says so (0: no framing); a copy then hands it whole chunks.
  virtual size_t WriteChunk() const { return 0; }
  // A reader whose one read hands out every frame that has come whole, as
  // far as the buffer takes them, says so; a copy then reads it into the
  // pool's largest buffers while it has data.
  virtual bool ReadsFramesInBulk() const { return false; }
};

// The forwarding base of connection wrappers: every operation goes to the
// wrapped connection; a wrapper overrides what it changes and says what may
// bypass it (ReaderReplaceable and WriterReplaceable stay false unless it
// does). Base is the interface implemented (net::Conn, or a richer one such
// as a proxied connection), Inner the type wrapped.
template <typename Base = Conn, typename Inner = Base>
class WrapperConnT : public Base {
 public:
  explicit WrapperConnT(std::shared_ptr<Inner> c) : conn_(std::move(c)) {}

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override { return conn_->Read(b); }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override { return conn_->Write(b); }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  std::error_code Close() override { return conn_->Close(); }
  Address LocalAddr() const override { return conn_->LocalAddr(); }
  Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetDeadline(TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return conn_->HonoursDeadlines(); }
  ConnPtr Upstream() const override { return conn_; }

 protected:
  std::shared_ptr<Inner> conn_;
};
using WrapperConn = WrapperConnT<>;

// Reads exactly b.size() bytes: unexpected_eof when the stream ends inside,
// eof when it ends before the first byte.
asio::awaitable<std::error_code> ReadFull(Conn& c, std::span<uint8_t> b);

// Walks the wrapper chain (the object, then Upstream, else NetConn) for the
// first link of type T that the filter accepts.
template <typename T, typename Filter>
std::shared_ptr<T> FindUpstream(const ConnPtr& c, Filter&& filter) {
  for (ConnPtr cur = c; cur;) {
    if (auto t = std::dynamic_pointer_cast<T>(cur); t && filter(*t)) return t;
    ConnPtr next = cur->Upstream();
    if (!next) next = cur->NetConn();
    cur = std::move(next);
  }
  return nullptr;
}
template <typename T>
std::shared_ptr<T> FindUpstream(const ConnPtr& c) {
  return FindUpstream<T>(c, [](const T&) { return true; });
}

}  // namespace veltrane::net
