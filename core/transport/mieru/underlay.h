// Sessions multiplexed over one encrypted TCP connection (an underlay).
// Each direction starts with its 24-byte nonce in the clear, then sealed
// segments follow. A client opens sessions with the request at their head;
// a server authenticates the client by the first segment (trying the keys
// of its users, the one named by the user hint first) and hands each new
// session with its request to its callback.
//
// An underlay lives on the executor of its connection: its receive loop and
// every connection write run there (writes from other executors hop to it).
// Close, IsClosed and the session setters may be called from any thread.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/net/session_parts.h"
#include "core/common/net/sync.h"
#include "core/transport/mieru/pattern.h"
#include "core/transport/mieru/protocol.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::runtime {
class Waker;
}

namespace veltrane::transport::mieru {

class Underlay;
using UnderlayPtr = std::shared_ptr<Underlay>;
class Session;
using SessionPtr = std::shared_ptr<Session>;

// A server underlay's end when the first segment opens under no user's
// key: a wrong user name or password (or a stranger's bytes).
extern const Error ErrNoUserMatches;

// The unix time in seconds; tests fix it.
using Clock = std::function<int64_t()>;
int64_t SystemUnixTime();

// What carries sessions: the stream underlay over TCP or the datagram one
// over UDP. A client pools them; a session writes and closes through it.
class SessionHost {
 public:
  explicit SessionHost(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~SessionHost() = default;
  asio::any_io_executor GetExecutor() const { return ex_; }
  const std::string& UserName() const { return user_; }
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
  // A new session whose open request carries request. wait: returns once
  // the server has answered the open.
  virtual asio::awaitable<Result<SessionPtr>> OpenSession(std::vector<uint8_t> request, bool wait) = 0;
  virtual size_t NumSessions() const = 0;
  // Whether another session may be opened here.
  virtual bool HasRoom() const = 0;

 protected:
  friend class Session;
  virtual net::Address localAddr() const = 0;
  virtual net::Address remoteAddr() const = 0;
  virtual asio::awaitable<net::IoResult> writeData(Session& s, std::span<const uint8_t> data) = 0;
  virtual void sessionClosed(uint32_t id, bool tellPeer) = 0;
  // A reader took bytes out of the session's inbox.
  virtual void sessionDrained(Session&) {}

  asio::any_io_executor ex_;
  std::string user_;
};
using SessionHostPtr = std::shared_ptr<SessionHost>;

// A new session's id: random from random, never zero nor one inUse says
// is taken.
uint32_t NewSessionID(const RandomSource& random, const std::function<bool(uint32_t)>& inUse);

// One session: a stream connection inside an underlay.
class Session final : public net::Conn {
 public:
  Session(SessionHostPtr u, uint32_t id);
  ~Session() override;

  uint32_t ID() const { return id_; }
  // The authenticated user (server side) or the user logged in (client).
  const std::string& UserName() const;

  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Tells the peer (once) and ends reads.
  std::error_code Close() override;
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override { writeDeadline_.Set(t); }
  bool HonoursDeadlines() const override { return true; }
  size_t WriteChunk() const override { return kMaxPayload; }

  // Client: the server's reply to the request is read by the first Read
  // (no-wait mode) or by ReadReply before the session is handed out.
  void ExpectReply() { replyPending_ = true; }
  asio::awaitable<Error> ReadReply();

 private:
  friend class Underlay;
  friend class PacketUnderlay;
  // The peer or the underlay ended the session: reads see the end once
  // what arrived before has been read.
  void endLocally(std::error_code ec);
  // On the underlay's executor: queues bytes for the reader, so a session
  // whose reader is slow holds up the others only past kMaxInbox.
  asio::awaitable<void> deliver(std::span<const uint8_t> b);
  // The same without waiting (the datagram underlay keeps to the window
  // it announced instead).
  void deliverNow(std::span<const uint8_t> b);
  // Read on the underlay's executor: from the inbox, else waits for
  // bytes, the end or the read deadline.
  asio::awaitable<net::IoResult> readOn(std::span<uint8_t> b);
  void wakeReader();
  // Client, standard mode, after the open request went out: waits for the
  // server's answer at most 10 s; without one the session is closed.
  asio::awaitable<Error> awaitOpenAnswer();

  SessionHostPtr u_;
  uint32_t id_;
  std::atomic<int64_t> readDeadline_{0};  // steady-clock ticks, 0 for none
  net::deadline::PipeDeadline writeDeadline_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> peerClosed_{false};
  bool replyPending_ = false;
  // Client, standard mode: woken by the server's open response.
  std::shared_ptr<runtime::Waker> opened_;
  std::atomic<bool> openAnswered_{false};
  uint32_t sendSeq_ = 0;  // under the underlay's write lock
  // On the underlay's executor only.
  net::session_parts::ChunkPool pool_;
  net::session_parts::ByteQueue inbox_;
  bool inboxEnd_ = false;
  // The waiting reader's timer (expiring at its deadline) and the
  // receive loop's wait for room.
  asio::steady_timer readTimer_;
  std::shared_ptr<runtime::Waker> drained_;
};

struct UserEntry {
  std::string name;
  std::array<uint8_t, 32> hashedPassword{};
};
struct UserTable {
  std::vector<UserEntry> users;
  // Refuse a client whose nonce names no user by its hint.
  bool hintIsMandatory = false;
};
using UserTablePtr = std::shared_ptr<const UserTable>;

// First nonces seen by a server in the last minutes: a replayed first
// segment is refused.
class ReplayCache {
 public:
  // False when the nonce was seen already.
  bool Add(const Nonce& n, int64_t now);

 private:
  std::mutex mu_;
  std::map<Nonce, int64_t> seen_;
};

struct UnderlayOptions {
  TrafficPattern pattern{};
  RandomSource random{};  // crypto::RandomBytes when empty
  Clock clock{};          // SystemUnixTime when empty
  // Client: sessions at most (0: no limit); with 1 the underlay closes
  // when its session has ended.
  size_t maxSessions = 0;
  bool userHint = true;  // client
  // Client, several sessions per underlay: an underlay without sessions
  // this long is closed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  // Server, over TCP: a client's first segment must be whole this long
  // after the underlay starts.
  std::chrono::steady_clock::duration authTimeout = std::chrono::seconds(10);
};

// Called on the underlay's executor for every session a client opens,
// with its decoded request.
using NewSessionHandler = std::function<void(SessionPtr, Request)>;

class Underlay final : public SessionHost, public std::enable_shared_from_this<Underlay> {
 public:
  static UnderlayPtr NewClient(net::ConnPtr conn, std::string user, const Key& key, UnderlayOptions opt);
  static UnderlayPtr NewServer(net::ConnPtr conn, UserTablePtr users, std::shared_ptr<ReplayCache> replay,
                               NewSessionHandler onSession, UnderlayOptions opt);
  Underlay(net::ConnPtr conn, bool client, UnderlayOptions opt);
  ~Underlay() override;

  // Starts the receive loop in a task of its own (the client) or runs it to
  // its end (the server) and returns its error.
  asio::awaitable<Error> Run();
  void Start();
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }
  void Close() override;
  asio::awaitable<Result<SessionPtr>> OpenSession(std::vector<uint8_t> request, bool wait) override;
  size_t NumSessions() const override;
  bool HasRoom() const override;
  const net::ConnPtr& Conn() const { return conn_; }

 private:
  friend class Session;
  asio::awaitable<Error> recvLoop();
  asio::awaitable<Error> authenticate();
  // The rest of a segment after its metadata: paddings and the payload.
  asio::awaitable<Error> readRest(const Metadata& m, std::vector<uint8_t>& payload);
  asio::awaitable<Error> handleSegment(const Metadata& m, std::vector<uint8_t>& payload, bool& end);
  // Fills b from the connection through readBuf_, so one receive carries
  // the metadata and payload of several segments.
  asio::awaitable<std::error_code> readFull(std::span<uint8_t> b);
  net::Address localAddr() const override { return conn_->LocalAddr(); }
  net::Address remoteAddr() const override { return conn_->RemoteAddr(); }
  asio::awaitable<net::IoResult> writeData(Session& s, std::span<const uint8_t> data) override;
  // Control segments; payload must live until the write returns. On the
  // underlay's executor.
  asio::awaitable<net::IoResult> writeOn(Metadata m, std::span<const uint8_t> payload, Session* s);
  asio::awaitable<net::IoResult> writeDataOn(std::shared_ptr<Session> s, std::span<const uint8_t> data);
  asio::awaitable<net::IoResult> sendBytes(std::vector<uint8_t> b);
  void sessionClosed(uint32_t id, bool tellPeer) override;
  // Client: closes the underlay once it has stayed without sessions for the
  // idle timeout.
  void watchIdle();
  Metadata base(ProtocolType t, uint32_t sid) const;
  uint8_t padding(size_t payload);

  net::ConnPtr conn_;
  const bool client_;
  UnderlayOptions opt_;
  UserTablePtr users_;
  std::shared_ptr<ReplayCache> replay_;
  NewSessionHandler onSession_;

  net::AsyncMutex writeLock_;  // the send cipher, the nonce, the connection's writes
  std::unique_ptr<Cipher> send_;
  Nonce sendNonce_{};
  bool nonceSent_ = false;
  std::unique_ptr<Cipher> recv_;
  Key key_{};

  mutable std::mutex mu_;
  std::map<uint32_t, SessionPtr> sessions_;
  size_t opened_ = 0;
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> pad_;
  std::vector<uint8_t> readBuf_;  // received bytes not yet taken: [readPos_, readEnd_)
  size_t readPos_ = 0, readEnd_ = 0;
};

}  // namespace veltrane::transport::mieru
