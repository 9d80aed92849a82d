// A pair of connected in-memory stream connections whose two directions end
// separately: an end may stop sending (CloseWrite) or receiving (CloseRead)
// while the other direction still carries data. There is no buffer between
// them: a write returns once the other end has taken all of it. Each end
// keeps its own deadlines; both ends may be used from tasks on any
// executors. The tunnel server's sessions run on them.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/net/sync.h"

#include <memory>
#include <utility>

namespace veltrane::sudoku::httpmask {

class HalfPipeConn : public net::Conn {
 public:
  struct Core;
  HalfPipeConn(std::shared_ptr<Core> core, int side, asio::any_io_executor ex);
  ~HalfPipeConn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  // closed_pipe once this end stopped reading, eof once the other end
  // stopped writing, timeout at the read deadline.
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  // Returns once the other end has taken all of b; closed_pipe (with the
  // count taken) when this end stopped writing or the other stopped reading.
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // CloseRead, then CloseWrite. Never fails.
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  std::error_code CloseRead();
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  void SetReadDeadline(net::TimePoint t) override { read_deadline_.Set(t); }
  void SetWriteDeadline(net::TimePoint t) override { write_deadline_.Set(t); }
  bool HonoursDeadlines() const override { return true; }

 private:
  std::shared_ptr<Core> core_;
  int side_;
  asio::any_io_executor ex_;
  net::AsyncMutex wr_mu_;
  net::deadline::PipeDeadline read_deadline_, write_deadline_;
};

// Two connected ends reporting ex as their executor.
std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe(const asio::any_io_executor& ex);

}  // namespace veltrane::sudoku::httpmask
