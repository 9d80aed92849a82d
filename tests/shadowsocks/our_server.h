// A test-only Shadowsocks server of our library's service and an HTTP
// origin, for the peer tests.
#pragma once

#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/shadowsocks/method/method.h"
#include "tests/shadowsocks/peer_util.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace sspeer {

namespace ournet = veltrane::net;
namespace ssm = veltrane::transport::shadowsocks::method;
inline const veltrane::netip::IPAddr kLoopback = veltrane::netip::IPAddr::V4(127, 0, 0, 1);

// Connects every stream to its destination and opens a UDP socket per
// client session.
class DirectHandler : public ssm::Handler {
 public:
  explicit DirectHandler(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> NewConnection(ournet::ConnPtr conn, ournet::Address dest) override {
    auto up = co_await ournet::DialTCP(ex_, dest.AddrPort());
    if (!up) {
      conn->Close();
      co_return;
    }
    co_await ournet::Relay(conn, *up);
  }
  asio::awaitable<veltrane::Result<ournet::PacketConnPtr>> NewPacketSession(const ournet::Address&) override {
    auto u = ournet::UdpConn::Listen(ex_, {kLoopback, 0});
    if (!u) co_return u.error();
    co_return ournet::PacketConnPtr(*u);
  }

 private:
  asio::any_io_executor ex_;
};

// A test-only Shadowsocks server of our service on loopback, TCP and UDP.
class OurServer {
 public:
  using Wrap = ournet::ConnPtr (*)(ournet::ConnPtr);
  // The password is "pw-" and the method's name unless given.
  explicit OurServer(const std::string& method, Wrap wrap = nullptr, std::string password = "") {
    if (password.empty()) password = "pw-" + method;
    auto svc = ssm::Service::New(method, password, std::make_shared<DirectHandler>(io_.get_executor()));
    if (!svc) throw std::runtime_error(svc.error().Message());
    svc_ = *svc;
    // TCP and UDP on one number: a kernel-chosen TCP port whose UDP twin
    // some other socket holds is given back and another one is tried.
    for (int tries = 0;; tries++) {
      auto l = ournet::TcpListener::Listen(io_.get_executor(), {kLoopback, 0});
      if (!l) throw std::runtime_error(l.error().Message());
      auto u = ournet::UdpConn::Listen(io_.get_executor(), {kLoopback, (*l)->Addr().Port()});
      if (!u && tries < 50) {
        (*l)->Close();
        continue;
      }
      if (!u) throw std::runtime_error(u.error().Message());
      lis_ = *l;
      udp_ = *u;
      break;
    }
    port_ = lis_->Addr().Port();
    veltrane::runtime::Spawn(io_.get_executor(), Accept(lis_, svc_, wrap), "accept");
    veltrane::runtime::Spawn(io_.get_executor(), svc_->ServePackets(udp_), "udp");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurServer() {
    asio::post(io_, [this] {
      lis_->Close();
      udp_->Close();
    });
    std::this_thread::sleep_for(100ms);
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<ournet::TcpListener> l, std::shared_ptr<ssm::Service> s,
                                      Wrap wrap) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ournet::ConnPtr conn = wrap ? wrap(*c) : *c;
      veltrane::runtime::Spawn(co_await asio::this_coro::executor,
                     [](std::shared_ptr<ssm::Service> s, ournet::ConnPtr c) -> asio::awaitable<void> {
                       co_await s->NewConnection(c);
                     }(s, conn),
                     "serve");
    }
  }

  asio::io_context io_;
  std::shared_ptr<ssm::Service> svc_;
  std::shared_ptr<ournet::TcpListener> lis_;
  std::shared_ptr<ournet::UdpConn> udp_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class Origin {
 public:
  Origin() : port_(vt::FreePort()) {
    dir_.Write("hello.txt", kBody);
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{
        "python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory", dir_.Path()});
    if (!vt::WaitForPort(port_, 10s)) throw std::runtime_error("origin did not start");
  }
  uint16_t Port() const { return port_; }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

}  // namespace sspeer
