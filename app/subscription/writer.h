// Putting a configuration text into the engine's "subscribe.yaml": written
// whole under "subscribe.yaml.tmp" beside it (0600, flushed to disk), tested
// with the engine's own -t run, and only then renamed over the live file,
// whose directory is flushed too, so a crash leaves the old file or the new
// one, whole. Callers hold the sync manager's persist lock around it.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <chrono>
#include <string>

namespace tamrix::subscription {

inline constexpr std::string_view kSubscribeYaml = "subscribe.yaml";
inline constexpr std::string_view kSubscribeTmp = "subscribe.yaml.tmp";

asio::awaitable<AppResult<void>> WriteSubscribeYaml(AppHandle app, std::string yaml);

// Runs "<core> -t -d <work> -f <candidate>" within limit: nothing when the
// engine accepts the file, else Kernel "kernel -t failed (exit N): <out · err>"
// or "kernel -t timed out after <limit>s".
asio::awaitable<AppResult<void>> ValidateCoreConfig(std::string core, std::string work, std::string candidate,
                                                    std::chrono::milliseconds limit);

// Removes "subscribe.yaml" (a missing file is no failure; others are
// logged at debug level).
asio::awaitable<void> RemoveSubscribeYaml(AppHandle app);

// Removes a "subscribe.yaml.tmp" left by an interrupted write.
void CleanupStaleSubscribeTmp(const std::string& work_dir);

}  // namespace tamrix::subscription
