// The stream connection of XHTTP, client and server side: writes go to a
// writer (an upload pipe, the packet-up batcher, a response), reads come
// from a reader (a response body, the server's upload queue), and one
// deadline timer closes the whole connection when any deadline passes.
#pragma once

#include "core/common/httputils/httputils.h"
#include "core/common/net/conn.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace veltrane::transport::xhttp {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) = 0;
  virtual std::error_code Close() = 0;
};
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) = 0;
  virtual std::error_code Close() = 0;
};

// A connection's reads or writes as a reader or writer.
std::shared_ptr<ReadCloser> ConnReader(net::ConnPtr c);
std::shared_ptr<WriteCloser> ConnWriter(net::ConnPtr c);

class Conn final : public net::Conn {
 public:
  Conn(asio::any_io_executor ex, std::shared_ptr<WriteCloser> writer, std::shared_ptr<ReadCloser> reader,
       std::function<void()> onClose, std::shared_ptr<httputils::NetAddr> addr);
  ~Conn() override;

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The writer, then the reader, then onClose (once); the two close errors
  // joined. Repeated calls close again and run nothing more.
  std::error_code Close() override;
  net::Address LocalAddr() const override { return addr_->LocalAddr(); }
  net::Address RemoteAddr() const override { return addr_->RemoteAddr(); }
  // All three arm the one timer that closes the connection.
  void SetDeadline(net::TimePoint t) override;
  void SetReadDeadline(net::TimePoint t) override { SetDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { SetDeadline(t); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<WriteCloser> writer_;
  std::shared_ptr<ReadCloser> reader_;
  std::function<void()> onClose_;
  std::once_flag onCloseOnce_;
  std::shared_ptr<httputils::NetAddr> addr_;
  std::mutex mu_;
  std::weak_ptr<asio::steady_timer> deadline_;
};

}  // namespace veltrane::transport::xhttp
