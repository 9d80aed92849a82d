// The AnyTLS session: streams multiplexed over one TLS connection in
// 7-byte-header frames, the settings exchange, the padded first writes of
// a client, and the client's session pool that reuses idle sessions.
//
// A session lives on the executor of its connection: its receive loop and
// every connection write run there (writes from other executors hop to
// it). Close, IsClosed and the stream setters may be called from any
// thread.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/net/pieces.h"
#include "core/common/net/session_parts.h"
#include "core/common/net/sync.h"
#include "core/transport/anytls/padding.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::transport::anytls::session {

enum Command : uint8_t {
  cmdWaste = 0,
  cmdSYN = 1,
  cmdPSH = 2,
  cmdFIN = 3,
  cmdSettings = 4,
  cmdAlert = 5,
  cmdUpdatePaddingScheme = 6,
  cmdSYNACK = 7,
  cmdHeartRequest = 8,
  cmdHeartResponse = 9,
  cmdServerSettings = 10,
};
inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
// The open watch: a version 2 peer that does not answer an open in time
// ends the session.
inline constexpr std::chrono::seconds kSynTimeout{3};
inline constexpr const char* kNoSettingsAlert = "client did not send its settings";

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {});

// The error of a stream whose open the server refused: "remote: <text>".
std::error_code RemoteError(const std::string& text);

class Session;

class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Session> sess, uint32_t id);
  ~Stream() override;

  uint32_t ID() const { return id_; }
  const std::shared_ptr<Session>& GetSession() const { return sess_; }

  asio::any_io_executor GetExecutor() const override;
  // The bytes of data frames: straight into the buffer of a waiting
  // reader, else queued until read. Once the peer or the session ended the
  // stream, what was queued and then the error that closed it; once it was
  // closed here, the error at once. A read cancelled or timed out takes
  // nothing unless bytes reached its buffer first (they are returned).
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Given an empty b: the front piece of the queue as it lies in the
  // session's read buffer (or the stream's own block), no copy.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;
  // Frames go out with the header beside the payload (a gather write, no
  // copy) once the padded writes are over.
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Sends the close frame (once) and returns; a second Close returns the
  // error that closed the stream.
  std::error_code Close() override { return closeWithError(make_error_code(NetErrc::closed_pipe)); }
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint t) override;
  // Stops writes that start after it has passed.
  void SetWriteDeadline(net::TimePoint t) override { writeDeadline_.Set(t); }
  bool HonoursDeadlines() const override { return true; }

  // The outcome of a server-side connect; only the first report acts, and
  // only a version 2 peer gets a frame.
  asio::awaitable<std::error_code> HandshakeSuccess();
  asio::awaitable<std::error_code> HandshakeFailure(const Error& err);

  std::error_code closeWithError(std::error_code ec);
  // The peer or the session ended the stream: no frame is sent.
  void closeLocally();
  // Runs once when the stream closes (the pool's hook).
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  void runDieHook();
  std::error_code dieErr() const;
  // Wakes a waiting reader so that it looks again (from any thread).
  void wakeReader();
  // On the session's executor: wakes the reader's sleep, which ends at
  // until at the latest.
  void wake();
  asio::awaitable<bool> sleep(net::TimePoint until);
  asio::awaitable<bool> sleepTimed(net::TimePoint until);
  // Waits for bytes or the end; false, with err set, when the read ends
  // with no bytes to take.
  asio::awaitable<bool> waitReadable(std::error_code& err, bool direct, std::span<uint8_t> b, size_t& directN);
  void dropQueued();

  std::shared_ptr<Session> sess_;
  uint32_t id_;
  // On the session's executor: the received bytes not read yet, the
  // buffer of a reader waiting with none queued (and what reached it), and
  // what a waiting reader sleeps on until bytes, the end or its deadline
  // (the timer only when it has a deadline).
  net::session_parts::PieceQueue recv_;
  std::span<uint8_t> rdirect_;
  size_t rdirectN_ = 0;
  bool lends_ = false;
  bool waiting_ = false;
  // The loop reads into rdirect_ now; the reader asked to cut it short.
  bool filling_ = false;
  bool abortFill_ = false;
  asio::steady_timer readable_;
  net::session_parts::Notifier wake_;
  bool timed_ = false;
  std::atomic<bool> dropped_{false};
  net::deadline::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;
  net::TimePoint readDeadline_{};
  bool dead_ = false;
  std::error_code dieErr_;
  std::function<void()> dieHook_;
  bool hookRan_ = false;
  std::atomic<bool> reported_{false};
};
using StreamPtr = std::shared_ptr<Stream>;

// Called on the session's executor for every stream the peer opens.
using NewStreamHandler = std::function<asio::awaitable<void>(StreamPtr)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client-role session: pads its first writes, holds them until the
  // first open.
  static std::shared_ptr<Session> NewClient(net::ConnPtr conn, PaddingHolderPtr padding, std::string clientMetadata);
  // A server-role session; onNewStream takes the streams the client opens.
  static std::shared_ptr<Session> NewServer(net::ConnPtr conn, PaddingHolderPtr padding, NewStreamHandler onNewStream);

  Session(net::ConnPtr conn, PaddingHolderPtr padding, bool client);
  ~Session();

  // Client: queues the settings and starts the receive loop, then returns.
  // Server: runs the receive loop to its end and returns its error.
  asio::awaitable<Error> Run();
  bool IsClosed() const { return die_.load(std::memory_order_acquire); }
  // The connection's close result the first time, closed_pipe afterwards.
  std::error_code Close();
  asio::awaitable<Result<StreamPtr>> OpenStream();

  asio::any_io_executor GetExecutor() const { return ex_; }
  const net::ConnPtr& Conn() const { return conn_; }
  uint8_t PeerVersion() const { return peerVersion_.load(std::memory_order_acquire); }
  size_t NumStreams() const;
  // Tests draw the padding sizes from their own source.
  void SetSizeSource(SizeSource src) { sizeSource_ = std::move(src); }

  // Kept by the session pool.
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idleSince{};
  void SetDieHook(std::function<void()> hook) { dieHook_ = std::move(hook); }

 private:
  friend class Stream;
  asio::awaitable<Error> recvLoop();
  asio::awaitable<Error> handleFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data, bool& end);
  std::error_code streamClosed(uint32_t sid);
  // A data frame's payload, on the executor.
  void deliver(Stream& st, std::span<const uint8_t> payload);
  asio::awaitable<std::error_code> fillDirect(const StreamPtr& st, bool& whole);
  // Queued bytes that readers took (or that went with their stream).
  void consumed(size_t n);
  asio::awaitable<net::IoResult> writeDataOn(uint32_t sid, std::span<const uint8_t> data);
  asio::awaitable<std::error_code> writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data);
  asio::awaitable<net::IoResult> writeConn(std::vector<uint8_t> b);
  asio::awaitable<net::IoResult> writeConnOn(std::vector<uint8_t> b);
  void cancelSynWatch();

  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  PaddingHolderPtr padding_;
  const bool isClient_;
  std::string clientMetadata_;
  NewStreamHandler onNewStream_;

  net::AsyncMutex connLock_;  // every connection write; buffering state below
  bool buffering_ = false;
  std::vector<uint8_t> buffer_;
  bool sendPadding_;
  uint32_t pktCounter_ = 0;
  SizeSource sizeSource_;

  mutable std::mutex streamLock_;
  std::map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> streamId_{0};

  std::atomic<bool> die_{false};
  std::function<void()> dieHook_;
  std::mutex synDoneLock_;
  std::function<void()> synDone_;
  std::atomic<uint8_t> peerVersion_{0};
  bool receivedSettings_ = false;  // server role, on the loop only

  // The receive loop's read buffer and the blocks the streams' queues hold,
  // on the executor. Queued bytes of all streams: the loop stops reading
  // while they reach kMaxQueued (the streams have no windows), and a
  // reader's take below it resumes it.
  net::session_parts::BlockPool pool_;
  net::session_parts::BlockPtr rbuf_;
  // The stream of the last bulk payload, whose waiting reader may get the
  // next one straight from the connection.
  uint32_t directSid_ = 0;
  bool woke_ = false;  // a payload woke its waiting reader
  // A read of the connection ends at its deadline, so a direct reader that
  // has to end can cut the loop's read into its buffer short.
  const bool directOk_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> paused_{false};
  net::session_parts::Notifier resume_;
};
using SessionPtr = std::shared_ptr<Session>;

// A new authenticated connection to the server.
using DialOutFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr)>;

// Every member has an initializer, so designated initializers may skip any.
struct ClientOptions {
  PaddingHolderPtr padding{};
  std::string clientMetadata{};
  std::chrono::steady_clock::duration idleSessionCheckInterval{};
  std::chrono::steady_clock::duration idleSessionTimeout{};
  int minIdleSession = 0;
  bool disableReuse = false;
};

// The session pool: one stream per session at a time, newest idle session
// first, idle sessions closed after the timeout except the newest
// minIdleSession.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Timeouts and intervals of 5 s or less become 30 s.
  static std::shared_ptr<Client> New(Context::Ptr ctx, DialOutFunc dialOut, ClientOptions opt);
  Client(Context::Ptr ctx, DialOutFunc dialOut, ClientOptions opt);
  ~Client();

  // "io: read/write on closed pipe" after Close; "failed to create session:
  // <cause>" and "failed to create stream: <cause>".
  asio::awaitable<Result<StreamPtr>> CreateStream(Context::Ptr ctx);
  Error Close();

  // Closes the idle sessions idle since before limit, keeping the newest
  // minIdleSession of them (their idle time starts again).
  void idleCleanupExpTime(std::chrono::steady_clock::time_point limit);
  void idleCleanup() { idleCleanupExpTime(std::chrono::steady_clock::now() - opt_.idleSessionTimeout); }

  const ClientOptions& Options() const { return opt_; }
  size_t NumSessions() const;
  // The seq of the idle sessions, newest first.
  std::vector<uint64_t> IdleSeqs() const;
  void SetSizeSource(SizeSource src) { sizeSource_ = std::move(src); }

 private:
  SessionPtr getIdleSession();
  asio::awaitable<Result<SessionPtr>> createSession(Context::Ptr ctx);
  void streamClosedHook(const SessionPtr& s);

  Context::Ptr die_;
  Context::CancelFunc dieCancel_;
  DialOutFunc dialOut_;
  ClientOptions opt_;
  std::atomic<uint64_t> sessionCounter_{0};
  mutable std::mutex idleSessionLock_;
  // Keyed by the complement of seq, so the newest session comes first.
  std::map<uint64_t, SessionPtr> idleSession_;
  mutable std::mutex sessionsLock_;
  std::map<uint64_t, SessionPtr> sessions_;
  SizeSource sizeSource_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace veltrane::transport::anytls::session
