// What the clients of both versions share: keeping one QUIC connection at a
// time (dialed on first use, abandoned when it fails), the stream count
// with its five-second release, the stream wrapper whose close releases
// it, and the bounded queue that holds a UDP session's received packets.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/session_parts.h"
#include "core/common/quic/quic.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace veltrane::transport::tuic::common {

enum class UdpRelayMode : uint8_t { Quic = 0, Native = 1 };

using DialFunc = std::function<asio::awaitable<Result<quic::ConnectionPtr>>(Context::Ptr)>;

extern const Error ErrClientClosed;        // "tuic: client closed"
extern const Error ErrTooManyOpenStreams;  // "tuic: too many open streams"

// The network kind: time-outs, stateless resets, socket errors, and any
// connection that has ended (a peer's close would otherwise leave a dead
// connection installed for good).
bool IsNetworkError(const quic::Connection& conn, const Error& err);

uint32_t Random32();

// The whole of a unidirectional stream carrying one command, read up to a
// little past limit bytes; its reading side is then cancelled with code 0.
asio::awaitable<std::vector<uint8_t>> ReadUniStream(quic::StreamPtr s, size_t limit);
// b on a unidirectional stream of its own, opened without waiting for
// stream credit and closed after the write.
asio::awaitable<Error> SendUniStream(const quic::ConnectionPtr& conn, std::span<const uint8_t> b);

// A stream as a connection: its close, once, cancels reading with code 0,
// ends the sending side and runs the hook (a client's releases the
// stream's count); CloseWrite ends the sending side alone, so the peer
// sees the end of a half-closed relay.
class StreamConn final : public net::WrapperConnT<net::Conn, quic::Stream> {
 public:
  StreamConn(quic::StreamPtr s, std::function<void()> hook) : WrapperConnT(std::move(s)), hook_(std::move(hook)) {}
  ~StreamConn() override { Close(); }
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  // Writes go to the stream unchanged, so a relay's buffers go to it whole.
  bool TakesBuffers() const override { return conn_->TakesBuffers(); }
  // Reads the first byte and keeps it for the next read: a server picks the
  // version by it.
  asio::awaitable<Result<uint8_t>> PeekByte();
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override;

 private:
  std::once_flag once_;
  std::error_code err_;
  std::function<void()> hook_;
  std::optional<uint8_t> held_;
};

// Packets received for one session, waiting for its reader. Packets are
// dropped, not held, once kMaxQueued wait.
template <class Packet>
class PacketQueue : public std::enable_shared_from_this<PacketQueue<Packet>> {
 public:
  static constexpr size_t kMaxQueued = 128;
  explicit PacketQueue(asio::any_io_executor ex) : ex_(std::move(ex)), wake_(ex_) {}

  void Push(Packet p) {
    asio::post(ex_, [this, self = this->shared_from_this(), p = std::move(p)]() mutable {
      if (closed_ || q_.size() >= kMaxQueued) return;
      q_.push_back(std::move(p));
      wake_.cancel();
    });
  }
  void Close() {
    asio::post(ex_, [this, self = this->shared_from_this()] {
      closed_ = true;
      wake_.cancel();
    });
  }
  void SetReadDeadline(net::TimePoint t) {
    asio::post(ex_, [this, self = this->shared_from_this(), t] {
      deadline_ = t;
      wake_.cancel();
    });
  }
  // The next packet, or closed / timeout. A reader on another executor is
  // served on the queue's, where the queue lives.
  asio::awaitable<Result<Packet>> Pop() {
    auto self = this->shared_from_this();
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await net::session_parts::On(ex_, PopHere(self));
    co_return co_await PopHere(self);
  }

 private:
  static asio::awaitable<Result<Packet>> PopHere(std::shared_ptr<PacketQueue> q) { co_return co_await q->PopOnExecutor(); }
  asio::awaitable<Result<Packet>> PopOnExecutor() {
    for (;;) {
      if (!q_.empty()) {
        Packet p = std::move(q_.front());
        q_.pop_front();
        co_return p;
      }
      if (closed_) co_return Error(make_error_code(NetErrc::closed));
      if (deadline_ != net::kNoDeadline && net::Clock::now() >= deadline_) co_return Error(NetErrc::timeout);
      wake_.expires_at(deadline_ == net::kNoDeadline ? net::TimePoint::max() : deadline_);
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::deque<Packet> q_;
  bool closed_ = false;
  net::TimePoint deadline_ = net::kNoDeadline;
};

// A client's live UDP sessions by association id, for the readers that
// deliver to them. A session is reached through its queue, held weakly.
template <class Id, class Packet>
class SessionTable {
 public:
  using Queue = PacketQueue<Packet>;
  // make(id) under an id from draw() that no live session holds; the
  // session's queue() is registered under it.
  template <class Draw, class Make>
  auto Add(Draw draw, Make make) {
    std::lock_guard lk(mu_);
    for (;;) {
      const Id id = draw();
      if (auto it = m_.find(id); it != m_.end() && !it->second.expired()) continue;
      auto s = make(id);
      m_[id] = s->queue();
      return s;
    }
  }
  // Only while id still names q: a newer session may have taken the id.
  void Remove(Id id, const std::shared_ptr<Queue>& q) {
    std::lock_guard lk(mu_);
    if (auto it = m_.find(id); it != m_.end() && it->second.lock() == q) m_.erase(it);
  }
  void Deliver(Id id, Packet p) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lk(mu_);
      if (auto it = m_.find(id); it != m_.end()) q = it->second.lock();
    }
    if (q) q->Push(std::move(p));
  }
  void CloseAll() {
    std::map<Id, std::weak_ptr<Queue>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(m_);
    }
    for (auto& [id, w] : all)
      if (auto q = w.lock()) q->Close();
  }

 private:
  std::mutex mu_;
  std::map<Id, std::weak_ptr<Queue>> m_;
};

// The operations the outbound (and a pool) uses, whatever the version.
class Client {
 public:
  virtual ~Client() = default;
  // A stream to dest (SOCKS form) carrying the relayed bytes.
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, socks5::AddrView dest) = 0;
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx) = 0;
  virtual void Close() = 0;
  virtual int64_t OpenStreams() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The connection keeping of a client. A version adds its tasks on every new
// connection and ends its sessions when the connection is abandoned.
class ClientBase : public Client, public std::enable_shared_from_this<ClientBase> {
 public:
  ~ClientBase() override;
  void Close() override;
  int64_t OpenStreams() const override { return openStreams_.load(); }

  // Abandons conn (the current one when null) when err is of the network
  // kind or the connection has ended.
  void deferQuicConn(const quic::ConnectionPtr& conn, const Error& err);
  void forceClose(quic::ConnectionPtr conn, const Error& err);
  // The five-second release of one stream's count.
  void releaseLater(quic::ConnectionPtr conn);

 protected:
  // name: "TuicV5", "TuicV4", for the log.
  ClientBase(std::string name, bool udp, int64_t maxOpenStreams, DialFunc dial);
  void logNew();
  // The current connection, dialed when there is none.
  asio::awaitable<Result<quic::ConnectionPtr>> getQuicConn(Context::Ptr ctx);
  // Counts one more stream; false (count unchanged) at the limit.
  bool acquire();
  // A bidirectional stream whose close releases its count; the count is
  // restored at once when opening fails.
  asio::awaitable<Result<std::shared_ptr<StreamConn>>> openStream(const quic::ConnectionPtr& conn);
  virtual void startTasks(const quic::ConnectionPtr& conn) = 0;
  virtual void closeSessions() = 0;

  const bool udp_;

 private:
  const std::string name_;
  const int64_t maxOpenStreams_;
  DialFunc dial_;
  std::mutex connMu_;
  quic::ConnectionPtr quicConn_;
  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace veltrane::transport::tuic::common
