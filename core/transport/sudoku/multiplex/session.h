// The sudoku stream multiplexer: many byte streams over one handshaken
// sudoku connection, in frames of type, stream id, length and payload.
// There is no flow control: a stream whose unread bytes would pass 4 MiB
// is reset. A session and its streams live on the carrier's executor;
// calls from other executors hop there.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrane::net::session_parts {
class Notifier;
}

namespace veltrane::sudoku::multiplex {

enum FrameType : uint8_t { FrameOpen = 1, FrameData = 2, FrameFin = 3, FrameReset = 4 };

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataPayload = 131072;
inline constexpr size_t kMaxQueuedBytes = 4194304;
inline constexpr size_t kAcceptBacklog = 256;
// Streams a peer may keep open on one session at once; an OPEN past it is
// reset, so a peer cannot make the session hold unbounded memory.
inline constexpr size_t kMaxStreams = 4096;
inline constexpr std::chrono::seconds kKeepaliveInterval{15};

enum class MuxErrc {
  reset = 1,   // the peer reset the stream; the stream's Err has the reason
  queue_full,  // "mux receive queue full"
  protocol,    // a malformed frame closed the session
};
const std::error_category& MuxCategory() noexcept;
std::error_code make_error_code(MuxErrc e) noexcept;

// Wakes the tasks waiting for a one-time event, on their own executors.
class CloseSignal {
 public:
  bool IsClosed() const;
  void Close();
  // The waker is woken when the signal closes (at once when it has).
  void Subscribe(const std::shared_ptr<runtime::Waker>& w);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<runtime::Waker>> waiters_;
};

// The keepalive's clock; tests drive it by hand.
struct MuxClock {
  std::function<int64_t()> NowNanos;
  // Waits until the clock reaches the time; false when the wait was ended
  // (the session closed).
  std::function<asio::awaitable<bool>(int64_t untilNanos)> SleepUntil;
};

struct SessionOptions {
  std::chrono::nanoseconds KeepaliveInterval = kKeepaliveInterval;
  MuxClock Clock;  // empty: the steady clock and a timer
};

class Session;

// One multiplexed stream.
class Stream final : public net::Conn {
 public:
  struct State;
  Stream(std::shared_ptr<Session> s, std::shared_ptr<State> st);
  ~Stream() override;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  void CloseRead();
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  // Streams have no time-outs of their own (NewDeadlineConn adds them).
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  uint32_t ID() const;
  // Why the stream ended: the reset reason, the session's error, ...
  Error Err() const;

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<State> st_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> NewClient(net::ConnPtr carrier, SessionOptions opt = {});
  static Result<std::shared_ptr<Session>> NewServer(net::ConnPtr carrier, SessionOptions opt = {});

  Session(net::ConnPtr carrier, bool server, SessionOptions opt);
  ~Session();

  asio::awaitable<Result<std::shared_ptr<Stream>>> OpenStream(std::vector<uint8_t> payload);
  struct Accepted {
    std::shared_ptr<Stream> stream;
    std::vector<uint8_t> payload;
  };
  asio::awaitable<Result<Accepted>> AcceptStream();

  // Always succeeds; the session ends with "io: read/write on closed pipe".
  Error Close();
  void CloseWithError(Error e);
  bool IsClosed() const { return closing_.load(std::memory_order_acquire); }
  CloseSignal& Done() { return done_; }
  Error CloseErr() const;
  asio::any_io_executor GetExecutor() const { return ex_; }
  const net::ConnPtr& Carrier() const { return conn_; }

  size_t StreamsForTest() const;
  int64_t LastWriteForTest() const { return lastWrite_.load(); }
  // The id the next OpenStream takes after last; tests set the counter.
  void SetNextIDForTest(uint32_t last) { nextID_ = last; }

 private:
  friend class Stream;
  using StatePtr = std::shared_ptr<Stream::State>;

  void Start();
  int64_t Now() const;
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Session> self);
  static asio::awaitable<void> Keepalive(std::shared_ptr<Session> self);
  static asio::awaitable<void> ResetTask(std::shared_ptr<Session> self, uint32_t id, std::string reason);
  asio::awaitable<Error> SendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  asio::awaitable<void> SendReset(uint32_t id, std::string reason);
  asio::awaitable<Error> HandleFrame(uint8_t type, uint32_t id, std::vector<uint8_t> payload);
  uint32_t NextStreamID();
  void Remove(uint32_t id, const StatePtr& st);
  void CloseOnExecutor(Error e);

  static asio::awaitable<Result<std::shared_ptr<Stream>>> OpenOn(std::shared_ptr<Session> self,
                                                                 std::vector<uint8_t> payload);
  static asio::awaitable<Result<Accepted>> AcceptOn(std::shared_ptr<Session> self);
  static asio::awaitable<net::IoResult> ReadOn(std::shared_ptr<Session> self, StatePtr st, std::span<uint8_t> b);
  static asio::awaitable<net::IoResult> WriteOn(std::shared_ptr<Session> self, StatePtr st,
                                                std::span<const uint8_t> b);
  static asio::awaitable<void> CloseStreamOn(std::shared_ptr<Session> self, StatePtr st);
  static asio::awaitable<void> CloseWriteOn(std::shared_ptr<Session> self, StatePtr st);
  void CloseReadOn(const StatePtr& st);

  net::ConnPtr conn_;
  asio::any_io_executor ex_;
  bool server_;
  SessionOptions opt_;
  runtime::AsyncMutex writeMu_;
  // Touched on ex_ only.
  std::unordered_map<uint32_t, StatePtr> streams_;
  std::atomic<size_t> numStreams_{0};
  uint32_t nextID_ = 0;
  std::deque<Accepted> accepted_;
  std::unique_ptr<net::session_parts::Notifier> acceptReady_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  mutable std::mutex errMu_;
  Error closeErr_;
  std::atomic<int64_t> lastWrite_{0};
  CloseSignal done_;
  std::unique_ptr<asio::steady_timer> keepaliveTimer_;
};

// A frame header's fields; false when the length passes the limit.
struct FrameHeader {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};
FrameHeader DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> b);
void EncodeFrameHeader(std::span<uint8_t, kFrameHeaderSize> b, uint8_t type, uint32_t id, uint32_t length);
// The reason of a RESET: the payload without surrounding blanks, or "reset".
std::string ResetReason(std::span<const uint8_t> payload);

}  // namespace veltrane::sudoku::multiplex

namespace std {
template <>
struct is_error_code_enum<veltrane::sudoku::multiplex::MuxErrc> : true_type {};
}  // namespace std
