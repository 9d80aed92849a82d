// Datagram connections. ReadFrom and WaitReadFrom are cancel-safe and run on
// the connection's executor; Close and the deadline setters may be called
// from anywhere.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/net/conn.h"
#include "core/common/net/deadline_wait.h"

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <span>
#include <vector>

namespace veltrane::net {

struct PacketResult {
  size_t n = 0;
  Address from;
  std::error_code ec;
};

// One datagram in a pooled buffer, with its sender.
struct Datagram {
  buf::Buffer payload;
  Address from;
  std::error_code ec;
};

// Datagrams read together by PacketConn::ReadBatch. The views stay valid
// until the next read into the same batch or its destruction; a batch is
// kept by its reader and reused, so a busy reader allocates nothing.
class PacketBatch {
 public:
  struct Item {
    std::span<const uint8_t> bytes;
    Address from;
  };
  // room: the bytes a socket that reads several datagrams at once may
  // fill; it is allocated on the first such read.
  explicit PacketBatch(size_t room = 256 * 1024) : room_(room) {}
  std::span<const Item> Items() const { return {items_.data(), count_}; }
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }

  // For connections that fill the batch: Clear first, then Add each
  // datagram; Storage is the batch's own room, Hold keeps one buffer
  // alive until the next Clear.
  void Clear();
  std::span<uint8_t> Storage();
  void Add(std::span<const uint8_t> bytes, const Address& from);
  void Hold(buf::Buffer b) { held_ = std::move(b); }

 private:
  size_t room_;
  std::unique_ptr<uint8_t[]> storage_;
  std::vector<Item> items_;  // items past count_ keep their Address storage
  size_t count_ = 0;
  buf::Buffer held_;
};

class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;
  virtual asio::any_io_executor GetExecutor() const = 0;
  // Reads one datagram into b; a longer datagram is cut to b's size.
  virtual asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) = 0;
  virtual asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) = 0;
  // Reads one datagram into a pooled buffer of PacketBufferSize bytes. The
  // buffer's destructor gives it back; an empty datagram comes with no
  // buffer at all, its sender and no error.
  virtual asio::awaitable<Datagram> WaitReadFrom();
  // Reads the datagrams that are waiting, at least one, into batch (an
  // error leaves it empty). A socket reads several per system call; the
  // default reads one through WaitReadFrom, so wrappers that frame what
  // they carry keep working datagram by datagram.
  virtual asio::awaitable<std::error_code> ReadBatch(PacketBatch& batch);
  // Sends the datagrams to one address in order, in as few system calls
  // as the connection allows, and stops at the first error. A run of
  // datagrams all as long as the first but the last, which may be shorter,
  // can leave as one segmented send, wherever each lies in memory. The
  // default writes them one by one through WriteTo.
  virtual asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                        const Address& to);
  virtual std::error_code Close() = 0;
  virtual Address LocalAddr() const = 0;
  virtual void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Wrapper conventions, as for streams: the wrapped datagram connection,
  // and whether reading or writing it directly is equivalent.
  virtual PacketConnPtr Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // True when the connection's own reads and writes end at its deadlines.
  virtual bool HonoursDeadlines() const { return false; }
};

// A UDP socket. Reads wait for readiness, then read without blocking.
class UdpConn : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket s);
  ~UdpConn() override;
  // Binds a UDP socket to at on ex.
  static Result<std::shared_ptr<UdpConn>> Listen(const asio::any_io_executor& ex, const netip::AddrPort& at);

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override;
  // Takes a pooled buffer only once a datagram is there, so an idle reader
  // holds none; nothing else is allocated per datagram.
  asio::awaitable<Datagram> WaitReadFrom() override;
  // recvmmsg(2) into the batch's room. A batch of kGroSlot bytes or more
  // turns on UDP_GRO for the socket: the kernel joins runs of equal
  // datagrams from one sender into one slot of kGroSlot bytes, split again
  // here (and for the single reads from then on). Smaller batches read in
  // slots of PacketBufferSize bytes.
  static constexpr size_t kGroSlot = 65536;
  asio::awaitable<std::error_code> ReadBatch(PacketBatch& batch) override;
  // sendmmsg(2), with UDP segmentation offload (UDP_SEGMENT) for runs of
  // equal datagrams where the kernel takes it.
  asio::awaitable<std::error_code> WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                const Address& to) override;
  std::error_code Close() override;
  Address LocalAddr() const override { return local_; }
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  bool HonoursDeadlines() const override { return true; }
  // Off: one datagram per message both ways (sendmmsg/recvmmsg alone), as
  // after the kernel refused the offloads. On: tried again. On the
  // connection's executor.
  void SetOffload(bool on);
  int NativeHandle() { return sock_.native_handle(); }
  asio::ip::udp::socket& Socket() { return sock_; }

 private:
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  Address local_;
  int family_ = AF_UNSPEC;
  // Segments of joined datagrams (UDP_GRO) left by the single reads.
  const PacketBatch::Item* NextRest();
  bool FillRest();

  bool gso_ = true;  // until the kernel refuses a segmented send
  bool gro_ = false, gro_tried_ = false;
  std::unique_ptr<PacketBatch> rest_;
  size_t rest_next_ = 0;
  DeadlineWait rd_, wr_;
  std::atomic<bool> closed_{false};
};

}  // namespace veltrane::net
