// iperf3's client against a server the test keeps running.
#pragma once

#include "core/testing/process.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

// The server takes one test at a time and may still be ending the last one
// (or a port probe, which it takes for a test): it then answers "the server
// is busy" (under -J with exit status 0) and closes. That close comes with a
// reset when the client's greeting is still unread, and a relay in between
// can lose the answer to the reset: the client then says the control socket
// closed before any stream connected. Either way the client asks again, up
// to tries times (about 30 s: under load a test relayed through the engine
// has taken over 10 s to end on the server). A test cut after its streams
// connected is never asked again.
inline bool Iperf3TurnedAway(const RunResult& r) {
  const std::string said = r.out + r.err;
  if (said.find("the server is busy") != std::string::npos) return true;
  const bool streams = said.find("local_host") != std::string::npos || said.find(" connected to ") != std::string::npos;
  return !streams && said.find("control socket has closed unexpectedly") != std::string::npos;
}

inline RunResult Iperf3(const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit = std::chrono::seconds(60), int tries = 150) {
  RunResult r;
  for (int i = 0; i < tries; ++i) {
    r = Run(argv, limit);
    if (!Iperf3TurnedAway(r)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return r;
}

}  // namespace veltrane::testing
