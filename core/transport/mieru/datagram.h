// The datagram underlay over UDP. Every segment travels alone in a
// datagram with a nonce of its own (a client's carrying the user hint), so
// a lost, doubled or late datagram costs only itself. Sessions are made
// reliable here: every segment but an acknowledgement takes the next
// sequence number of its session and is sent again until the peer's
// unacknowledged sequence passes it; the receiver puts segments back in
// order and announces its window in every acknowledgement. The timers and
// limits are in docs/architecture.md ("Mieru").
//
// An underlay lives on the executor of its socket: a client's has a socket
// of its own; a server's stands for one client address on a shared socket.
// Close, IsClosed, NumSessions and HasRoom may be called from any thread.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/session_parts.h"
#include "core/transport/mieru/underlay.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace veltrane::transport::mieru {

class PacketServer;
class PacketUnderlay;
using PacketUnderlayPtr = std::shared_ptr<PacketUnderlay>;

// Datagrams waiting for a socket, written in order by one task (several
// writers of one socket would interleave their batches).
class DatagramSender : public std::enable_shared_from_this<DatagramSender> {
 public:
  explicit DatagramSender(net::PacketConnPtr pc);
  // On the socket's executor.
  void Send(std::vector<uint8_t> d, const net::Address& to);
  void Start();
  // Closes the socket once what is queued has gone.
  void CloseWhenSent();
  void Stop();
  const net::PacketConnPtr& Conn() const { return pc_; }

 private:
  asio::awaitable<void> run();

  net::PacketConnPtr pc_;
  std::deque<std::pair<std::vector<uint8_t>, net::Address>> q_;
  net::session_parts::Notifier wake_;
  bool closeWhenSent_ = false;
  bool stopped_ = false;
};

class PacketUnderlay final : public SessionHost, public std::enable_shared_from_this<PacketUnderlay> {
 public:
  // A client underlay on its own socket pc, talking to server only.
  static PacketUnderlayPtr NewClient(net::PacketConnPtr pc, net::Address server, std::string user,
                                     const std::array<uint8_t, 32>& hashedPassword, UnderlayOptions opt);
  PacketUnderlay(asio::any_io_executor ex, bool client, UnderlayOptions opt);
  ~PacketUnderlay() override;

  // The receive loop (client) and the timers.
  void Start();
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }
  void Close() override;
  asio::awaitable<Result<SessionPtr>> OpenSession(std::vector<uint8_t> request, bool wait) override;
  size_t NumSessions() const override { return flowCount_.load(); }
  bool HasRoom() const override;

 private:
  friend class PacketServer;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A sent segment kept until the peer has it.
  struct Outgoing {
    ProtocolType type;
    uint32_t seq;
    std::vector<uint8_t> payload;
    TimePoint sent;
    int tries = 0;
  };
  struct Early {
    ProtocolType type;
    std::vector<uint8_t> payload;
  };
  struct Flow {
    Flow(uint32_t i, SessionPtr sp, const asio::any_io_executor& ex) : id(i), s(std::move(sp)), room(ex) {}
    uint32_t id;
    SessionPtr s;
    uint32_t nextSeq = 0;
    std::deque<Outgoing> unacked;
    uint32_t peerWindow;
    int dupAcks = 0;
    uint32_t recvNext = 0;
    std::map<uint32_t, Early> early;
    bool ackDue = false;
    uint32_t lastWindow = 0;
    TimePoint lastSent{};
    bool localClosed = false;  // our close request is queued
    bool peerClosed = false;   // the peer's close request (or its answer to ours) arrived
    // Writers waiting for the window.
    net::session_parts::Notifier room;
  };
  using FlowPtr = std::shared_ptr<Flow>;

  asio::awaitable<void> recvLoop();
  asio::awaitable<void> tickLoop();
  // A client datagram: opened with the key of this period or the one before.
  void input(std::span<uint8_t> d);
  // A datagram whose metadata c opened.
  void onDatagram(const Metadata& m, std::span<uint8_t> d, Cipher& c);
  void onAck(const FlowPtr& f, uint32_t unAck, uint16_t window, bool pure);
  void onSeq(const FlowPtr& f, const Metadata& m, std::span<const uint8_t> payload);
  // False: not taken now (the reader is too far behind), the peer sends it again.
  bool process(const FlowPtr& f, ProtocolType t, std::span<const uint8_t> payload);
  void sendReliable(const FlowPtr& f, ProtocolType t, std::span<const uint8_t> payload);
  void transmit(Flow& f, Outgoing& o);
  void sendAck(Flow& f);
  // An acknowledgement for a session we no longer keep.
  void sendStatelessAck(uint32_t sid, uint32_t unAck);
  void sendControl(ProtocolType t);
  void send(Metadata m, std::span<const uint8_t> payload);
  void markAck(Flow& f);
  void flushAcks();
  void maybeRemove(const FlowPtr& f);
  void removeFlow(const FlowPtr& f, std::error_code ec);
  void closeOn();
  uint32_t window(const Flow& f) const;
  Cipher& sendCipher();
  FlowPtr find(uint32_t id) const;
  Metadata base(ProtocolType t, uint32_t sid) const;
  uint8_t padding(size_t payload);
  std::chrono::steady_clock::duration rto() const;
  void rttSample(std::chrono::steady_clock::duration d);

  net::Address localAddr() const override;
  net::Address remoteAddr() const override { return peer_; }
  asio::awaitable<net::IoResult> writeData(Session& s, std::span<const uint8_t> data) override;
  asio::awaitable<net::IoResult> writeDataOn(FlowPtr f, std::span<const uint8_t> data);
  void sessionClosed(uint32_t id, bool tellPeer) override;
  void sessionDrained(Session& s) override;

  const bool client_;
  UnderlayOptions opt_;
  std::shared_ptr<DatagramSender> sender_;
  net::Address peer_;
  // Client: the keys of this period and the one before.
  std::array<uint8_t, 32> hashed_{};
  int64_t keyTime_ = 0;
  std::unique_ptr<Cipher> cur_, prev_;
  bool sentFirst_ = false;
  // Server: the key the client's latest datagram came with.
  std::unique_ptr<Cipher> key_;
  Key keyBytes_{};
  NewSessionHandler onSession_;
  std::weak_ptr<PacketServer> server_;
  std::pair<netip::IPAddr, uint16_t> serverKey_{};

  std::map<uint32_t, FlowPtr> flows_;  // on the executor
  std::map<uint32_t, TimePoint> recentlyClosed_;
  std::atomic<size_t> flowCount_{0};
  std::atomic<size_t> opened_{0};
  std::atomic<bool> closed_{false};
  TimePoint lastHeard_, lastActive_;
  std::chrono::duration<double> srtt_{0}, rttvar_{0};
  bool rttKnown_ = false;
  asio::steady_timer tick_;
  bool ackPosted_ = false;
  std::set<uint32_t> ackDue_;
  std::vector<uint8_t> scratch_;
};

// One UDP socket of a server: it finds the client of each datagram by its
// address (or, for an unknown one, by the keys of the users, the one the
// user hint names first) and hands it to that client's underlay.
class PacketServer : public std::enable_shared_from_this<PacketServer> {
 public:
  PacketServer(net::PacketConnPtr pc, UserTablePtr users, std::shared_ptr<ReplayCache> replay,
               NewSessionHandler onSession, UnderlayOptions opt);
  void Start();
  void Close();
  net::Address Addr() const { return pc_->LocalAddr(); }
  // Handles one datagram from from (tests and the receive loop).
  void Input(std::span<uint8_t> d, const net::Address& from);
  void FlushAcks();

 private:
  friend class PacketUnderlay;
  using PeerKey = std::pair<netip::IPAddr, uint16_t>;
  struct UserKeys {
    std::array<Key, 3> keys;
    std::array<std::unique_ptr<Cipher>, 3> ciphers;
  };
  asio::awaitable<void> recvLoop();
  void refreshKeys(int64_t now);
  void forget(const PeerKey& k, const PacketUnderlay* u);

  net::PacketConnPtr pc_;
  UserTablePtr users_;
  std::shared_ptr<ReplayCache> replay_;
  NewSessionHandler onSession_;
  UnderlayOptions opt_;
  std::shared_ptr<DatagramSender> sender_;
  int64_t keyTime_ = 0;
  std::vector<UserKeys> keys_;
  std::map<PeerKey, PacketUnderlayPtr> peers_;
  std::vector<PacketUnderlayPtr> touched_;
  std::atomic<bool> closed_{false};
};
using PacketServerPtr = std::shared_ptr<PacketServer>;

}  // namespace veltrane::transport::mieru
