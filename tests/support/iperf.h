// iperf3's client against a server the test keeps running.
#pragma once

#include "core/testing/process.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

// The server takes one test at a time and may still be ending the last one:
// it then answers "the server is busy" (under -J with exit status 0), and
// the client asks again, up to tries times (about 30 s: under load a test
// relayed through the engine has taken over 10 s to end on the server).
inline RunResult Iperf3(const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit = std::chrono::seconds(60), int tries = 150) {
  RunResult r;
  for (int i = 0; i < tries; ++i) {
    r = Run(argv, limit);
    if ((r.out + r.err).find("the server is busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return r;
}

}  // namespace veltrane::testing
