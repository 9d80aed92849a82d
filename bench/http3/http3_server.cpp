// An HTTP/3 server on our layer for the benchmark: GET /<n> answers n zero
// bytes (gtlsserver serves a file of zeros of the same size).
// Usage: bench_http3_server PORT CERT.der KEY.pem
#include "core/common/http3/http3.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace veltrane;

static std::string Slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CERT.der KEY.pem\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  auto pc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"),
                                                     static_cast<uint16_t>(std::atoi(argv[1]))});
  if (!pc) {
    std::fprintf(stderr, "listen: %s\n", pc.error().Message().c_str());
    return 1;
  }
  quic::TLSSettings tls;
  auto der = Slurp(argv[2]);
  tls.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
  tls.keyPEM = Slurp(argv[3]);
  tls.alpn = {"h3"};
  auto l = quic::Listener::Listen(*pc, tls, {});
  if (!l) {
    std::fprintf(stderr, "quic: %s\n", l.error().Message().c_str());
    return 1;
  }
  static const std::vector<uint8_t> zeros(256 * 1024, 0);
  http3::Server srv([](http3::StreamPtr s) -> asio::awaitable<void> {
    uint64_t n = std::strtoull(s->Request().path.c_str() + 1, nullptr, 10);
    s->Respond(200, {{"content-length", std::to_string(n)}});
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
      auto r = co_await s->Write(std::span(zeros).first(k));
      if (r.ec) co_return;
      n -= k;
    }
  });
  asio::co_spawn(io, srv.Serve(*l), asio::detached);
  io.run();
}
