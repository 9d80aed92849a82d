#include "app/subscription/availability.h"

#include "app/events/emitter.h"
#include "app/exit/exit_coordinator.h"
#include "app/kernel/supervisor.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/subscription/manager.h"
#include "app/subscription/realtime.h"
#include "app/subscription/snapshot_cache.h"
#include "app/takeover/takeover.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamrix::subscription {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

inline constexpr std::string_view kStatusPath = "/api/v1/app/desktop/user/subscribe";

bool Lightweight(App& app) {
  auto coord = app.state().Get<exit::ExitCoordinator>();
  return coord && coord->lightweight_mode.load();
}

asio::awaitable<Expected<SubscribeData, http::ApiError>> GetStatus(http::ApiClient client, std::string token) {
  auto op = http::ApiGetJson<SubscribeResponse>(std::move(client), std::string(kStatusPath), std::move(token));
  auto r = co_await std::move(op);
  if (!r) co_return Fail(std::move(r).error());
  co_return std::move(r)->data;
}

std::string InvalidatedPayload(AvailabilityReason reason, const std::optional<SubscribeData>& d) {
  std::string out = "{\"reason\":\"" + std::string(ReasonJson(reason)) + "\"";
  if (d && d->is_suspend && d->recovery_at) out += ",\"recovery_at\":" + std::to_string(*d->recovery_at);
  out += "}";
  return out;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

asio::awaitable<int> SleepFor(std::shared_ptr<runtime::Clock> clock, std::chrono::nanoseconds d) {
  return runtime::SleepValue(std::move(clock), std::chrono::duration_cast<runtime::Clock::Duration>(d));
}

asio::awaitable<bool> Ready(runtime::ChannelReceiver<WatchdogTrigger>* rx) {
  auto wait = rx->WaitReady();
  co_return co_await std::move(wait);
}

std::string SecondsText(std::chrono::nanoseconds d) {
  return fmt::format("{:.9f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

asio::awaitable<Expected<SubscribeData, FetchError>> FetchSubscriptionStatus(
    http::ApiClient client, std::shared_ptr<session_store::SessionStore> store) {
  if (!store) co_return Fail(FetchError{FetchError::Kind::Transient, "session load: no session store",
                                        "session load: no session store"});
  auto session = LoadSessionForFetch(*store);
  if (!session) co_return Fail(std::move(session).error());
  auto first_op = GetStatus(client, session->access_token);
  auto first = co_await std::move(first_op);
  if (first) co_return std::move(first).value();
  if (first.error().kind() != http::ApiError::Kind::Server || first.error().status() != 401) {
    co_return Fail(FetchErrorFromApi(first.error(), ""));
  }
  log::Info(kStatusTarget, "watchdog: 401 on /user/subscribe \xE2\x80\x94 attempting refresh + retry");
  auto refresh_op = RefreshForFetch(*store, client);
  auto rotated = co_await std::move(refresh_op);
  if (!rotated) co_return Fail(std::move(rotated).error());
  auto second_op = GetStatus(client, rotated->access_token);
  auto second = co_await std::move(second_op);
  if (second) co_return std::move(second).value();
  co_return Fail(FetchErrorFromApi(second.error(), "retry: "));
}

asio::awaitable<void> ClearActiveTakeover(AppHandle app) {
  takeover::TakeoverKind kind;
  {
    auto permit = co_await takeover::TakeoverLock().Lock();
    kind = takeover::ActiveKind();
  }
  auto op = takeover::ClearTakeover(app, true, kind);
  auto r = co_await std::move(op);
  if (!r) {
    log::Warn(kStatusTarget, "auth-teardown: takeover clear failed",
              {{"error", r.error().Display()}, {"kind", std::string(takeover::KindDebug(kind))}});
  }
}

asio::awaitable<void> StopKernelOnInvalidation(AppHandle app) {
  auto sup = app->state().Get<kernel::Supervisor>();
  if (!sup) {
    log::Debug(kStatusTarget, "watchdog: kernel::Supervisor not registered; skipping stop");
    co_return;
  }
  auto op = kernel::SupervisorStop(*sup);
  co_await std::move(op);
}

asio::awaitable<void> PollSubscriptionStatus(AppHandle app, http::ApiClient client,
                                             std::shared_ptr<session_store::SessionStore> store,
                                             std::shared_ptr<LockedAvailability> state, WatchdogTrigger trigger) {
  auto fetch = FetchSubscriptionStatus(std::move(client), std::move(store));
  auto outcome = co_await std::move(fetch);
  if (!outcome) {
    FetchError err = std::move(outcome).error();
    bool dead = err.kind == FetchError::Kind::Unauthorized;
    if (dead) {
      log::Warn(kStatusTarget, "watchdog: refresh_token dead, signaling auth expired", {{"reason", err.reason}});
    } else {
      log::Warn(kStatusTarget, "watchdog: transient poll failure", {{"reason", err.reason}});
    }
    auto record = RecordPollFailure(*state, err.message);
    co_await std::move(record);
    auto read = ReadAvailabilitySnapshot(*state);
    AvailabilitySnapshot snap = co_await std::move(read);
    events::EmitUnlessExiting(*app, "sub:state-changed", AvailabilitySnapshotJson(snap));
    if (dead) {
      events::EmitText(*app, "auth:expired", err.message);
      RunAuthTeardown(app);
    }
    co_return;
  }

  auto apply = ApplyPollSuccess(*state, std::move(outcome).value());
  AvailabilityTransition t = co_await std::move(apply);
  auto read = ReadAvailabilitySnapshot(*state);
  AvailabilitySnapshot snap = co_await std::move(read);
  if (snap.data && snap.last_checked_at_ms) {
    if (auto work = paths::WorkDir(*app)) {
      auto handle = app->state().Get<AvailabilityHandle>();
      SealSnapshotCache(*work, *snap.data, *snap.last_checked_at_ms,
                        handle ? *handle->random : *runtime::SystemRandom());
    }
  }
  log::Debug(kStatusTarget, "watchdog: poll succeeded",
             {{"trigger", std::string(TriggerName(trigger))}, {"transition", t.Debug()}});
  std::string json = AvailabilitySnapshotJson(snap);
  events::EmitUnlessExiting(*app, "sub:state-changed", json);
  switch (t.kind) {
    case AvailabilityTransition::Kind::InitialLoad: break;
    case AvailabilityTransition::Kind::NoChange:
      if (trigger == WatchdogTrigger::SubscriptionChanged && snap.data && snap.data->Usable()) {
        auto notify = NotifyAvailabilityRestored(app);
        co_await std::move(notify);
        events::EmitUnlessExiting(*app, "sub:push-updated", json);
      }
      break;
    case AvailabilityTransition::Kind::BecameUnavailable:
      events::EmitUnlessExiting(*app, "sub:invalidated", InvalidatedPayload(t.reason, snap.data));
      if (Lightweight(*app)) {
        auto clear = ClearActiveTakeover(app);
        co_await std::move(clear);
        auto stop = StopKernelOnInvalidation(app);
        co_await std::move(stop);
      }
      break;
    case AvailabilityTransition::Kind::BecameAvailable: {
      events::EmitUnlessExiting(*app, "sub:restored", json);
      auto notify = NotifyAvailabilityRestored(app);
      co_await std::move(notify);
      break;
    }
  }
}

std::chrono::seconds BaseInterval(const std::optional<SubscribeData>& data, bool kernel_running, bool push_connected) {
  int row = 2;
  if (kernel_running && data) {
    int64_t allowance = SatAdd(data->quota_bytes, data->temp_quota_bytes);
    if (allowance > 0) {
      int64_t used = std::max<int64_t>(SatAdd(data->u, data->d), 0);
      double ratio = static_cast<double>(used) / static_cast<double>(allowance);
      row = ratio >= 0.95 ? 0 : ratio >= 0.8 ? 1 : 2;
    }
  }
  static constexpr int kTiers[3][2] = {{30, 60}, {60, 180}, {300, 900}};
  return std::chrono::seconds(kTiers[row][push_connected ? 1 : 0]);
}

std::chrono::nanoseconds ShapeInterval(std::chrono::seconds base, const std::optional<SubscribeData>& data,
                                       uint32_t failures, runtime::RandomSource& random, int64_t now_unix_s) {
  double r = 0;
  uint64_t x = 0;
  if (random.Fill(&x, sizeof x)) {
    double f = static_cast<double>(x) / 18446744073709551616.0;
    r = std::clamp(2 * f - 1, -1.0, 1.0);
  }
  double secs = std::max(static_cast<double>(base.count()) * (1 + 0.2 * r), 1.0);
  auto interval = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(secs * 1e9)));
  if (data && data->is_suspend && data->recovery_at && *data->recovery_at >= 0) {
    int64_t delta = *data->recovery_at - now_unix_s;
    std::chrono::nanoseconds candidate = delta > 0 ? std::chrono::nanoseconds(std::chrono::seconds(
                                                         std::min<int64_t>(delta, std::numeric_limits<int64_t>::max() / 1'000'000'000 - 3) + 3))
                                                   : std::chrono::nanoseconds(5s);
    interval = std::max<std::chrono::nanoseconds>(5s, std::min(interval, candidate));
  }
  if (failures > 0) {
    uint32_t k = std::min<uint32_t>(failures - 1, 5);
    auto floor = std::chrono::seconds(std::min<int64_t>(int64_t{60} << k, 900));
    interval = std::max<std::chrono::nanoseconds>(interval, floor);
  }
  return interval;
}

asio::awaitable<std::chrono::nanoseconds> NextPollInterval(LockedAvailability& state, bool kernel_running,
                                                           bool push_connected, runtime::RandomSource& random,
                                                           runtime::Clock& clock) {
  auto read = ReadAvailabilitySnapshot(state);
  AvailabilitySnapshot snap = co_await std::move(read);
  auto base = BaseInterval(snap.data, kernel_running, push_connected);
  auto count = ConsecutiveFailures(state);
  uint32_t failures = co_await std::move(count);
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  co_return ShapeInterval(base, snap.data, failures, random, now_s);
}

asio::awaitable<void> WatchdogLoop(WatchdogContext ctx, runtime::ChannelReceiver<WatchdogTrigger> rx) {
  for (;;) {
    auto next = NextPollInterval(*ctx.state, ctx.kernel_running->load(), ctx.push_connected->load(), *ctx.random,
                                 *ctx.clock);
    std::chrono::nanoseconds interval = co_await std::move(next);
    log::Debug(kStatusTarget, "watchdog: scheduling next tick", {{"interval", SecondsText(interval)}});
    auto sleep = SleepFor(ctx.clock, interval);
    auto ready = Ready(&rx);
    auto woke = co_await (std::move(sleep) || std::move(ready));
    // A queued trigger is taken before the timer; the queue then drains
    // before the closing is seen.
    bool closed = false;
    std::optional<WatchdogTrigger> queued = rx.TryReceiveNow(&closed);
    if (!queued && closed) {
      log::Info(kStatusTarget, "watchdog: shutting down (sender dropped)");
      co_return;
    }
    if (!queued && woke.index() != 0) continue;
    WatchdogTrigger trigger = queued ? *queued : WatchdogTrigger::Tick;
    if (trigger == WatchdogTrigger::Manual || trigger == WatchdogTrigger::Coalesced) {
      auto permit = co_await ctx.last_oob_poll->lock.Lock();
      auto now = ctx.clock->Now();
      if (trigger == WatchdogTrigger::Manual && ctx.last_oob_poll->at &&
          (now < *ctx.last_oob_poll->at || now - *ctx.last_oob_poll->at < kOobWindow)) {
        log::Debug(kStatusTarget, "watchdog: throttled out-of-band trigger",
                   {{"trigger", std::string(TriggerName(trigger))}});
        continue;
      }
      ctx.last_oob_poll->at = now;
    }
    auto app = ctx.app.lock();
    if (!app) co_return;
    auto poll = PollSubscriptionStatus(app, ctx.client, ctx.store, ctx.state, trigger);
    co_await std::move(poll);
  }
}

asio::awaitable<void> CoalescedTriggerTask(std::chrono::nanoseconds delay, std::shared_ptr<std::atomic<bool>> pending,
                                           runtime::ChannelSender<WatchdogTrigger> tx,
                                           std::shared_ptr<runtime::Clock> clock) {
  auto sleep = SleepFor(clock, delay);
  co_await std::move(sleep);
  pending->store(false);
  tx.TrySendNow(WatchdogTrigger::Coalesced);
}

}  // namespace tamrix::subscription

namespace tamrix::subscription {

asio::awaitable<void> ShutdownAvailability(AppHandle app) {
  if (auto h = app->state().Get<AvailabilityHandle>()) {
    {
      auto permit = co_await h->watchdog_lock.Lock();
      if (h->watchdog) {
        runtime::TaskHandle task = h->watchdog->task;
        h->watchdog.reset();  // our sender goes; the loop ends once the others have
        auto join = task.Join();
        co_await std::move(join);
      }
    }
    auto reset = ResetAvailabilityState(*h->state);
    co_await std::move(reset);
    h->kernel_running->store(false);
    h->push_connected->store(false);
    {
      auto permit = co_await h->last_oob_poll->lock.Lock();
      h->last_oob_poll->at.reset();
    }
    h->coalesce_pending->store(false);
  }
  if (auto rt = app->state().Get<RealtimeHandle>()) {
    {
      auto permit = co_await rt->stop_lock.Lock();
      if (rt->stop) {
        rt->stop->Send();
        rt->stop.reset();
      }
    }
    auto permit = co_await rt->task_lock.Lock();
    if (rt->task) {
      runtime::TaskHandle task = *rt->task;
      rt->task.reset();
      auto join = task.Join();
      co_await std::move(join);
    }
  }
  if (auto work = paths::WorkDir(*app)) RemoveSnapshotCache(*work);
}

}  // namespace tamrix::subscription

namespace tamrix::subscription {

std::string RefreshOutcome::ToJson() const {
  std::string out = "{\"snapshot\":";
  SerializeAvailabilitySnapshot(out, snapshot);
  out += throttled ? ",\"throttled\":true}" : ",\"throttled\":false}";
  return out;
}

namespace {

// Time since the window began; an instant ahead counts as none elapsed.
bool InsideWindow(const OobPoll& p, runtime::Clock::TimePoint now, runtime::Clock::Duration* left = nullptr) {
  if (!p.at) return false;
  auto elapsed = now > *p.at ? now - *p.at : runtime::Clock::Duration::zero();
  if (elapsed >= kOobWindow) return false;
  if (left) *left = std::chrono::duration_cast<runtime::Clock::Duration>(kOobWindow) - elapsed;
  return true;
}

asio::awaitable<void> Coalesce(std::shared_ptr<AvailabilityHandle> h, AppHandle app) {
  std::optional<runtime::ChannelSender<WatchdogTrigger>> tx;
  {
    auto permit = co_await h->watchdog_lock.Lock();
    if (h->watchdog) tx.emplace(h->watchdog->sender);
  }
  if (!tx) co_return;
  runtime::Clock::Duration left = runtime::Clock::Duration::zero();
  {
    auto permit = co_await h->last_oob_poll->lock.Lock();
    InsideWindow(*h->last_oob_poll, h->clock->Now(), &left);
  }
  if (h->coalesce_pending->exchange(true)) co_return;
  app->runtime().Spawn(CoalescedTriggerTask(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                            h->coalesce_pending, std::move(*tx), h->clock),
                       "coalesced_trigger");
}

}  // namespace

asio::awaitable<RefreshOutcome> RefreshAvailability(std::shared_ptr<AvailabilityHandle> h, AppHandle app,
                                                    WatchdogTrigger trigger) {
  bool running = false;
  {
    auto permit = co_await h->watchdog_lock.Lock();
    running = h->watchdog.has_value();
  }
  RefreshOutcome out;
  if (!running) {
    auto read = ReadAvailabilitySnapshot(*h->state);
    out.snapshot = co_await std::move(read);
    out.throttled = true;
    auto step = Coalesce(h, app);
    co_await std::move(step);
    co_return out;
  }
  bool throttled = false;
  {
    auto permit = co_await h->last_oob_poll->lock.Lock();
    if (InsideWindow(*h->last_oob_poll, h->clock->Now())) {
      log::Debug(kStatusTarget, "refresh: throttled, returning cached snapshot");
      auto read = ReadAvailabilitySnapshot(*h->state);
      out.snapshot = co_await std::move(read);
      throttled = true;
    } else {
      h->last_oob_poll->at = h->clock->Now();
    }
  }
  if (throttled) {
    out.throttled = true;
    auto step = Coalesce(h, app);
    co_await std::move(step);
    co_return out;
  }
  auto poll = PollSubscriptionStatus(app, ClientFor(*app, *h), h->session_store, h->state, trigger);
  co_await std::move(poll);
  auto read = ReadAvailabilitySnapshot(*h->state);
  out.snapshot = co_await std::move(read);
  co_return out;
}

PrecheckVerdict ClassifyAvailability(const AvailabilitySnapshot& s) {
  if (!s.data) {
    if (!s.last_checked_at_ms) return {};
    return {false, AvailabilityReason::Unconfirmed};
  }
  if (s.data->Usable()) return {};
  return {false, ReasonOf(*s.data)};
}

std::string PrecheckJson(const AvailabilitySnapshot& s) {
  auto v = ClassifyAvailability(s);
  std::string out = v.ok ? "{\"ok\":true" : "{\"ok\":false";
  out += ",\"reason\":";
  if (v.reason) {
    out.push_back('"');
    out.append(ReasonJson(*v.reason));
    out.push_back('"');
  } else {
    out += "null";
  }
  out += ",\"snapshot\":";
  SerializeAvailabilitySnapshot(out, s);
  out += "}";
  return out;
}

asio::awaitable<void> EnsureWatchdog(AppHandle app, std::shared_ptr<AvailabilityHandle> h) {
  auto permit = co_await h->watchdog_lock.Lock();
  if (h->watchdog) co_return;
  auto [tx, rx] = runtime::MakeChannel<WatchdogTrigger>(8);
  WatchdogContext ctx{app,         ClientFor(*app, *h), h->session_store, h->state, h->kernel_running,
                      h->push_connected, h->last_oob_poll, h->clock, h->random};
  auto task = app->runtime().SpawnAbortable(WatchdogLoop(std::move(ctx), std::move(rx)), "watchdog");
  h->watchdog.emplace(WatchdogHandle{std::move(tx), std::move(task)});
}

asio::awaitable<AvailabilitySnapshot> BootstrapAvailability(AppHandle app, std::shared_ptr<AvailabilityHandle> h,
                                                            bool fresh_login) {
  if (fresh_login) {
    auto reset = ResetAvailabilityState(*h->state);
    co_await std::move(reset);
    if (auto work = paths::WorkDir(*app)) RemoveSnapshotCache(*work);
  } else if (auto work = paths::WorkDir(*app)) {
    int64_t now = WallMs(*h->clock);
    if (auto cached = LoadSnapshotCache(*work)) {
      // A date so far back that the age overflows is too old as well.
      int64_t age = 0;
      bool overflow = __builtin_sub_overflow(now, cached->checked_at_ms, &age);
      if (cached->checked_at_ms <= now && !overflow && age <= kCacheMaxAgeMs) {
        log::Info(kStatusTarget, "bootstrap: hydrated availability snapshot from disk cache");
        auto hydrate = HydrateFromCache(*h->state, cached->checked_at_ms, std::move(cached->data));
        co_await std::move(hydrate);
      }
    }
  }
  auto ensure = EnsureWatchdog(app, h);
  co_await std::move(ensure);
  auto poll = PollSubscriptionStatus(app, ClientFor(*app, *h), h->session_store, h->state, WatchdogTrigger::Bootstrap);
  co_await std::move(poll);
  auto read = ReadAvailabilitySnapshot(*h->state);
  co_return co_await std::move(read);
}

}  // namespace tamrix::subscription

namespace tamrix::subscription {

asio::awaitable<AvailabilitySnapshot> SubscriptionBootstrap(AppHandle app, std::shared_ptr<AvailabilityHandle> h,
                                                            std::shared_ptr<RealtimeHandle> rt, bool fresh_login) {
  auto first = BootstrapAvailability(app, h, fresh_login);
  AvailabilitySnapshot snap = co_await std::move(first);
  auto start = EnsureRealtimeStarted(app, rt);
  co_await std::move(start);
  co_return snap;
}

}  // namespace tamrix::subscription
