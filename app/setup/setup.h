// The set-up step: run once on the main thread when the window event loop
// is ready, before any command is served. It prepares the log files, the
// application's directories, the shipped geodata files, the settings, the
// shared objects commands look up, kills engines left over from an earlier
// run and builds the tray. A failure of a step the application cannot run
// without ends start-up; the shell prints "Failed to setup app: " and the
// returned text. Every other failure is logged and set-up carries on.
#pragma once

#include "app/reap/reap.h"
#include "app/shell/app.h"

#include <string>

namespace tamrix::setup {

struct Options {
  reap::Options reap;
};


Expected<void, std::string> SetupApp(const AppHandle& app, const Options& opts = {});

// Copies the shipped geodata files from <resource dir>/resources/files into
// the work directory when they are missing there (never over a present one).
void InitFiles(App& app);

// Registers the long-lived shared objects and starts their tasks (the
// engine-death watcher follows the supervisor registered here).
void ManageSupervisor(const AppHandle& app);

// "Failed to setup app: " and the error.
std::string SetupFailureText(const std::string& error);

}  // namespace tamrix::setup
