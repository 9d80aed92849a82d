// Helpers of the outbound peer tests: required programs, peers started as
// child processes, a local origin and the small test tunnel.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace veltrane::adapter::outbound {
namespace peertest {

using namespace std::chrono_literals;
namespace vt = veltrane::testing;

inline const std::string kBody = "hello through the outbound\n";

inline void Need(const std::string& program, const std::string& package) {
  if (!vt::HaveProgram(program)) FAIL() << program << " is missing: install the Debian package " << package;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Peer {
 public:
  Peer(std::vector<std::string> argv, uint16_t port) : proc_(std::move(argv)) {
    if (!vt::WaitForPort(port, 20s)) throw std::runtime_error("peer did not start: " + proc_.Errors());
  }
  std::string Errors() const { return proc_.Errors(); }

 private:
  vt::Process proc_;
};

// A static HTTP server with /hello.txt.
class Origin {
 public:
  Origin() : port_(vt::FreePort()) {
    dir_.Write("hello.txt", kBody);
    proc_ = std::make_unique<Peer>(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_),
                                                            "--bind", "127.0.0.1", "--directory", dir_.Path()},
                                   port_);
  }
  uint16_t Port() const { return port_; }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Peer> proc_;
};

// The test tunnel: every accepted connection is dialled through the
// outbound to the fixed destination and relayed.
class Driver {
 public:
  Driver(std::shared_ptr<constant::ProxyAdapter> out, std::string destination)
      : out_(std::move(out)), dest_(std::move(destination)) {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!l) throw std::runtime_error(l.error().Message());
    lis_ = *l;
    runtime::Spawn(io_.get_executor(), Accept(this), "accept");
    thread_ = std::thread([this] { io_.run(); });
  }
  // Connections an adapter keeps (the shared SSH connection) live on this
  // io_context: they are ended and run down before it goes.
  ~Driver() {
    out_->Close();
    asio::post(io_, [this] { lis_->Close(); });
    work_.reset();
    for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(50ms);
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return lis_->Addr().Port(); }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  static asio::awaitable<void> Accept(Driver* self) {
    for (;;) {
      auto c = co_await self->lis_->Accept();
      if (!c) co_return;
      runtime::Spawn(self->io_.get_executor(), Serve(self, *c), "serve");
    }
  }
  static asio::awaitable<void> Serve(Driver* self, net::ConnPtr c) {
    auto md = std::make_shared<constant::Metadata>();
    md->SetRemoteAddress(self->dest_);
    auto up = co_await self->out_->DialContext(Context::Background(), md);
    if (!up) {
      std::lock_guard lk(self->mu_);
      self->errors_.push_back(up.error().Message());
      c->Close();
      co_return;
    }
    net::ConnPtr upstream = *up;
    co_await net::Relay(c, upstream);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<constant::ProxyAdapter> out_;
  std::string dest_;
  std::shared_ptr<net::TcpListener> lis_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

inline vt::RunResult Curl(uint16_t port) {
  return vt::Run({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"});
}

// Fetches twice through a fresh driver.
inline void ExpectFetch(std::shared_ptr<constant::ProxyAdapter> out, const Origin& origin) {
  Driver d(std::move(out), "127.0.0.1:" + std::to_string(origin.Port()));
  for (int i = 0; i < 2; ++i) {
    auto r = Curl(d.Port());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBody);
  }
  for (const auto& e : d.Errors()) ADD_FAILURE() << "dial: " << e;
}

// A dial that fails, and its error text.
inline std::string DialError(const std::shared_ptr<constant::ProxyAdapter>& out, const std::string& dest) {
  asio::io_context io;
  auto md = std::make_shared<constant::Metadata>();
  md->SetRemoteAddress(dest);
  auto c = vt::RunCo(io, out->DialContext(Context::Background(), md), 60s);
  if (c) return "";
  return c.error().Message();
}

}  // namespace peertest
}  // namespace veltrane::adapter::outbound
