// Fetching one resource file of the engine (a rule-set or geodata file)
// into the work directory: the body is streamed into "<target>.download",
// synced to disk and renamed over the target, with progress events while it
// arrives. Downloads of one target are serialised.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/runtime/sync.h"
#include "app/shell/app.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::resources {

struct ProviderFileEntry;

inline constexpr std::string_view kProviderProgress = "resources:provider-progress";
inline constexpr std::string_view kGeoProgress = "resources:geo-progress";

// Called with the bytes written so far and the declared body length: first
// (0, total), at most every 100 ms while the body arrives, and once last.
using ProgressFn = std::function<void(uint64_t downloaded, std::optional<uint64_t> total)>;

// The payload {"downloaded","name","total"}.
std::string ProgressPayload(std::string_view name, uint64_t downloaded, std::optional<uint64_t> total);
void EmitProviderProgress(App& app, std::string_view name, uint64_t downloaded, std::optional<uint64_t> total);
void EmitGeoProgress(App& app, std::string_view name, uint64_t downloaded, std::optional<uint64_t> total);

// "<target>.download" beside the target, or Internal "dst has no filename".
AppResult<std::string> DownloadTempPath(std::string_view target);

// Looks at a complete download (its temporary path) before it replaces the
// target; a failure keeps the target and removes the download.
using CheckFn = std::function<asio::awaitable<AppResult<void>>(std::string path)>;

// The target's directory must exist. On success the target holds exactly
// the body; on failure it is untouched.
asio::awaitable<AppResult<uint64_t>> DownloadToFile(AppHandle app, std::string url, std::string target,
                                                    ProgressFn progress, CheckFn check = {});

// The engine's own check of a geodata file ("veltrane-core check-geo KIND
// PATH"; KIND mmdb, asn, geosite or geoip), so a file it could not load is
// never installed.
asio::awaitable<AppResult<void>> CheckGeoWithEngine(AppHandle app, std::string kind, std::string path);

struct ProviderDownloadOutcome {
  std::string name;
  AppResult<uint64_t> result;
};

// One provider's download under a permit of the update's semaphore.
asio::awaitable<ProviderDownloadOutcome> DownloadProviderTask(AppHandle app, ProviderFileEntry entry,
                                                              std::string work_dir,
                                                              std::shared_ptr<runtime::Semaphore> permits);

}  // namespace tamrix::resources
