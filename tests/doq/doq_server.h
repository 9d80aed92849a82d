// A test DoQ server (RFC 9250) on the QUIC layer, in its own thread: each
// stream's query goes to an upstream over UDP (dnsmasq) and its reply comes
// back. Modes make it misbehave for the client's error paths.
#pragma once

#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace veltrane::testdoq {

enum class Mode { kForward, kEmpty, kSilent };

class Server {
 public:
  // port 0 picks one; a restart passes the one it had.
  Server(uint16_t upstream_port, quic::Config cfg = {}, uint16_t port = 0)
      : upstream_(upstream_port), work_(asio::make_work_guard(io_)) {
    auto pc = net::UdpConn::Listen(io_.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), port});
    quic::TLSSettings tls;
    auto der = leaf_.Cert.Raw();
    tls.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    tls.keyPEM = leaf_.KeyPEM;
    tls.alpn = {"doq"};
    l_ = *quic::Listener::Listen(*pc, tls, cfg);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    l_->Close();
    work_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(l_->Addr().Port()); }
  uint16_t Port() const { return l_->Addr().Port(); }
  std::atomic<Mode> mode{Mode::kForward};
  std::atomic<int> accepted{0};
  std::vector<uint16_t> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }
  // The close code of each ended connection, remote ones only.
  std::vector<uint64_t> Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto c = co_await l_->Accept();
      if (!c) co_return;
      accepted++;
      asio::co_spawn(io_, Conn(*c), asio::detached);
    }
  }
  asio::awaitable<void> Conn(quic::ConnectionPtr c) {
    asio::co_spawn(
        io_,
        [this, c]() -> asio::awaitable<void> {
          co_await c->Done();
          auto ci = c->CloseReason();
          std::lock_guard lk(mu_);
          if (ci && ci->remote) closes_.push_back(ci->code);
        },
        asio::detached);
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(io_, Stream(*s), asio::detached);
    }
  }
  asio::awaitable<void> Stream(quic::StreamPtr s) {
    uint8_t lb[2];
    if (auto awaited = co_await net::ReadFull(*s, lb)) co_return;
    std::vector<uint8_t> q(static_cast<size_t>(lb[0]) << 8 | lb[1]);
    if (auto awaited = co_await net::ReadFull(*s, q)) co_return;
    if (q.size() >= 2) {
      std::lock_guard lk(mu_);
      ids_.push_back(static_cast<uint16_t>(q[0] << 8 | q[1]));
    }
    Mode m = mode.load();
    if (m == Mode::kSilent) {
      std::vector<uint8_t> b(1);
      co_await s->Read(b);  // until the client gives up
      co_return;
    }
    if (m == Mode::kEmpty) {
      uint8_t z[2] = {0, 0};
      co_await s->Write(z);
      s->CloseWrite();
      co_return;
    }
    auto pc = net::UdpConn::Listen(io_.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    if (!pc) co_return;
    // Named first: g++ 12 may destroy a temporary built inside a co_await
    // twice.
    const net::Address upstream = net::Address::UDP({*netip::IPAddr::Parse("127.0.0.1"), upstream_});
    co_await (*pc)->WriteTo(q, upstream);
    std::vector<uint8_t> r(65535);
    (*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
    auto got = co_await (*pc)->ReadFrom(r);
    (*pc)->Close();
    if (got.ec) co_return;
    std::vector<uint8_t> out{static_cast<uint8_t>(got.n >> 8), static_cast<uint8_t>(got.n)};
    out.insert(out.end(), r.begin(), r.begin() + static_cast<long>(got.n));
    co_await s->Write(out);
    s->CloseWrite();
  }

  uint16_t upstream_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tls::testcerts::Issued ca_ = tls::testcerts::MakeCA("doq CA");
  tls::testcerts::Issued leaf_ = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca_);
  quic::ListenerPtr l_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> ids_;
  std::vector<uint64_t> closes_;
};

}  // namespace veltrane::testdoq
