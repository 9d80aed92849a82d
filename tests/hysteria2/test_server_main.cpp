// The test-side Hysteria 2 server as a program for the engine's tests:
// prints its first port, then "auth ok" or "auth failed" for every
// authentication. PORTS is one port or a comma list (a hopping server,
// all into one listener); OBFS is "salamander:PW", "gecko:PW" or a bare
// Salamander password; replies to UDP sessions are split at REPLY_MTU.
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria2/test_server.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s PORTS PASSWORD [OBFS [REPLY_MTU]]\n", argv[0]);
    return 2;
  }
  namespace hy2 = veltrane::transport::hysteria2;
  boost::asio::io_context io;
  const veltrane::quic::TLSSettings tls = veltrane::testing::QuicCerts().Server();
  hy2::testing::TestServerOptions opt;
  opt.ports.clear();
  for (std::string ports = argv[1]; !ports.empty();) {
    const size_t comma = ports.find(',');
    opt.ports.push_back(uint16_t(std::stoi(ports.substr(0, comma))));
    ports = comma == std::string::npos ? "" : ports.substr(comma + 1);
  }
  opt.password = argv[2];
  if (argc > 3) {
    const std::string obfs = argv[3];
    if (obfs.starts_with("gecko:")) {
      opt.gecko.password = obfs.substr(6);
    } else {
      opt.salamander = obfs.starts_with("salamander:") ? obfs.substr(11) : obfs;
    }
  }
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
