// Starts error reporting as the application's entry does, then does what its
// argument says: "crash" raises SIGSEGV, "throw" lets an exception end a
// thread, anything else prints the reporter's pid and returns 0. Started with
// the crash-reporter marker it serves as the reporter and never gets here.
#include "app/sentry_support/sentry.h"

#include <signal.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  auto reporting = tamrix::sentry_support::StartErrorReporting();
  std::string mode = argc > 1 ? argv[1] : "";
  if (auto c = tamrix::sentry_support::Client::Current()) {
    (void)c->AddBreadcrumb(R"({"category":"helper","message":"before )" + mode + "\"}");
  }
  if (mode == "crash") raise(SIGSEGV);
  if (mode == "throw") {
    std::thread([] { throw std::runtime_error("worker failed"); }).join();
  }
  auto pid = reporting->reporter_pid();
  std::printf("enabled=%d reporter=%ld\n", reporting->enabled() ? 1 : 0, pid ? static_cast<long>(*pid) : -1L);
  return 0;
}
