// The test relay of relay_server.h as a program for the engine's tests.
// Prints its port, then "refused" for each request it refuses, and serves
// until killed.
// Usage: gost_test_relay [--tls] [--mux] [USER PASSWORD]
#include "core/component/tls/config.h"
#include "core/component/tls/testcerts.h"
#include "tests/gost/relay_server.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace veltrane;
  testing::GostTestRelay::Options opt;
  std::vector<std::string> creds;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      const auto ca = tls::testcerts::MakeCA("gost test ca");
      const auto leaf = tls::testcerts::MakeLeaf("relay.test", {"relay.test"}, &ca);
      auto c = std::make_shared<tls::Config>();
      c->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
      opt.tls = c;
    } else if (std::strcmp(argv[i], "--mux") == 0) {
      opt.mux = true;
    } else {
      creds.emplace_back(argv[i]);
    }
  }
  if (creds.size() == 2) {
    opt.user = creds[0];
    opt.pass = creds[1];
  } else if (!creds.empty()) {
    std::fprintf(stderr, "usage: gost_test_relay [--tls] [--mux] [USER PASSWORD]\n");
    return 2;
  }
  opt.onRefused = [] {
    std::printf("refused\n");
    std::fflush(stdout);
  };
  asio::io_context io;
  testing::GostTestRelay relay(io, std::move(opt));
  std::printf("%u\n", unsigned(relay.Port()));
  std::fflush(stdout);
  io.run();
}
