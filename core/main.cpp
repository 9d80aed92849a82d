// veltrane-core: the engine's entry point.
#include "core/cmd/engine.h"
#include "core/log/log.h"

#include <execinfo.h>
#include <netdb.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

// Every name the engine resolves goes through its own resolver; reaching the
// C library's resolver is a bug that must not pass silently.
[[noreturn]] void ShouldNeverBeCalled() {
  static const char kHead[] = "panic: should never be called\n\n";
  [[maybe_unused]] ssize_t n = ::write(2, kHead, sizeof(kHead) - 1);
  void* frames[128];
  int depth = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, depth, 2);
  ::_exit(2);
}

}  // namespace

extern "C" {
int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo**) { ShouldNeverBeCalled(); }
struct hostent* gethostbyname(const char*) { ShouldNeverBeCalled(); }
struct hostent* gethostbyname2(const char*, int) { ShouldNeverBeCalled(); }
int gethostbyname_r(const char*, struct hostent*, char*, size_t, struct hostent**, int*) { ShouldNeverBeCalled(); }
int gethostbyname2_r(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*) {
  ShouldNeverBeCalled();
}
}

int main(int argc, char** argv) {
  // A peer that goes away must fail a write, not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
  veltrane::log::InstallTaskFailureHook();
  return veltrane::cmd::Main(argc, argv);
}
