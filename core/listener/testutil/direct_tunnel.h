// A tunnel for the listeners' tests and benchmarks: every connection is
// dialled straight to its destination and relayed, every datagram sent from
// a UDP socket per client whose replies go back through the packet. Only IP
// destinations and "localhost" are dialled, so nothing leaves the machine.
// It records the Metadata it was handed.
#pragma once

#include "core/common/net/tcp.h"
#include "core/constant/tunnel.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::listener::testutil {

class DirectTunnel final : public constant::Tunnel {
 public:
  DirectTunnel();
  ~DirectTunnel() override;
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTable& NatTable() override;

  // Records handed over so far, once at least n are there (or after 10 s).
  std::vector<constant::Metadata> TCP(size_t n = 0);
  std::vector<constant::Metadata> UDP(size_t n = 0);
  // Whether TCP handling should really dial (otherwise the connection is
  // only recorded and closed).
  void SetDial(bool dial) { dial_ = dial; }

  struct State;

 private:
  std::shared_ptr<State> st_;
  bool dial_ = true;
};

// A TCP connection to 127.0.0.1:port on the caller's executor.
asio::awaitable<Result<std::shared_ptr<net::TcpConn>>> DialLoopback(uint16_t port);

// Whether this process holds a listening TCP socket on port (any address).
// A listener that must open none is checked this way, not by dialling:
// another process may listen on the same number.
bool ListensOnTCP(uint16_t port);

}  // namespace veltrane::listener::testutil

namespace veltrane::listener::testutil {

// A tunnel for the fuzz targets: takes everything, sends nothing anywhere
// (streams closed, datagrams dropped).
class NullTunnel final : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }
};

}  // namespace veltrane::listener::testutil
