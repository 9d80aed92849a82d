// A pair of connected in-memory stream connections with no buffer between
// them: a write hands its bytes straight to the other end's reads and
// returns once they have taken all of it. Each end keeps its own read and
// write deadlines. Reads and writes of both ends may run in tasks on any
// executors; writes of one end never interleave. The ends of HalfPipe
// also close their two directions apart: an end may stop sending
// (CloseWrite) or receiving (CloseRead) while the other direction still
// carries data.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline/pipe_deadline.h"

#include <memory>
#include <optional>
#include <utility>

namespace veltrane::net::deadline {

// How the read waiter makes its buffers: front headroom + MTU + rear
// headroom bytes when the MTU is above zero, else 32768 bytes; the payload
// goes after the front headroom and leaves the rear headroom free.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;
};

struct BufferResult {
  buf::Buffer buffer;
  std::error_code ec;
};

class PipeConn : public net::Conn {
 public:
  struct Core;
  PipeConn(std::shared_ptr<Core> core, int side, asio::any_io_executor ex);
  ~PipeConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  // Waits for a write of the other end and takes as much of it as fits.
  // closed_pipe once this end stopped reading (closed), eof once the other
  // end stopped writing (closed).
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  // Returns once the other end has read all of b; closed_pipe, with the
  // count taken before, when this end stopped writing or the other
  // stopped reading (either end closed).
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override;
  // Both directions. Never fails; later calls do nothing.
  std::error_code Close() override;
  // HalfPipe's ends only (not_supported on Pipe's); never fail.
  bool CanCloseWrite() const override;
  std::error_code CloseWrite() override;
  std::error_code CloseRead();
  // Both are the address with network and text "pipe" unless SetAddresses
  // gave this end others.
  Address LocalAddr() const override;
  Address RemoteAddr() const override;
  // The addresses this end reports (those of the connection it stands
  // for); before the end is shared.
  void SetAddresses(Address local, Address remote);
  // A direction's deadline is ignored once that direction is over (on
  // Pipe's ends: once either end is closed).
  void SetDeadline(TimePoint t) override;
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;
  bool HonoursDeadlines() const override { return true; }

  // The read waiter: reads into buffers it makes itself. Options that leave
  // a buffer no room for a byte are refused (short_buffer) and the ones in
  // force stay. The caller never needs to copy what WaitReadBuffer returns.
  std::error_code InitializeReadWaiter(const ReadWaitOptions& opt);
  asio::awaitable<BufferResult> WaitReadBuffer();

 private:
  // Waits for a run of the other end and hands it to take(run) under the
  // pipe's lock, which returns how much it consumed.
  template <typename Take>
  asio::awaitable<std::error_code> Receive(Take take);

  std::shared_ptr<Core> core_;
  int side_;
  asio::any_io_executor ex_;
  AsyncMutex wr_mu_;
  PipeDeadline read_deadline_, write_deadline_;
  ReadWaitOptions wait_opts_;  // guarded by the core's lock
  std::optional<Address> local_, remote_;
};

// Two connected ends whose executor is ex.
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(const asio::any_io_executor& ex);
// The same with CloseWrite and CloseRead.
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> HalfPipe(const asio::any_io_executor& ex);

}  // namespace veltrane::net::deadline
