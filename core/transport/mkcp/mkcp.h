// mKCP conversations as stream connections: Dial runs one over a datagram
// socket to a server, Listen serves many over one socket and tells them
// apart by sender and conversation id. A conversation lives on the
// executor of its socket: a flush task there sends every TTI ms and when
// poked, a failed send is retried on a timer, and the connection's lock is
// never held across a suspension.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/runtime/sync.h"
#include "core/transport/mkcp/session.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace veltrane::transport::mkcp {

// Milliseconds since the conversation began; tests give their own.
using ClockFn = std::function<uint32_t()>;

// Where a conversation's packets go, and what closes when it ends.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual asio::awaitable<std::error_code> WritePacket(std::span<const uint8_t> packet) = 0;
  virtual void Close() = 0;
};

class Conn final : public net::Conn {
 public:
  struct Params {
    asio::any_io_executor ex;
    net::Address local, remote;
    uint16_t conv = 0;
    Config cfg;
    std::shared_ptr<PacketSink> sink;
    std::unique_ptr<PacketWriter> writer;
    ClockFn clock;  // empty: the steady clock
  };
  // Starts the flush task.
  static std::shared_ptr<Conn> New(Params p);
  ~Conn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return local_; }
  net::Address RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;
  bool HonoursDeadlines() const override { return true; }

  // The segments of one received packet.
  void Input(std::span<const Segment> segments);
  // Ends the conversation at once without a word to the peer.
  void Terminate();

  uint16_t Conversation() const { return conv_; }
  State GetState() const;
  bool Done() const { return done_.load(); }

 private:
  explicit Conn(Params p);
  uint32_t now() const;
  void apply(uint8_t wakes);
  asio::awaitable<std::error_code> waitFor(std::shared_ptr<runtime::Waker> w, const std::atomic<int64_t>& deadline);
  static asio::awaitable<void> flushLoop(std::shared_ptr<Conn> self);
  static asio::awaitable<void> tickLoop(std::shared_ptr<Conn> self);

  asio::any_io_executor ex_;
  net::Address local_, remote_;
  uint16_t conv_;
  uint32_t tti_;
  std::shared_ptr<PacketSink> sink_;
  std::unique_ptr<PacketWriter> writer_;  // the flush task's alone
  ClockFn clock_;
  net::TimePoint created_;

  mutable std::mutex mu_;
  Session s_;
  std::shared_ptr<runtime::Waker> readWake_, writeWake_, flushWake_;
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
  // The tick task's timer; an idle conversation sleeps on it until its next
  // ping or idle rule instead of ticking every TTI. Touched on ex_ alone.
  asio::steady_timer tick_;
  bool tickIdle_ = false;  // under mu_: the tick task sleeps past one TTI
  std::atomic<bool> done_{false};
  std::atomic<bool> terminated_{false};
};

// The next conversation id of this process: consecutive from a random
// start, 16 bits.
uint16_t NextConversation();

// One conversation with remote over pc, which it owns from now on and
// closes when the conversation ends. Only packets from remote are read; a
// refused send (an ICMP error) does not end the reader.
Result<std::shared_ptr<Conn>> Dial(std::shared_ptr<net::PacketConn> pc, net::Address remote, const Config& cfg,
                                   ClockFn clock = {});

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  // The next new conversation; closed once the listener is.
  asio::awaitable<Result<net::ConnPtr>> Accept();
  // Closes the socket and ends every conversation without a word.
  void Close();
  net::Address Addr() const { return pc_->LocalAddr(); }
  size_t Sessions() const;

  // Conversations opened and not yet accepted beyond which a new one's
  // first packet is dropped (its sender retransmits).
  static constexpr size_t kAcceptQueue = 1024;

 private:
  friend Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<net::PacketConn>, const Config&, ClockFn);
  using Key = std::pair<std::string, uint16_t>;
  class Sink;
  Listener(std::shared_ptr<net::PacketConn> pc, const Config& cfg, std::shared_ptr<Authenticator> auth,
           ClockFn clock);
  static asio::awaitable<void> readLoop(std::shared_ptr<Listener> self);
  void onReceive(std::span<uint8_t> packet, const net::Address& from);
  void remove(const Key& k, const Conn* c);

  std::shared_ptr<net::PacketConn> pc_;
  Config cfg_;
  std::shared_ptr<Authenticator> auth_;
  PacketReader reader_;
  ClockFn clock_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<Key, std::shared_ptr<Conn>> sessions_;
  std::deque<std::shared_ptr<Conn>> accept_;
  std::shared_ptr<runtime::Waker> acceptWake_;
};

// Serves conversations on pc, which it owns from now on.
Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<net::PacketConn> pc, const Config& cfg, ClockFn clock = {});

}  // namespace veltrane::transport::mkcp
