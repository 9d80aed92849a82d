// The test-side Mieru server as a program for the engine's tests: our
// server with the connection handler in front of a tunnel that dials every
// destination directly. Listens on three consecutive loopback ports it
// finds free, over TCP and over UDP, and prints them as "begin-end"; then
// one line per stream or
// datagram flow the tunnel is handed ("tcp <user> <host or ip>", "udp
// <user> <ip>").
//
//   mieru_test_server USER PASSWORD [hint-mandatory]
#include "core/listener/mieru/mieru.h"
#include "core/listener/testutil/direct_tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace veltrane;

// Prints what it is handed, then lets the direct tunnel handle it.
class PrintingTunnel final : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Print("tcp", *m);
    co_await direct_.HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Print("udp", *m);
    direct_.HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { return direct_.NatTable(); }

 private:
  static void Print(const char* kind, const constant::Metadata& m) {
    std::string dst = m.Host;
    if (dst.empty()) dst = m.DstIP.String();
    std::printf("%s %s %s\n", kind, m.InUser.c_str(), dst.c_str());
    std::fflush(stdout);
  }
  listener::testutil::DirectTunnel direct_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s USER PASSWORD [hint-mandatory]\n", argv[0]);
    return 2;
  }
  namespace mt = transport::mieru;
  asio::io_context io;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> base(20000, 60000);
  auto server = mt::Server::New();
  std::string range;
  for (int attempt = 0; attempt < 100 && range.empty(); attempt++) {
    const int b = base(rng);
    mt::ServerConfig cfg;
    cfg.listenIP = "127.0.0.1";
    cfg.users = {{argv[1], argv[2]}};
    cfg.advanced.userHintIsMandatory = argc > 3 && std::string(argv[3]) == "hint-mandatory";
    const std::string ports = std::to_string(b) + "-" + std::to_string(b + 2);
    cfg.portBindings = {{.port = 0, .portRange = ports, .protocol = mt::TransportProtocol::kTCP},
                        {.port = 0, .portRange = ports, .protocol = mt::TransportProtocol::kUDP}};
    if (Error err = server->Store(cfg)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    if (!server->Start({io.get_executor()})) range = cfg.portBindings[0].portRange;
  }
  if (range.empty()) return 1;
  auto tunnel = std::make_shared<PrintingTunnel>();
  asio::co_spawn(io, listener::mieru::Serve(server, tunnel, {}), asio::detached);
  std::printf("%s\n", range.c_str());
  std::fflush(stdout);
  io.run();
}
