// The engine's general settings as the application reads them (GET
// "/configs", GET "/version") and the two switches it pulls (PATCH
// "/configs": TUN and the routing mode). Each call builds its request,
// sends it with ControllerCall (3 s) and checks the status.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel_api/pipe.h"
#include "app/runtime/asio.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::kernel_api {

struct TunStatus {
  bool enable = false;
};

// Members in the order the replies list them.
struct ConfigsResponse {
  std::string mode;
  int64_t port = 0;
  int64_t socks_port = 0;
  int64_t mixed_port = 0;
  bool allow_lan = false;
  std::string log_level;
  std::optional<TunStatus> tun;
};

struct VersionResponse {
  std::string version;
  bool meta = false;
  bool premium = false;
};

// Body decoders: the whole body one JSON object; unknown members skipped,
// repeated or null members refused ("tun": null is none). The error is the
// reason that follows "decode <path>: ".
Expected<ConfigsResponse, std::string> DecodeConfigs(std::string_view body);
Expected<VersionResponse, std::string> DecodeVersion(std::string_view body);
std::string ConfigsJson(const ConfigsResponse& c);
std::string VersionJson(const VersionResponse& v);

// A text as a debug form quotes it: in double quotes, with backslash,
// double quote, tab, carriage return, line feed and NUL escaped by a
// backslash and other control characters as \u{..}.
std::string DebugQuote(std::string_view s);

asio::awaitable<AppResult<ConfigsResponse>> GetConfigs(ControlPipe pipe);
asio::awaitable<AppResult<VersionResponse>> GetVersion(ControlPipe pipe);
// PATCH "/configs" {"tun":{"enable":...}}, labelled "PATCH /configs (tun.enable=true)".
asio::awaitable<AppResult<void>> PatchTunEnable(ControlPipe pipe, bool enable);
// "rule", "global" or "direct" exactly, else "invalid mode ..." and nothing
// is sent; PATCH "/configs" {"mode":...}, labelled "PATCH /configs".
asio::awaitable<AppResult<void>> PatchMode(ControlPipe pipe, std::string mode);

}  // namespace tamrix::kernel_api
