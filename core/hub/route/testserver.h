// A control API served on a loopback port from its own thread, and a plain
// blocking HTTP/1.1 client for it, for the unit tests of this directory.
#pragma once

#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/hub/route/http.h"
#include "core/hub/route/router.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::hub::route::testing {

class TestServer {
 public:
  explicit TestServer(RouterOptions opt, ConnTimeouts timeouts = {})
      : router_(std::make_shared<Router>(std::move(opt))), timeouts_(timeouts) {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    port_ = static_cast<uint16_t>(listener_->Acceptor().local_endpoint().port());
    runtime::Spawn(io_.get_executor(), Accept(listener_, router_, timeouts_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [l = listener_] { l->Close(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Streams still waiting (a log stream waits for its next record) keep
  // timers of the context: it outlives the server on purpose, kept where
  // the leak checker sees it.
  static asio::io_context& NewContext() {
    static auto* kept = new std::vector<asio::io_context*>;
    kept->push_back(new asio::io_context);
    return *kept->back();
  }
  uint16_t Port() const { return port_; }
  asio::io_context& Io() { return io_; }

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l, std::shared_ptr<const Router> r,
                                      ConnTimeouts t) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, ServeHTTP1(*c, r, {}, t));
    }
  }

  asio::io_context& io_ = NewContext();
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::shared_ptr<const Router> router_;
  ConnTimeouts timeouts_;
  std::shared_ptr<net::TcpListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // the status line and headers as received
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (listener::http::EqualFold(k, name)) return v;
    }
    return {};
  }
  std::vector<std::string> Headers(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (listener::http::EqualFold(k, name)) out.push_back(v);
    }
    return out;
  }
};

// A blocking client socket with time-outs on every wait.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the buffer holds n bytes or the peer ends; false on time-out.
  bool Fill(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n && !eof_) {
      if (!ReadSome(end)) return false;
    }
    return buf_.size() >= n;
  }
  // Reads until text appears in the buffer; the position after it, or npos.
  size_t Until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto at = buf_.find(text);
      if (at != std::string::npos) return at + text.size();
      if (eof_ || !ReadSome(end)) return std::string::npos;
    }
  }
  // Whether the peer closed within the limit.
  bool WaitEof(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      if (!ReadSome(end)) return false;
    }
    return true;
  }
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  const std::string& Buffer() const { return buf_; }
  bool Eof() const { return eof_; }

  // One response; chunked bodies are decoded.
  Response Read() {
    Response r;
    const size_t headEnd = Until("\r\n\r\n");
    if (headEnd == std::string::npos) throw std::runtime_error("no response head: " + buf_);
    r.head = Take(headEnd);
    size_t lineEnd = r.head.find("\r\n");
    r.status = std::stoi(r.head.substr(9, 3));
    for (size_t at = lineEnd + 2; at + 2 < r.head.size();) {
      size_t e = r.head.find("\r\n", at);
      std::string line = r.head.substr(at, e - at);
      auto colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
      at = e + 2;
    }
    if (r.status == 204 || r.status == 304 || r.status == 101) return r;
    if (listener::http::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t e = Until("\r\n");
        if (e == std::string::npos) throw std::runtime_error("bad chunk");
        size_t n = std::stoul(Take(e), nullptr, 16);
        if (n == 0) {
          Until("\r\n");
          Take(2);
          break;
        }
        if (!Fill(n + 2)) throw std::runtime_error("short chunk");
        r.body += Take(n);
        Take(2);
      }
      return r;
    }
    std::string cl = r.Header("Content-Length");
    if (!cl.empty()) {
      size_t n = std::stoul(cl);
      if (!Fill(n)) throw std::runtime_error("short body");
      r.body = Take(n);
      return r;
    }
    WaitEof();
    r.body = Take(buf_.size());
    return r;
  }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return true;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline Response Call(uint16_t port, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {}) {
  Client c(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  c.Send(req);
  return c.Read();
}

}  // namespace veltrane::hub::route::testing
