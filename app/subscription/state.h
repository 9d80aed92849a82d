// The shared record of what the application last learned about the
// subscription, the handle around it that the status commands, the
// watchdog, the bootstrap and the realtime client share, and the rule that
// classifies each successful answer against the previous one.
#pragma once

#include "app/http/client.h"
#include "app/runtime/channel.h"
#include "app/runtime/clock.h"
#include "app/runtime/stop.h"
#include "app/runtime/sync.h"
#include "app/runtime/task.h"
#include "app/session_store/store.h"
#include "app/shell/app.h"
#include "app/subscription/records.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::subscription {

inline constexpr std::string_view kStatusTarget = "veltrane_lib::subscription::availability";

enum class WatchdogTrigger : uint8_t { Tick, Manual, Bootstrap, Coalesced, SubscriptionChanged };
std::string_view TriggerName(WatchdogTrigger t);

enum class AvailabilityReason : uint8_t { NoSubscription, Expired, TrafficDepleted, Suspended, Other, Unconfirmed };
// "no-subscription", ...
std::string_view ReasonJson(AvailabilityReason r);
// "NoSubscription", ...
std::string_view ReasonDebug(AvailabilityReason r);

struct AvailabilityTransition {
  enum class Kind { InitialLoad, NoChange, BecameUnavailable, BecameAvailable } kind = Kind::InitialLoad;
  AvailabilityReason reason = AvailabilityReason::Other;  // BecameUnavailable only
  // "NoChange", "BecameUnavailable(Suspended)".
  std::string Debug() const;
  bool operator==(const AvailabilityTransition&) const = default;
};

// The reason a usable answer turned unusable: the first of no plan,
// suspended, expired, depleted; else other.
AvailabilityReason ReasonOf(const SubscribeData& d);

struct AvailabilityState {
  std::optional<int64_t> last_checked_at_ms;
  std::optional<SubscribeData> data;
  std::optional<std::string> last_error;
  uint32_t consecutive_failures = 0;
};

// The state behind its reader-writer lock, with the wall clock its check
// times come from. The lock is held for memory work only.
struct LockedAvailability {
  explicit LockedAvailability(std::shared_ptr<runtime::Clock> c = runtime::SystemClock()) : clock(std::move(c)) {}
  runtime::AsyncRwLock lock;
  AvailabilityState value;
  std::shared_ptr<runtime::Clock> clock;
};

int64_t WallMs(runtime::Clock& clock);

asio::awaitable<AvailabilitySnapshot> ReadAvailabilitySnapshot(LockedAvailability& s);
asio::awaitable<uint32_t> ConsecutiveFailures(LockedAvailability& s);
asio::awaitable<void> RecordPollFailure(LockedAvailability& s, std::string message);
asio::awaitable<AvailabilityTransition> ApplyPollSuccess(LockedAvailability& s, SubscribeData data);
// Fills an empty state only; a state that holds data keeps it.
asio::awaitable<void> HydrateFromCache(LockedAvailability& s, int64_t checked_at_ms, SubscribeData data);
asio::awaitable<void> ResetAvailabilityState(LockedAvailability& s);

// The start of the last out-of-band poll, for the 10 s throttle.
struct OobPoll {
  runtime::AsyncMutex lock;
  std::optional<runtime::Clock::TimePoint> at;
};

struct WatchdogHandle {
  runtime::ChannelSender<WatchdogTrigger> sender;
  runtime::TaskHandle task;
};

struct AvailabilityHandle {
  explicit AvailabilityHandle(std::shared_ptr<session_store::SessionStore> store,
                              std::shared_ptr<runtime::Clock> clock = runtime::SystemClock(),
                              std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom());

  // A preset client; without one each user builds one for the current origin.
  std::optional<http::ApiClient> client;
  std::shared_ptr<LockedAvailability> state;
  std::shared_ptr<session_store::SessionStore> session_store;
  std::shared_ptr<std::atomic<bool>> kernel_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> push_connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OobPoll> last_oob_poll = std::make_shared<OobPoll>();
  std::shared_ptr<std::atomic<bool>> coalesce_pending = std::make_shared<std::atomic<bool>>(false);
  runtime::AsyncMutex watchdog_lock;
  std::optional<WatchdogHandle> watchdog;  // under watchdog_lock

  // The monotonic and wall clocks of every timer and check time here, and
  // the random source of the jitter and nonces; tests replace them.
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<runtime::RandomSource> random;
};

// The realtime push task and its stop signal. Lock order: task before stop.
struct RealtimeHandle {
  explicit RealtimeHandle(std::shared_ptr<session_store::SessionStore> store,
                          std::shared_ptr<runtime::Clock> c = runtime::SystemClock())
      : session_store(std::move(store)), clock(std::move(c)) {}
  std::optional<http::ApiClient> client;
  std::shared_ptr<session_store::SessionStore> session_store;
  // The idle, probe, time-out and backoff timers; tests replace it.
  std::shared_ptr<runtime::Clock> clock;
  runtime::AsyncMutex task_lock;
  std::optional<runtime::TaskHandle> task;  // under task_lock
  runtime::AsyncMutex stop_lock;
  std::optional<runtime::StopSender> stop;  // under stop_lock
};

// The handle's client, or one for the service origin current now.
http::ApiClient ClientFor(App& app, const AvailabilityHandle& h);

// Tries to queue the trigger without waiting; dropped without a watchdog or room.
asio::awaitable<void> QueueWatchdogTrigger(AvailabilityHandle& h, WatchdogTrigger t);
// Exchanges the flag; a change queues Manual.
asio::awaitable<void> SetKernelRunning(AvailabilityHandle& h, bool running);
asio::awaitable<void> SetPushConnected(AvailabilityHandle& h, bool connected);

// Queues a configuration sync "availability-restored" without waiting.
asio::awaitable<void> NotifyAvailabilityRestored(AppHandle app);

}  // namespace tamrix::subscription
