// The flags that hold an exit request back until the web UI's shutdown
// ritual (takeover clear, engine stop) has run. Four independent atomics:
// no code relies on two of them changing together.
#pragma once

#include <atomic>

namespace tamrix::exit {

struct ExitCoordinator {
  std::atomic<bool> armed{false};
  std::atomic<bool> ritual_done{false};
  std::atomic<bool> exiting{false};
  std::atomic<bool> lightweight_mode{false};
};

}  // namespace tamrix::exit
