// Helpers of the engine-control tests: a scripted control server on a Unix
// socket (one thread per connection, blocking sockets, so a test decides
// byte by byte what the "engine" answers), temporary directories, and
// running a task to its end.
#pragma once

#include "app/kernel_api/race.h"
#include "app/runtime/asio.h"
#include "tests/support/source_path.h"

#include <boost/asio/co_spawn.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamrix::kernel_api::testing {

// The project's checkout: this header lives in app/kernel_api/.
inline std::string SourceRoot() {
  std::string here = testsupport::SourcePath(__FILE__);
  return here.substr(0, here.rfind("/app/kernel_api/"));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tamrix-kt-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs task on io (a fresh io_context per test) and returns its value.
template <typename T>
T RunTask(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  // Through an optional: co_spawn needs a default-constructible result.
  asio::co_spawn(io, AsOptional(std::move(task)), [&](std::exception_ptr ep, std::optional<T> v) {
    err = ep;
    if (!ep) out = std::move(v);
  });
  io.run_for(limit);
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

// Writes all of data; false when the peer is gone.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A control server at a socket path. Each connection reads one request
// (head and a content-length body) and hands it to the handler with the
// connection; the connection is closed when the handler returns.
class ScriptedServer {
 public:
  struct Conn {
    int fd;
    ScriptedServer* server;
    bool Send(std::string_view data) const { return SendAll(fd, data); }
    // Waits up to d; false when the server is being stopped.
    bool Hold(std::chrono::milliseconds d) const { return server->Hold(d); }
  };
  using Handler = std::function<void(const std::string& request, Conn& conn)>;

  // accept_now false: listens (backlog as given) but accepts nothing until
  // StartAccepting, so connects beyond the backlog find the pipe busy.
  ScriptedServer(const std::string& path, Handler h, int backlog = 16, bool accept_now = true)
      : path_(path), handler_(std::move(h)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("cannot listen at " + path);
    }
    if (accept_now) StartAccepting();
  }
  ~ScriptedServer() { Stop(); }

  void StartAccepting() {
    if (acceptor_.joinable()) return;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::unlink(path_.c_str());
  }

  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t Connections() const { return accepted_.load(); }

  bool Hold(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [this] { return stopping_; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) {
        std::lock_guard lk(mu_);
        if (stopping_) break;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (need == std::string::npos) {
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t len = 0;
        auto cl = req.find("content-length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
        need = end + 4 + len;
      }
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    Conn conn{c, this};
    handler_(req, conn);
    ::close(c);
  }

  std::string path_;
  Handler handler_;
  int fd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<std::string> requests_;
  std::atomic<size_t> accepted_{0};
};

// An answer with a length-delimited body.
inline std::string Response(int status, std::string_view reason, std::string_view body,
                            std::string_view type = "application/json") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!type.empty()) r += "Content-Type: " + std::string(type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// The head of a chunked answer and one chunk.
inline std::string ChunkedHead(int status = 200, std::string_view reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}
inline std::string Chunk(std::string_view data) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  return std::string(hex) + std::string(data) + "\r\n";
}
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace tamrix::kernel_api::testing
