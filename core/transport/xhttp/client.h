// The client side of XHTTP: one Dial gives one stream connection carried by
// HTTP requests in one of three modes ("stream-one", "stream-up",
// "packet-up"), over HTTP/1.1, HTTP/2 or HTTP/3 transports made from the
// caller's dial functions, optionally shared between connections by a
// reuse manager.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/httpclient/httpclient.h"
#include "core/common/quic/quic.h"
#include "core/common/runtime/sync.h"
#include "core/transport/xhttp/clock.h"
#include "core/transport/xhttp/config.h"
#include "core/transport/xhttp/conn.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::transport::xhttp {

// A new HTTP transport per call, or one handed out by a reuse manager.
using TransportMaker = std::function<httpclient::RoundTripperPtr()>;

using DialRawFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx)>;
// The connection inside the caller's TLS layer (unchanged without TLS);
// isH2 asks for ALPN "h2".
using WrapTLSFunc =
    std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx, net::ConnPtr c, bool isH2)>;
using DialQUICFunc =
    std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr ctx, quic::Config cfg)>;

// HTTP/3 when alpn is exactly {"h3"}, HTTP/1.1 when exactly {"http/1.1"},
// else HTTP/2 with prior knowledge over the TLS dial. keepAlive: negative
// off, zero the default (HTTP/2 pings after 45 s of silence, QUIC 10 s).
httpclient::RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                                         const std::vector<std::string>& alpn, std::chrono::milliseconds keepAlive);

// ---- connection reuse

class ReuseManager;

struct ReuseOptions {
  // The time entries expire by; steady time when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Shares transports between XHTTP connections within the configured
// limits; one hand-out per connection.
class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  // No manager (and no error) without a config.
  static Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& cfg, TransportMaker maker,
                                                   ReuseOptions opts = {});
  httpclient::RoundTripperPtr GetTransport();
  Error Close();

  struct Entry;
  // For tests: the entries in order, as (users, closed).
  std::vector<std::pair<int, bool>> Snapshot() const;
  // A transport handed out by GetTransport returns here when closed.
  void release(const std::shared_ptr<Entry>& e);

 private:
  void cleanupLocked(std::chrono::steady_clock::time_point now, std::vector<std::shared_ptr<Entry>>& closing);
  std::shared_ptr<Entry> pickLocked();

  int64_t maxConcurrency_ = 0, maxConnections_ = 0;
  ReuseConfig::EntryRanges entryRanges_;
  TransportMaker maker_;
  ReuseOptions opts_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// ---- the packet-up batcher

// Collects writes into batches of at most maxEachPostBytes and sends each
// as one numbered upload request when its timer fires; one request in
// flight at a time, in order. The first failed send fails every later write.
class PacketUpWriter final : public WriteCloser, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(asio::any_io_executor ex, const Context::Ptr& parent, std::shared_ptr<const Config> cfg,
                 int64_t maxEachPostBytes, Range minPostsIntervalMs, std::string sessionID,
                 httpclient::RoundTripperPtr transport, std::shared_ptr<Clock> clock);

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Sends what is queued, giving it 1 s (of the clock) before the upload is
  // abandoned, then closes the transport. Returns at once.
  std::error_code Close() override;
  // The send the timer runs (and Close).
  asio::awaitable<void> flush();

 private:
  asio::awaitable<Error> write(std::span<const uint8_t> batch);
  void finish();

  asio::any_io_executor ex_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  int64_t maxEach_;
  Range interval_;
  std::string sessionID_;
  httpclient::RoundTripperPtr transport_;
  std::shared_ptr<Clock> clock_;
  runtime::AsyncMutex writeMu_;
  runtime::AsyncCondition writeCond_;
  uint64_t seq_ = 0;
  uint64_t flushes_ = 0;
  std::vector<uint8_t> buf_;
  std::shared_ptr<TimerHandle> timer_;
  Error flushErr_;
  std::once_flag finished_;
};

// ---- the client

struct ClientOptions {
  // The clock of the packet-up timers and of the response-head wait.
  std::shared_ptr<Clock> clock;
  ReuseOptions reuse;
  // How long a streamed upload (stream-one, stream-up) waits for the
  // server's response head before its connection fails: a front that
  // buffers request bodies sends nothing on until the upload ends.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  // One XHTTP connection; ctx bounds the dial only.
  asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx);
  // Aborts every request of every connection, then closes the managers.
  Error Close();
  const std::string& Mode() const { return mode_; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const Config>, TransportMaker, TransportMaker,
                                                   bool, ClientOptions);
  struct Dialing;
  std::pair<httpclient::RoundTripperPtr, httpclient::RoundTripperPtr> getTransport();
  asio::awaitable<Result<net::ConnPtr>> DialStreamOne(Context::Ptr ctx);
  asio::awaitable<Result<net::ConnPtr>> DialStreamUp(Context::Ptr ctx);
  asio::awaitable<Result<net::ConnPtr>> DialPacketUp(Context::Ptr ctx);
  std::shared_ptr<Clock> clock() const;

  Context::Ptr ctx_;
  Context::CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range scMaxEachPostBytes_, scMinPostsIntervalMs_;
  Config::SessionIDGenerator generateSessionID_;
  TransportMaker makeTransport_, makeDownloadTransport_;
  std::shared_ptr<ReuseManager> uploadManager_, downloadManager_;
  ClientOptions opts_;
};

// makeDownloadTransport may be empty; hasReality resolves "auto".
Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const Config> cfg, TransportMaker makeTransport,
                                          TransportMaker makeDownloadTransport, bool hasReality,
                                          ClientOptions opts = {});

}  // namespace veltrane::transport::xhttp
