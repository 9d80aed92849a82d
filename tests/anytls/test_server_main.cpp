// The test-side AnyTLS server as a program for the engine's tests: prints
// its port, then "handshake N" for every authenticated connection and
// "session end N" for every session that ends (N: the connection's number
// in the order of accept).
#include "core/transport/anytls/test_server.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT PASSWORD\n", argv[0]);
    return 2;
  }
  boost::asio::io_context io;
  veltrane::transport::anytls::testutil::TestServer server(io, {argv[2]}, uint16_t(std::stoi(argv[1])));
  if (!server.Port()) return 1;
  server.onHandshake = [](int n) {
    std::printf("handshake %d\n", n);
    std::fflush(stdout);
  };
  server.onSessionEnd = [](int n) {
    std::printf("session end %d\n", n);
    std::fflush(stdout);
  };
  std::printf("%u\n", unsigned(server.Port()));
  std::fflush(stdout);
  io.run();
}
