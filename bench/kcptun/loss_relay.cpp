// A UDP relay that drops a share of the datagrams both ways, by a seeded
// generator: loss_relay <listen port> <server port> <loss 0..1>. Runs until
// killed.
#include "tests/support/udp_impair.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen port> <server port> <loss>\n", argv[0]);
    return 2;
  }
  const auto listen = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto server = static_cast<uint16_t>(std::atoi(argv[2]));
  veltrane::testing::Impairment imp{.loss = std::stod(argv[3])};
  veltrane::testing::UdpImpairRelay relay(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server), imp, imp, 1, listen);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
