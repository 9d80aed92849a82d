// A test-side TrustTunnel server for the client tests: TLS on a loopback
// port, HTTP/2 sessions of the shared layer, Basic credentials checked
// first (407), then "_check" (200), "_udp2" (datagrams echoed back framed,
// each from the destination it was sent to), a refusal for targets named
// in `refuse`, "slow:" targets answered only once released, and an echo of
// the request body for any other target. It counts what it saw.
#pragma once

#include "core/common/http2/http2.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/transport/trusttunnel/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace veltrane::transport::trusttunnel::testutil {

class TestServer {
 public:
  TestServer(asio::io_context& io, std::string user, std::string password)
      : ex_(io.get_executor()), user_(std::move(user)), password_(std::move(password)), slow_(ex_) {
    auto leaf = tls::testcerts::MakeLeaf("tt.example", {"tt.example"}, nullptr);
    auto cert = tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
    cfg_ = std::make_shared<tls::Config>();
    if (cert) cfg_->Certificates.push_back(*cert);
    cfg_->NextProtos = {"h2"};
    auto lis = net::TcpListener::Listen(ex_, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!lis) return;
    lis_ = *lis;
    asio::co_spawn(ex_, accept(), asio::detached);
  }
  ~TestServer() { Close(); }

  uint16_t Port() const { return lis_ ? lis_->Addr().Port() : 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  void Close() {
    if (lis_) lis_->Close();
    for (auto& s : sessions_) s->Close();
    slow_.closed = true;
    slow_.Notify();
  }
  void ReleaseSlow() {
    released_ = true;
    slow_.Notify();
  }

  std::atomic<int> connections{0}, tunnels{0}, checks{0}, refused{0};
  std::map<std::string, int> refuse;  // target -> status
  std::vector<http2::RequestHead> requests;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto raw = co_await lis_->Accept();
      if (!raw) co_return;
      auto t = co_await tls::AcceptContext(Context::Background(), *raw, cfg_);
      if (!t) {
        (*raw)->Close();
        continue;
      }
      connections++;
      sessions_.push_back(http2::Session::Server(*t, {}, [this](http2::StreamPtr s) { return serve(s); }));
    }
  }

  asio::awaitable<void> serve(http2::StreamPtr s) {
    const auto& req = s->Request();
    requests.push_back(req);
    auto cred = parseBasicAuth(http2::HeaderValue(req.headers, "proxy-authorization"));
    if (!cred || cred->user != user_ || cred->password != password_) {
      refused++;
      s->Respond(407, {});
      s->CloseWrite();
      co_return;
    }
    if (req.authority == kHealthCheckMagicAddress) {
      checks++;
      s->Respond(200, {});
      s->CloseWrite();
      co_return;
    }
    if (auto it = refuse.find(req.authority); it != refuse.end()) {
      refused++;
      s->Respond(it->second, {});
      s->CloseWrite();
      co_return;
    }
    if (req.authority.starts_with("slow:")) {
      while (!released_) {
        if (auto awaited = co_await slow_.Wait(); !awaited) co_return;
      }
    }
    tunnels++;
    s->Respond(200, {});
    std::vector<uint8_t> b(70000);
    if (req.authority == kUDPMagicAddress) {
      for (;;) {
        auto p = co_await readPacketFromClient(*s, b);
        if (!p) break;
        auto out = BuildServerPacket(std::span(b).first(p->n), p->address);
        if (!out) break;
        if (auto awaited = co_await s->Write(*out); awaited.ec) break;
      }
    } else {
      for (;;) {
        auto r = co_await s->Read(b);
        if (r.n) {
          if (auto awaited = co_await s->Write(std::span(b).first(r.n)); awaited.ec) break;
        }
        if (r.ec) break;
      }
    }
    s->CloseWrite();
  }

  asio::any_io_executor ex_;
  std::string user_, password_;
  std::shared_ptr<tls::Config> cfg_;
  std::shared_ptr<net::TcpListener> lis_;
  std::vector<http2::SessionPtr> sessions_;
  bool released_ = false;
  // Wakes the slow targets (a pulse: they check released_).
  struct Pulse {
    explicit Pulse(asio::any_io_executor ex) : t(ex) { t.expires_at(asio::steady_timer::time_point::max()); }
    asio::awaitable<bool> Wait() {
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return !closed;
    }
    void Notify() { t.cancel(); }
    asio::steady_timer t;
    bool closed = false;
  } slow_;
};

}  // namespace veltrane::transport::trusttunnel::testutil
