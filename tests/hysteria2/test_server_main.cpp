// The test-side Hysteria 2 server as a program for the engine's tests:
// prints its port, then "auth ok" or "auth failed" for every
// authentication. Replies to UDP sessions are split at REPLY_MTU.
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria2/test_server.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s PORT PASSWORD [SALAMANDER [REPLY_MTU]]\n", argv[0]);
    return 2;
  }
  namespace hy2 = veltrane::transport::hysteria2;
  boost::asio::io_context io;
  const veltrane::quic::TLSSettings tls = veltrane::testing::QuicCerts().Server();
  hy2::testing::TestServerOptions opt;
  opt.ports = {uint16_t(std::stoi(argv[1]))};
  opt.password = argv[2];
  if (argc > 3) opt.salamander = argv[3];
  if (argc > 4) opt.udpMTU = size_t(std::stoul(argv[4]));
  auto server = hy2::testing::TestServer::Start(io.get_executor(), tls, opt);
  server->onAuth = [](bool ok) {
    std::printf(ok ? "auth ok\n" : "auth failed\n");
    std::fflush(stdout);
  };
  std::printf("%u\n", unsigned(server->Addr().Port()));
  std::fflush(stdout);
  io.run();
}
