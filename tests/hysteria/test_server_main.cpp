// The test-side Hysteria v1 server as a program for the engine's tests:
// prints its ports (comma-separated), then "hello ok" or "hello refused"
// for every client hello. SIGTERM closes every connection before the exit,
// as a server restart does.
#include "core/testing/quic_pki.h"
#include "core/transport/hysteria/test_server.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  namespace hy = veltrane::transport::hysteria;
  hy::testing::TestServerOptions opt;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT AUTH [--obfs KEY] [--wechat] [--extra-ports N]\n", argv[0]);
    return 2;
  }
  opt.port = uint16_t(std::stoi(argv[1]));
  opt.auth = argv[2];
  for (int i = 3; i < argc; i++) {
    if (!std::strcmp(argv[i], "--obfs") && i + 1 < argc) {
      opt.obfs = argv[++i];
    } else if (!std::strcmp(argv[i], "--wechat")) {
      opt.wechat = true;
    } else if (!std::strcmp(argv[i], "--extra-ports") && i + 1 < argc) {
      opt.extraPorts = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  boost::asio::io_context io;
  auto tls = veltrane::testing::QuicCerts().Server();
  tls.alpn = {"hysteria"};
  auto server = hy::testing::TestServer::Start(io.get_executor(), tls, opt);
  server->onHello = [](bool ok) {
    std::printf(ok ? "hello ok\n" : "hello refused\n");
    std::fflush(stdout);
  };
  std::string ports;
  for (uint16_t p : server->Ports()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  std::printf("%s\n", ports.c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(io, SIGTERM);
  boost::asio::steady_timer grace(io);
  signals.async_wait([&](boost::system::error_code, int) {
    server->Close();
    grace.expires_after(std::chrono::milliseconds(200));  // the close frames leave
    grace.async_wait([&](boost::system::error_code) { io.stop(); });
  });
  io.run();
}
