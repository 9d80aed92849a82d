// The status poll, the watchdog task and its schedule, the status commands
// and the bootstrap. A poll returns nothing: its outcome lands in the
// availability state and in "sub:" events, and callers read the state.
#pragma once

#include "app/subscription/fetch_error.h"
#include "app/subscription/state.h"

#include <chrono>
#include <memory>
#include <string>

namespace tamrix::subscription {

// Out-of-band polls share one window; 10 s after its start is outside.
inline constexpr std::chrono::seconds kOobWindow{10};

asio::awaitable<Expected<SubscribeData, FetchError>> FetchSubscriptionStatus(
    http::ApiClient client, std::shared_ptr<session_store::SessionStore> store);

// The poll owns copies of everything, so a caller's temporaries cannot dangle.
asio::awaitable<void> PollSubscriptionStatus(AppHandle app, http::ApiClient client,
                                             std::shared_ptr<session_store::SessionStore> store,
                                             std::shared_ptr<LockedAvailability> state, WatchdogTrigger trigger);

// The last step of an invalidation without a main window.
asio::awaitable<void> StopKernelOnInvalidation(AppHandle app);
// Clears whatever takeover is active, with the end-session flag; failures logged.
asio::awaitable<void> ClearActiveTakeover(AppHandle app);

// What the watchdog task holds for its whole run.
struct WatchdogContext {
  // Weak: the task lives in state the application owns.
  std::weak_ptr<App> app;
  http::ApiClient client;
  std::shared_ptr<session_store::SessionStore> store;
  std::shared_ptr<LockedAvailability> state;
  std::shared_ptr<std::atomic<bool>> kernel_running;
  std::shared_ptr<std::atomic<bool>> push_connected;
  std::shared_ptr<OobPoll> last_oob_poll;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<runtime::RandomSource> random;
};

// The base of the tier table before jitter and clamps.
std::chrono::seconds BaseInterval(const std::optional<SubscribeData>& data, bool kernel_running, bool push_connected);
// The base spread by up to a fifth either way (exact when the random source
// fails), then the suspension clamp, then the failure floor.
std::chrono::nanoseconds ShapeInterval(std::chrono::seconds base, const std::optional<SubscribeData>& data,
                                       uint32_t consecutive_failures, runtime::RandomSource& random,
                                       int64_t now_unix_s);
asio::awaitable<std::chrono::nanoseconds> NextPollInterval(LockedAvailability& state, bool kernel_running,
                                                           bool push_connected, runtime::RandomSource& random,
                                                           runtime::Clock& clock);

// Returns once every sender is gone and the queue is drained.
asio::awaitable<void> WatchdogLoop(WatchdogContext ctx, runtime::ChannelReceiver<WatchdogTrigger> rx);

// Sleeps, lowers the pending flag and queues Coalesced without waiting.
asio::awaitable<void> CoalescedTriggerTask(std::chrono::nanoseconds delay, std::shared_ptr<std::atomic<bool>> pending,
                                           runtime::ChannelSender<WatchdogTrigger> tx,
                                           std::shared_ptr<runtime::Clock> clock);

struct RefreshOutcome {
  AvailabilitySnapshot snapshot;
  bool throttled = false;
  // {"snapshot":{...},"throttled":false}
  std::string ToJson() const;
};

// One poll now, or the held snapshot when no watchdog runs or inside the
// window (then one Coalesced trigger is left for the window's end).
asio::awaitable<RefreshOutcome> RefreshAvailability(std::shared_ptr<AvailabilityHandle> h, AppHandle app,
                                                    WatchdogTrigger trigger);

struct PrecheckVerdict {
  bool ok = true;
  std::optional<AvailabilityReason> reason;
};
PrecheckVerdict ClassifyAvailability(const AvailabilitySnapshot& s);
// {"ok":true,"reason":null,"snapshot":{...}}
std::string PrecheckJson(const AvailabilitySnapshot& s);

// Accepted from the cache: not dated ahead of now, at most 24 h old.
inline constexpr int64_t kCacheMaxAgeMs = 86'400'000;
// The bootstrap's first four steps: reset or hydrate, the watchdog, one
// Bootstrap poll; the snapshot it left.
asio::awaitable<AvailabilitySnapshot> BootstrapAvailability(AppHandle app, std::shared_ptr<AvailabilityHandle> h,
                                                            bool fresh_login);
asio::awaitable<void> EnsureWatchdog(AppHandle app, std::shared_ptr<AvailabilityHandle> h);

// subscription_bootstrap: the above, then the realtime task unless it runs.
asio::awaitable<AvailabilitySnapshot> SubscriptionBootstrap(AppHandle app, std::shared_ptr<AvailabilityHandle> h,
                                                            std::shared_ptr<RealtimeHandle> rt, bool fresh_login);

// The body of subscription_shutdown: the watchdog ends (queued triggers and
// a pending coalesced trigger first), the state and flags are emptied, the
// realtime task is stopped and waited for, and the cache files go.
asio::awaitable<void> ShutdownAvailability(AppHandle app);

// Registers the local sign-out teardown for dead sessions.
void RegisterAuthTeardown(App& app);
// Returns at once; without a main window it starts the local teardown.
void RunAuthTeardown(const AppHandle& app);
asio::awaitable<void> LocalTeardown(AppHandle app);

}  // namespace tamrix::subscription
