// Real peers for tests: child processes with captured output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::testing {

class Process {
 public:
  // Starts argv[0] (looked up in PATH) with the arguments; standard output
  // and error go to files read back by Output()/Errors(). Throws when the
  // program cannot be started. The child leads a process group of its own,
  // which dies with this program however it ends (sentinel.h) until the
  // child is reaped.
  explicit Process(std::vector<std::string> argv, std::string stdin_text = {});
  ~Process();  // kills and reaps the child when it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the exit; nullopt on time-out (the child keeps running).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool Running();
  void Kill(int sig = 9);
  std::string Output() const;
  std::string Errors() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// Runs a program to its end and returns (exit status, standard output).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
              std::string stdin_text = {});

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);
// A port on 127.0.0.1, free for TCP and UDP a moment ago, below the range
// of outgoing connections where the kernel allows.
uint16_t FreePort();
// Waits until something accepts on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// A TCP connection to 127.0.0.1:port (the caller closes it), or -1; reads
// time out after recvTimeout (none when zero).
int ConnectLoopback(uint16_t port, std::chrono::seconds recvTimeout = std::chrono::seconds(0));
// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace veltrane::testing
