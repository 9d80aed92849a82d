// Connections for the tests of this package that, unlike sockets, ignore
// deadlines: what the tests push is what reads return, when they push it.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/packet.h"
#include "core/common/net/packet/wrapper.h"
#include "core/common/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::net::testconn {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A stream whose reads wait until the test pushes bytes (or an error, which
// comes with the bytes pushed together with it). It ignores deadlines and
// records what it was asked.
class ManualConn : public Conn {
 public:
  explicit ManualConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void Push(std::string data, std::error_code ec = {}) {
    {
      std::lock_guard lk(mu_);
      q_.push_back({std::move(data), ec});
    }
    ready_.Set();
  }
  int Reads() const { return reads_; }
  // Where the last read was asked to put its bytes.
  const uint8_t* LastArea() const { return last_area_; }
  int DeadlineCalls() const { return deadline_calls_; }
  bool Closed() const { return closed_; }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override {
    ++reads_;
    last_area_ = b.data();
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return IoResult{0, make_error_code(NetErrc::closed)};
        if (!q_.empty()) {
          auto& f = q_.front();
          size_t n = std::min(b.size(), f.data.size());
          if (n > 0) std::memcpy(b.data(), f.data.data(), n);
          f.data.erase(0, n);
          auto ec = f.data.empty() ? f.ec : std::error_code{};
          if (f.data.empty()) q_.pop_front();
          co_return IoResult{n, ec};
        }
        ready_.Reset();
      }
      if (auto ec = co_await ready_.Wait()) co_return IoResult{0, ec};
    }
  }
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override {
    written_ += Text(b);
    co_return IoResult{b.size(), {}};
  }
  std::error_code Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.Set();
    return {};
  }
  Address LocalAddr() const override { return {}; }
  Address RemoteAddr() const override { return {}; }
  void SetReadDeadline(TimePoint) override { ++deadline_calls_; }
  void SetWriteDeadline(TimePoint) override {}

  std::string written_;

 private:
  struct Frame {
    std::string data;
    std::error_code ec;
  };
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::deque<Frame> q_;
  bool closed_ = false;
  runtime::AsyncEvent ready_;
  int reads_ = 0;
  const uint8_t* last_area_ = nullptr;
  int deadline_calls_ = 0;
};

// A datagram connection whose reads wait until the test pushes a datagram.
// Writes are recorded; they can be held at a gate or made to take a while,
// and they note how many ran at once.
class ManualPacketConn : public PacketConn {
 public:
  explicit ManualPacketConn(asio::any_io_executor ex, Address local = {}) : ex_(std::move(ex)), local_(std::move(local)) {
    gate_.Set();
  }

  void Push(std::string data, Address from) {
    {
      std::lock_guard lk(mu_);
      q_.push_back({std::move(data), std::move(from)});
    }
    ready_.Set();
  }
  int ReadFroms() const { return read_froms_; }
  int WaitReadFroms() const { return wait_read_froms_; }
  const uint8_t* LastArea() const { return last_area_; }

  // Writes wait until the gate opens.
  void CloseGate() { gate_.Reset(); }
  void OpenGate() { gate_.Set(); }
  // Each write also takes this long.
  std::chrono::milliseconds write_delay{0};
  std::atomic<int> active{0}, max_active{0}, writes{0};
  std::atomic<int> foreign_thread_writes{0};
  std::thread::id home;  // the thread that runs ex_

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override {
    ++read_froms_;
    last_area_ = b.data();
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return PacketResult{0, {}, make_error_code(NetErrc::closed)};
        if (!q_.empty()) {
          auto d = std::move(q_.front());
          q_.pop_front();
          size_t n = std::min(b.size(), d.data.size());
          if (n > 0) std::memcpy(b.data(), d.data.data(), n);
          co_return PacketResult{n, std::move(d.from), {}};
        }
        ready_.Reset();
      }
      if (auto ec = co_await ready_.Wait()) co_return PacketResult{0, {}, ec};
    }
  }
  asio::awaitable<Datagram> WaitReadFrom() override {
    ++wait_read_froms_;
    co_return co_await PacketConn::WaitReadFrom();
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override {
    if (home != std::thread::id() && std::this_thread::get_id() != home) ++foreign_thread_writes;
    int now = ++active;
    int m = max_active.load();
    while (now > m && !max_active.compare_exchange_weak(m, now)) {
    }
    co_await gate_.Wait();
    if (write_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, write_delay);
      co_await t.async_wait(use_nothrow);
    }
    {
      std::lock_guard lk(mu_);
      sent_.push_back({Text(b), to});
    }
    --active;
    ++writes;
    co_return std::error_code{};
  }
  std::error_code Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.Set();
    return {};
  }
  Address LocalAddr() const override { return local_; }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}

  struct Sent {
    std::string data;
    Address to;
  };
  std::vector<Sent> SentItems() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  struct Item {
    std::string data;
    Address from;
  };
  asio::any_io_executor ex_;
  Address local_;
  std::mutex mu_;
  std::deque<Item> q_;
  std::vector<Sent> sent_;
  bool closed_ = false;
  runtime::AsyncEvent ready_;
  runtime::AsyncEvent gate_;
  int read_froms_ = 0, wait_read_froms_ = 0;
  const uint8_t* last_area_ = nullptr;
};

// Frames each datagram by XOR with a key, like an obfuscating socket: it
// keeps PacketConn's batch defaults, so every datagram of a batch write
// passes its WriteTo and a batch read is one datagram through its ReadFrom.
class XorPacketConn final : public packet::WrapperPacketConn {
 public:
  XorPacketConn(PacketConnPtr c, uint8_t key) : WrapperPacketConn(std::move(c)), key_(key) {}
  asio::awaitable<PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await conn_->ReadFrom(b);
    for (size_t i = 0; i < r.n; i++) b[i] ^= key_;
    co_return r;
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const Address& to) override {
    writes++;
    std::vector<uint8_t> x(b.begin(), b.end());
    for (auto& c : x) c ^= key_;
    co_return co_await conn_->WriteTo(x, to);
  }
  std::atomic<int> writes{0};

 private:
  uint8_t key_;
};

}  // namespace veltrane::net::testconn
