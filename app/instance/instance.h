// The single-instance guard: the first process of a user holds an exclusive
// lock on "instance.lock" and listens on "instance.sock" beside it; a second
// process finds the lock taken, hands its arguments and working directory
// over through the socket and ends. Both live in the application's folder
// under the per-user runtime directory. Only peers of the same user are
// heard. Releasing the guard lets the next process become the first.
#pragma once

#include "app/result/expected.h"
#include "app/shell/app.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tamrix::instance {

// $XDG_RUNTIME_DIR when it is set, a directory and ours; else
// /tmp/veltrane-<uid>, created 0700 and refused when another user owns it.
Expected<std::string, std::string> UserRuntimeDir(const PathService& paths);
// Creates dir (and missing parents) with mode 0700 and checks that the
// last component is our own directory, not a link.
Expected<void, std::string> EnsurePrivateDir(const std::string& dir);

// Called on the guard's own thread for every second launch: true when this
// process takes it over, false while it is quitting (the second one is told
// so and waits to become the first).
using SecondLaunch = std::function<bool(std::vector<std::string> args, std::string cwd)>;

class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Stops listening and unlocks; idempotent.
  void Release();
  // Takes the lock back after a Release (a restart that did not happen);
  // nothing to do while held.
  Expected<void, std::string> Retake();
  bool released() const { return lock_fd_ < 0; }

 private:
  friend struct Acquired;
  friend Expected<struct Acquired, std::string> Acquire(const std::string& dir, SecondLaunch on_second);
  Guard() = default;
  Expected<bool, std::string> Take();
  void Serve();

  std::string dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  SecondLaunch on_second_;
  std::thread thread_;
};

struct Acquired {
  // Set when this process is the first; empty when another one is.
  std::unique_ptr<Guard> guard;
};

// Takes the lock in dir (created 0700) and starts listening.
Expected<Acquired, std::string> Acquire(const std::string& dir, SecondLaunch on_second);
// What the process that holds the lock said to a hand-over.
enum class Handed { kTaken, kQuitting };
// Hands args and cwd to the process that holds the lock; waits up to limit
// for it to listen and answer.
Expected<Handed, std::string> HandOver(const std::string& dir, const std::vector<std::string>& args,
                                       const std::string& cwd,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
// Acquire, else HandOver; a holder that is quitting is waited for (up to
// quit_wait) and then this process becomes the first. Empty guard: handed
// over.
Expected<Acquired, std::string> AcquireOrHandOver(const std::string& dir, SecondLaunch on_second,
                                                  const std::vector<std::string>& args, const std::string& cwd,
                                                  std::chrono::milliseconds quit_wait = std::chrono::seconds(30));

}  // namespace tamrix::instance
