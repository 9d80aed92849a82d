// The realtime push client: one task that keeps a WebSocket open to the
// provider's push endpoint, speaks the Pusher protocol on it, and turns
// pushes into status refreshes and events. It reconnects after a backoff,
// fetching the push configuration again each time, and ends only on its
// stop signal, a dead session, push switched off, or error codes 4000-4099.
#pragma once

#include "app/json/reader.h"
#include "app/subscription/state.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::subscription {

inline constexpr std::string_view kRealtimeTarget = "veltrane_lib::subscription::realtime";
inline constexpr std::string_view kRealtimeConfigPath = "/api/v1/app/desktop/realtime/config";
inline constexpr std::string_view kChannelAuthPath = "/api/v1/app/desktop/user/broadcasting/auth";

struct RealtimeConfig {
  bool enabled = false;
  std::string scheme, host;
  uint16_t port = 0;
  std::string app_key, path, channel;
  bool operator==(const RealtimeConfig&) const = default;
};
// Every member required, no conversions, duplicates refused; an array of
// the seven values in order is read the same way.
Expected<RealtimeConfig, json::Error> DecodeRealtimeConfig(const boost::json::value& v);

struct RealtimeConfigResponse {
  RealtimeConfig data;
  static Expected<RealtimeConfigResponse, json::Error> FromJSON(std::string_view body);
};
struct AuthResp {
  std::string auth;
  static Expected<AuthResp, json::Error> FromJSON(std::string_view body);
};

// "wss" for scheme "wss" or "https", else "ws"; then host, port, path as
// given, "/" and the app key.
std::string RealtimeUrl(const RealtimeConfig& c);
// Empty when host, path and app key can go into the request as they are;
// else what is wrong (a blank or control character would change the request).
std::string RealtimeUrlProblem(const RealtimeConfig& c);

std::string ChannelAuthBody(std::string_view socket_id, std::string_view channel);
// Keys in ascending order.
std::string PusherSubscribeText(std::string_view auth, std::string_view channel);
std::string PusherPongText();
std::string PusherPingText();

struct PushMessage {
  enum class Kind { ConnectionEstablished, SubscriptionSucceeded, Ping, Error, Event, Ignored } kind = Kind::Ignored;
  std::string socket_id;           // ConnectionEstablished
  std::optional<int64_t> code;     // Error
  std::string message;             // Error
  std::string event;               // Event
  std::optional<std::string> reason, device_uuid;  // Event
};
PushMessage DecodePushMessage(std::string_view text);
// "pusher error Some(4001): message", "pusher error None: ".
std::string PusherErrorText(const PushMessage& m);
bool TerminalPusherCode(const std::optional<int64_t>& code);

// The reconnect wait after n waits without a confirmed subscription.
std::chrono::milliseconds BackoffDelay(uint32_t n);
// "800ms", "2.094s".
std::string CompactDuration(std::chrono::milliseconds d);

// Exchanges the handle's flag; a change wakes the watchdog and emits
// "push:connected".
asio::awaitable<void> SetPushConnectedAndEmit(AppHandle app, bool connected);

struct RealtimeInputs {
  std::weak_ptr<App> app;  // weak: the task lives in state the application owns
  http::ApiClient client;
  std::shared_ptr<session_store::SessionStore> store;
  runtime::StopReceiver stop;
  std::shared_ptr<runtime::Clock> clock;
};
asio::awaitable<void> RealtimeLoop(RealtimeInputs in);

// Starts the task unless one is still running; a new task gets a new stop
// signal and the old sender is dropped.
asio::awaitable<void> EnsureRealtimeStarted(AppHandle app, std::shared_ptr<RealtimeHandle> rt);

}  // namespace tamrix::subscription
