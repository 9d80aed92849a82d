// What the benches share: a median, loops on threads of their own, a TCP
// sink that counts bytes, a bulk pump into it, pinning, and a blocking
// loopback socket pair.
#pragma once

#include "core/common/net/conn.h"
#include "core/common/net/tcp.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The middle value; with an even count the mean of the two middle ones.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Pins the calling thread to cpus ("2-4,7"); false when the list does not
// parse or the kernel refuses it.
bool PinThread(std::string_view cpus);

// A start for a loop's thread that names it, so that a profile shows each
// thread's share.
std::function<void()> ThreadName(const char* name);

// A thread running an io_context until destroyed. `init` runs first on
// that thread (a name, pinning).
struct Loop {
  explicit Loop(std::function<void()> init = {})
      : thread_([this, init = std::move(init)] {
          if (init) init();
          io.run();
        }) {}
  ~Loop() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on the loop's thread and returns once it has.
  void Do(const std::function<void()>& fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  // CPU seconds the thread has used so far (user and system).
  double CpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  asio::io_context io{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::thread thread_;
};

// Counts every byte its connections send it, on a loop of its own.
struct Sink {
  explicit Sink(const netip::AddrPort& at, std::function<void()> init = {});
  net::Address Addr() const { return listener->Addr(); }

  Loop loop;
  std::shared_ptr<net::TcpListener> listener;
  std::atomic<uint64_t> bytes{0};
};

// Writes total bytes on c in chunks of `chunk` and waits until the sink has
// counted them; MB/s from the first write, or 0 when a write fails or the
// sink falls short within `limit`. Closes c.
asio::awaitable<double> Pump(net::ConnPtr c, Sink& sink, uint64_t total, size_t chunk = 256 * 1024,
                             Clock::duration limit = std::chrono::seconds(60));

// Runs task on io from this thread until it ends; its value, 0 if it threw.
double RunOn(asio::io_context& io, asio::awaitable<double> task);

// A connected pair of blocking loopback TCP sockets with TCP_NODELAY
// (client, server); throws when the kernel refuses.
std::pair<int, int> RawPair();

// fd as a connection on io.
std::shared_ptr<net::TcpConn> Adopt(asio::io_context& io, int fd);

}  // namespace veltrane::bench
