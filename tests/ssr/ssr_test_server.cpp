// The test server of ssr_server.h as a program, for bench/ssr:
// ssr_test_server PORT CIPHER PASSWORD OBFS PROTOCOL; serves until killed.
#include "tests/ssr/ssr_server.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT CIPHER PASSWORD OBFS PROTOCOL\n", argv[0]);
    return 2;
  }
  ssrserver::Server s({argv[2], argv[3], argv[4], argv[5]}, uint16_t(std::atoi(argv[1])));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
