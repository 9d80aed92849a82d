// An in-memory connection for unit tests and fuzzers: reads return a given
// byte string in given chunk sizes, writes are recorded.
#pragma once

#include "core/common/net/conn.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::testing {

class ScriptedConn : public net::Conn {
 public:
  struct Options {
    // Sizes of successive reads (a read never returns more than its span);
    // once they are used up, each read returns as much as fits. A zero entry
    // is skipped.
    std::vector<size_t> chunks{};
    // What a read returns once the input is used up. Empty: the read waits
    // until the read deadline passes (i/o timeout) or the connection closes.
    std::error_code end = make_error_code(NetErrc::eof);
    net::Address local = net::Address::TCP({netip::IPAddr::V4(127, 0, 0, 1), 1080});
    net::Address remote = net::Address::TCP({netip::IPAddr::V4(127, 0, 0, 1), 40000});
  };

  ScriptedConn(asio::any_io_executor ex, std::string input);
  ScriptedConn(asio::any_io_executor ex, std::string input, Options opt);
  static std::shared_ptr<ScriptedConn> Make(asio::any_io_executor ex, std::string input, Options opt) {
    return std::make_shared<ScriptedConn>(std::move(ex), std::move(input), std::move(opt));
  }
  static std::shared_ptr<ScriptedConn> Make(asio::any_io_executor ex, std::string input) {
    return std::make_shared<ScriptedConn>(std::move(ex), std::move(input));
  }

  // Writes after `after` more bytes fail with ec (the bytes before it are recorded).
  void FailWrites(std::error_code ec, size_t after = 0);

  // Everything written so far.
  std::string Written() const;
  // Input bytes handed out by reads so far.
  size_t Consumed() const;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  net::Address LocalAddr() const override { return opt_.local; }
  net::Address RemoteAddr() const override { return opt_.remote; }
  void SetReadDeadline(net::TimePoint t) override;
  void SetWriteDeadline(net::TimePoint t) override;

 private:
  static bool Passed(const std::atomic<net::Clock::rep>& d);
  asio::awaitable<std::error_code> WaitEnd();

  asio::any_io_executor ex_;
  std::string input_;
  Options opt_;
  size_t pos_ = 0;
  size_t chunk_ = 0;       // index of the chunk being served
  size_t chunk_used_ = 0;  // bytes of it already served
  mutable std::mutex mu_;  // guards written_ and the write failure
  std::string written_;
  std::error_code write_err_;
  size_t write_budget_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<net::Clock::rep> rd_{0}, wr_{0};
  asio::steady_timer wait_;  // a waiting read at the end of the input
};

}  // namespace veltrane::testing
