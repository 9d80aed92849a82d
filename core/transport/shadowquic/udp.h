// What both ends of a connection run for UDP: the connection state (the
// context ids this side sends under, the bindings the peer announced, the
// intake of datagrams and unidirectional streams) and the association, the
// packet connection of one UDP association with its control stream.
//
// A connection's tasks and its associations' reads run on the QUIC
// connection's executor; the tables take a short lock each, never held
// across a wait, so writes may come from any task.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/contextutils/context.h"
#include "core/common/net/packet.h"
#include "core/common/net/sync.h"
#include "core/common/net/try_write.h"
#include "core/common/quic/quic.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/shadowquic/protocol.h"
#include "core/transport/tuic/common/client.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace veltrane::transport::shadowquic {

class Association;
using AssociationPtr = std::shared_ptr<Association>;

// The stream wrapper of every TCP stream, on both ends: its close, once,
// cancels reading with code 0 and ends the sending side.
using QuicStreamConn = tuic::common::StreamConn;

// Per connection: at most this many payloads wait for their binding (32
// for one id), and at most this many unannounced unidirectional streams
// wait for theirs; beyond, packets are dropped and streams cancelled.
inline constexpr size_t kHeldPerID = 32;
inline constexpr size_t kHeldPerConnection = 1024;
inline constexpr size_t kWaitingUniStreams = 256;

struct ReceivedPacket {
  buf::Buffer data;  // pooled: a steady flow allocates nothing
  net::Address addr;
  std::shared_ptr<const socks5::Addr> socksAddr;  // the binding's, shared by its packets
};

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  // Starts the datagram and unidirectional-stream intakes and the watcher
  // that ends ctx with the connection.
  static std::shared_ptr<ConnState> New(quic::ConnectionPtr conn);
  ~ConnState();

  const quic::ConnectionPtr& Conn() const { return conn_; }
  const Context::Ptr& Ctx() const { return ctx_; }
  void Cancel();
  // Ends ctx, then the connection with code and reason.
  Error CloseWithError(uint64_t code, std::string reason);

  // The next id not in use, counting up from 0 and wrapping; the error
  // "shadowquic: too many udp contexts" when all 65,536 are taken.
  Result<uint16_t> AllocSendID();
  void ReleaseSendIDs(const std::vector<uint16_t>& ids);

  // The peer's control record for id arrived on a's control stream: binds
  // (or rebinds) it and delivers what was held back for it, in order.
  void StoreRecv(uint16_t id, const AssociationPtr& a, socks5::Addr addr);
  // Drops the bindings among ids that belong to a.
  void RemoveRecvIDs(const Association* a, const std::vector<uint16_t>& ids);
  void FeedDatagram(uint16_t id, std::span<const uint8_t> payload);

  // For tests: payloads held back for unbound ids.
  size_t HeldBack() const;

  // Installs the controller the name selects (with window and profile), or
  // Brutal at a rate; a name that selects none, or a rate of 0, changes
  // nothing. The last installed is kept for tests and statistics.
  struct Controller {
    std::string name;    // empty: the QUIC layer's own
    uint64_t rate = 0;   // Brutal's, with name "brutal"
  };
  void UseController(std::string_view name, int64_t window, std::string_view profile);
  void UseBrutal(uint64_t rate);
  Controller CurrentController() const;

 private:
  struct Target {
    std::weak_ptr<Association> assoc;
    std::shared_ptr<const socks5::Addr> addr;
    net::Address net;
  };
  struct Slot {
    std::optional<Target> target;
    std::vector<std::vector<uint8_t>> pending;
    std::shared_ptr<runtime::AsyncEvent> ready = std::make_shared<runtime::AsyncEvent>();
  };

  explicit ConnState(quic::ConnectionPtr conn);
  static asio::awaitable<void> uniStreams(std::shared_ptr<ConnState> s);
  static asio::awaitable<void> uniStream(std::shared_ptr<ConnState> s, quic::StreamPtr st);
  static asio::awaitable<void> watch(std::shared_ptr<ConnState> s);
  // The binding of id once announced; none when the connection ends first.
  asio::awaitable<std::optional<Target>> waitRecvTarget(uint16_t id);
  static void deliver(const Target& t, std::span<const uint8_t> payload);

  quic::ConnectionPtr conn_;
  Context::Ptr ctx_;
  Context::CancelFunc cancel_;

  mutable std::mutex mu_;
  uint16_t nextID_ = 0;
  std::set<uint16_t> activeSend_;
  std::map<uint16_t, Slot> recv_;
  size_t held_ = 0;
  size_t waitingStreams_ = 0;
  Controller controller_;
};
using ConnStatePtr = std::shared_ptr<ConnState>;

enum class UDPMode : uint8_t { Datagram = 0, Stream = 1 };

// The packets waiting for an association's reader, at most capacity of
// them (more are dropped), in a ring that never reallocates. It lives on
// one executor; calls from elsewhere are posted there.
class PacketRing : public std::enable_shared_from_this<PacketRing> {
 public:
  PacketRing(asio::any_io_executor ex, size_t capacity);
  void Push(ReceivedPacket p);
  void Close();
  void SetReadDeadline(net::TimePoint t);
  // The next packet, or closed / timeout.
  asio::awaitable<Result<ReceivedPacket>> Pop();
  // The next packet if one waits and the caller is on the ring's executor.
  std::optional<ReceivedPacket> TryPop();

 private:
  bool Here() const;
  template <class F>
  void Run(F f);

  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::vector<ReceivedPacket> slots_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false, waiting_ = false;
  net::TimePoint deadline_ = net::kNoDeadline;
};

// One UDP association as a packet connection. Its reads run on the QUIC
// connection's executor.
class Association final : public net::PacketConn, public net::TryPacketWriter {
 public:
  static constexpr size_t kQueue = 128;
  // Starts the control reader and the watcher that closes the association
  // with its connection.
  static AssociationPtr New(ConnStatePtr parent, quic::StreamPtr control, UDPMode mode);
  ~Association() override;

  asio::any_io_executor GetExecutor() const override { return parent_->Conn()->GetExecutor(); }
  // A payload longer than b is cut to its size (the rest is lost).
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override;
  // The next packet itself, with its SOCKS destination (servers need it).
  asio::awaitable<Result<ReceivedPacket>> ReadPacket();
  // A packet already queued, without waiting (on the connection's executor).
  std::optional<ReceivedPacket> TryReadPacket();
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  // A datagram to the last destination, in datagram mode; the first to a
  // destination (its control record) and stream mode wait.
  std::optional<std::error_code> TryWriteTo(std::span<const uint8_t> b, const net::Address& to) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return parent_->Conn()->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { input_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { writeDeadline_.store(t); }
  bool HonoursDeadlines() const override { return true; }

  // Queues a packet without waiting; dropped when kQueue wait or closed.
  void Offer(ReceivedPacket p);
  // From now on packets go to take as they are offered, in place of the
  // queue; none queues them again. On the connection's executor, as every
  // offer.
  void TakePackets(std::function<void(ReceivedPacket&)> take) { take_ = std::move(take); }
  UDPMode Mode() const { return mode_; }
  const ConnStatePtr& Parent() const { return parent_; }
  // A text unique among the associations of this process: "0x" and hex
  // digits from a counter, never an address a freed association leaves.
  const std::string& ID() const { return id_; }
  bool Closed() const { return closed_.load(); }

 private:
  Association(ConnStatePtr parent, quic::StreamPtr control, UDPMode mode);
  AssociationPtr self() { return std::static_pointer_cast<Association>(shared_from_this()); }
  static asio::awaitable<void> readControl(std::shared_ptr<Association> a);
  static asio::awaitable<void> watch(std::shared_ptr<Association> a);
  asio::awaitable<Error> writeTo(std::span<const uint8_t> b, const net::Address& to);
  Error sendDatagram(uint16_t id, std::span<const uint8_t> b);

  ConnStatePtr parent_;
  quic::StreamPtr control_;
  UDPMode mode_;
  std::string id_;
  std::shared_ptr<PacketRing> input_;
  std::function<void(ReceivedPacket&)> take_;  // on the connection's executor
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  std::error_code closeErr_;
  std::atomic<net::TimePoint> writeDeadline_{net::kNoDeadline};
  std::shared_ptr<Context::AfterFuncHandle> watch_;  // closes us with the connection

  net::AsyncMutex writeMu_;  // one write at a time, network writes included
  std::mutex mu_;            // the tables below and watch_
  std::map<socks5::Addr, uint16_t> sendIDs_;
  std::vector<uint16_t> recvIDs_;
  std::map<socks5::Addr, quic::StreamPtr> uniStreams_;
  std::vector<uint8_t> datagram_;  // the datagram being sent, under writeMu_
  net::Address lastTo_;            // the last destination, under writeMu_
  socks5::Addr lastAddr_;          // and its encoding
};

}  // namespace veltrane::transport::shadowquic
