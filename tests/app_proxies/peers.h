// Real peers for the application's tests against the engine: programs run
// as child processes (killed and reaped when the object goes, and by the
// sentinel when the test program dies first), free loopback ports, and a
// wait for a port to accept.
#pragma once

#include "core/testing/process.h"
#include "core/testing/sentinel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamrix::peers {

using namespace std::chrono_literals;

// Claimed below the kernel's range for outgoing connections, as the engine's
// own tests' are: a port of that range (a bind to port 0) can be handed to
// another test's listener meanwhile, and the closed port of a test answers.
inline uint16_t FreePort() { return veltrane::testing::FreePort(); }

inline bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool WaitPort(uint16_t port, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program with its output (both streams) in a file.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::string out_file) : out_(std::move(out_file)) {
    pid_ = veltrane::testing::ForkPeer();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Proc() { Stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // The exit status once it ended by itself within limit, else -1.
  int WaitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (veltrane::testing::WaitPeer(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return pid_ > 0 ? -1 : status_;
  }
  bool Running() { return WaitExit(0ms) == -1; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (WaitExit(2s) == -1) {
      ::kill(-pid_, SIGKILL);
      veltrane::testing::WaitPeer(pid_, nullptr);
      pid_ = 0;
    }
  }
  std::string Output() const { return Slurp(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tamrix::peers
