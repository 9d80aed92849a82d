// TUN rights. The engine can open TUN when this process is root or when
// the engine program holds cap_net_admin as a file capability; the grant
// puts cap_net_admin and cap_net_raw on the engine through pkexec setcap
// (an argument vector). The GUI never runs as root and the engine is never
// started under pkexec: one prompt, and the capability lasts across starts.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::elevation {

inline constexpr std::string_view kTarget = "veltrane_lib::elevation";
inline constexpr std::string_view kResumeFlag = "--resume-tun";
inline constexpr std::string_view kTunCaps = "cap_net_admin,cap_net_raw=ep";

// Whether the file holds cap_net_admin permitted and effective.
bool HoldsTunCapability(const std::string& program);
// Root, or the engine program holds the capability.
bool IsProcessElevated(App& app);
// "--resume-tun" as a whole argument, spelled exactly so.
bool HasResumeFlag(const std::vector<std::string>& args);
bool ShouldResumeTun(App& app);

// The first executable regular file named name in PATH, then in extra.
std::optional<std::string> FindProgram(std::string_view name, const std::vector<std::string>& extra = {});
// The grant is for a regular file that only its owner can write.
AppResult<void> CheckGrantable(const std::string& program);

// pkexec setcap on the engine program: "spawn pkexec failed: ..." when it
// cannot run, "elevation was not granted" for any other exit than 0.
asio::awaitable<AppResult<void>> GrantTun(App& app);
// The same, blocking the calling thread.
AppResult<void> GrantTunBlocking(App& app);

// The grant, then a new instance with "--resume-tun", then this one stops
// its engine, clears the system proxy and exits.
asio::awaitable<AppResult<void>> RestartAsAdmin(AppHandle app);

}  // namespace tamrix::elevation
