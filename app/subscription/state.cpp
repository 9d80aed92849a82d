#include "app/subscription/state.h"

#include "app/auth/refresh.h"
#include "app/subscription/manager.h"

#include <array>
#include <limits>

namespace tamrix::subscription {

std::string_view TriggerName(WatchdogTrigger t) {
  static constexpr std::array<std::string_view, 5> kNames{"Tick", "Manual", "Bootstrap", "Coalesced",
                                                          "SubscriptionChanged"};
  return kNames[static_cast<size_t>(t)];
}

std::string_view ReasonJson(AvailabilityReason r) {
  static constexpr std::array<std::string_view, 6> kNames{"no-subscription", "expired", "traffic-depleted",
                                                          "suspended",       "other",   "unconfirmed"};
  return kNames[static_cast<size_t>(r)];
}

std::string_view ReasonDebug(AvailabilityReason r) {
  static constexpr std::array<std::string_view, 6> kNames{"NoSubscription", "Expired", "TrafficDepleted",
                                                          "Suspended",      "Other",   "Unconfirmed"};
  return kNames[static_cast<size_t>(r)];
}

std::string AvailabilityTransition::Debug() const {
  switch (kind) {
    case Kind::InitialLoad: return "InitialLoad";
    case Kind::NoChange: return "NoChange";
    case Kind::BecameAvailable: return "BecameAvailable";
    case Kind::BecameUnavailable: break;
  }
  return "BecameUnavailable(" + std::string(ReasonDebug(reason)) + ")";
}

AvailabilityReason ReasonOf(const SubscribeData& d) {
  if (!d.plan) return AvailabilityReason::NoSubscription;
  if (d.is_suspend) return AvailabilityReason::Suspended;
  if (d.is_expired) return AvailabilityReason::Expired;
  if (d.is_traffic_depleted) return AvailabilityReason::TrafficDepleted;
  return AvailabilityReason::Other;
}

int64_t WallMs(runtime::Clock& clock) {
  auto since = clock.WallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

asio::awaitable<AvailabilitySnapshot> ReadAvailabilitySnapshot(LockedAvailability& s) {
  auto permit = co_await s.lock.Read();
  co_return AvailabilitySnapshot{s.value.data, s.value.last_checked_at_ms, s.value.last_error};
}

asio::awaitable<uint32_t> ConsecutiveFailures(LockedAvailability& s) {
  auto permit = co_await s.lock.Read();
  co_return s.value.consecutive_failures;
}

asio::awaitable<void> RecordPollFailure(LockedAvailability& s, std::string message) {
  int64_t now = WallMs(*s.clock);
  auto permit = co_await s.lock.Write();
  s.value.last_error = std::move(message);
  s.value.last_checked_at_ms = now;
  if (s.value.consecutive_failures != std::numeric_limits<uint32_t>::max()) ++s.value.consecutive_failures;
}

asio::awaitable<AvailabilityTransition> ApplyPollSuccess(LockedAvailability& s, SubscribeData data) {
  int64_t now = WallMs(*s.clock);
  auto permit = co_await s.lock.Write();
  s.value.last_checked_at_ms = now;
  s.value.last_error.reset();
  s.value.consecutive_failures = 0;
  AvailabilityTransition t;
  if (s.value.data) {
    bool was = s.value.data->Usable(), is = data.Usable();
    if (was == is) {
      t.kind = AvailabilityTransition::Kind::NoChange;
    } else if (is) {
      t.kind = AvailabilityTransition::Kind::BecameAvailable;
    } else {
      t.kind = AvailabilityTransition::Kind::BecameUnavailable;
      t.reason = ReasonOf(data);
    }
  }
  s.value.data = std::move(data);
  co_return t;
}

asio::awaitable<void> HydrateFromCache(LockedAvailability& s, int64_t checked_at_ms, SubscribeData data) {
  auto permit = co_await s.lock.Write();
  if (s.value.data) co_return;
  s.value.data = std::move(data);
  s.value.last_checked_at_ms = checked_at_ms;
}

asio::awaitable<void> ResetAvailabilityState(LockedAvailability& s) {
  auto permit = co_await s.lock.Write();
  s.value = AvailabilityState{};
}

AvailabilityHandle::AvailabilityHandle(std::shared_ptr<session_store::SessionStore> store,
                                       std::shared_ptr<runtime::Clock> c, std::shared_ptr<runtime::RandomSource> r)
    : state(std::make_shared<LockedAvailability>(c)),
      session_store(std::move(store)),
      clock(std::move(c)),
      random(std::move(r)) {}

http::ApiClient ClientFor(App& app, const AvailabilityHandle& h) {
  if (h.client) return *h.client;
  return http::BuildApiClient(app, auth::PanelBaseUrl(app));
}

asio::awaitable<void> QueueWatchdogTrigger(AvailabilityHandle& h, WatchdogTrigger t) {
  auto permit = co_await h.watchdog_lock.Lock();
  if (h.watchdog) h.watchdog->sender.TrySendNow(t);
}

asio::awaitable<void> SetKernelRunning(AvailabilityHandle& h, bool running) {
  if (h.kernel_running->exchange(running) != running) co_await QueueWatchdogTrigger(h, WatchdogTrigger::Manual);
}

asio::awaitable<void> SetPushConnected(AvailabilityHandle& h, bool connected) {
  if (h.push_connected->exchange(connected) != connected) co_await QueueWatchdogTrigger(h, WatchdogTrigger::Manual);
}

asio::awaitable<void> NotifyAvailabilityRestored(AppHandle app) {
  auto op = RequestSync(std::move(app), SyncTrigger::AvailabilityRestored);
  co_await std::move(op);
}

}  // namespace tamrix::subscription
