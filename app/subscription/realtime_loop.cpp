// The realtime task itself: the configuration fetch, the connection's life
// (the session is in realtime_session.h, its streams in realtime_ws.cpp and
// realtime_wss.cpp), the Pusher messages' effects and the backoff.
#include "app/subscription/realtime_loop.h"

#include <boost/asio/strand.hpp>

#include <limits>

namespace tamrix::subscription {

namespace realtime_loop {

asio::awaitable<bool> Loop::Backoff(bool after_session) {
  auto delay = BackoffDelay(attempt_);
  if (attempt_ != std::numeric_limits<uint32_t>::max()) ++attempt_;
  if (after_session) Debug("realtime: reconnecting in " + CompactDuration(delay));
  auto slept = co_await runtime::UntilStopped(in_.stop, runtime::SleepValue(in_.clock, delay));
  co_return slept.has_value();
}

void Loop::SpawnRefresh(WatchdogTrigger t) {
  auto app = in_.app.lock();
  if (!app) return;
  auto task = [](AppHandle app, WatchdogTrigger t) -> asio::awaitable<void> {
    auto h = app->state().Get<AvailabilityHandle>();
    if (!h) co_return;
    auto op = RefreshAvailability(h, app, t);
    co_await std::move(op);
  };
  app->runtime().Spawn(task(app, t), t == WatchdogTrigger::Manual ? "realtime_resync" : "realtime_push_refresh");
}

asio::awaitable<End> Loop::Connect(const RealtimeConfig &cfg, const std::string &url) {
  auto ex = co_await asio::this_coro::executor;
  bool secure = url.rfind("wss://", 0) == 0;
  std::string target = cfg.path + "/" + cfg.app_key;
  std::string host_header = cfg.host + ":" + std::to_string(cfg.port);
  if (std::string problem = RealtimeUrlProblem(cfg); !problem.empty()) co_return ConnectFailed(url, problem);

  auto resolve = [](asio::any_io_executor ex, std::string host,
                    uint16_t port) -> asio::awaitable<Expected<tcp::resolver::results_type, std::string>> {
    tcp::resolver r(ex);
    auto [ec, res] = co_await r.async_resolve(host, std::to_string(port), kTuple);
    if (ec) co_return Fail(ec.message());
    co_return res;
  };
  auto found = co_await runtime::UntilStopped(
      in_.stop, WithTimeout<tcp::resolver::results_type>(in_.clock, resolve(ex, cfg.host, cfg.port)));
  if (!found) co_return End::Stop;
  if (!*found) co_return ConnectFailed(url, found->error());

  if (!secure) co_return co_await OpenPlain(**found, host_header, target, cfg, url);
  co_return co_await OpenSecure(**found, host_header, target, cfg, url);
}

asio::awaitable<void> Loop::Run() {
  Info("realtime: loop started");
  attempt_ = 0;
  bool after_session = false;
  for (;;) {
    if (after_session) {
      co_await SetConnected(false);
      const bool ok = co_await Backoff(true);
      if (!ok) co_return;
      after_session = false;
    }
    Info("realtime: fetching config");
    RealtimeConfigResponse resp;
    auto make = [this](std::string token) {
      return http::ApiGetJson<RealtimeConfigResponse>(in_.client, std::string(kRealtimeConfigPath), std::move(token));
    };
    auto call = ServiceCall(make,
                            "realtime: 401 fetching config \xE2\x80\x94 "
                            "refreshing token and retrying",
                            &resp);
    CallOutcome out = co_await std::move(call);
    if (out.kind == CallOutcome::Kind::Stopped) co_return;
    if (out.kind == CallOutcome::Kind::Unauthorized) {
      Warn("realtime: auth error fetching config \xE2\x80\x94 stopping");
      co_await SetConnected(false);
      co_return;
    }
    if (out.kind == CallOutcome::Kind::Transient) {
      Warn("realtime: config fetch failed (" + out.text + "), retrying");
      const bool ok = co_await Backoff(false);
      if (!ok) co_return;
      continue;
    }
    const RealtimeConfig &cfg = resp.data;
    if (!cfg.enabled) {
      Info("realtime: disabled by server, staying on polling");
      co_await SetConnected(false);
      co_return;
    }
    std::string url = RealtimeUrl(cfg);
    Info("realtime: connecting to " + url + " (attempt " + std::to_string(attempt_) + ")");
    auto connect = Connect(cfg, url);
    End end = co_await std::move(connect);
    if (end == End::Stop || end == End::Finish) co_return;
    // A failed connect backs off without the session's record; a session
    // that ended lowers the flag first.
    if (end == End::ConnectFailed) {
      const bool ok = co_await Backoff(false);
      if (!ok) co_return;
      continue;
    }
    after_session = true;
  }
}

}  // namespace realtime_loop

asio::awaitable<void> RealtimeLoop(RealtimeInputs in) {
  auto app = in.app;
  bool faulted = false;
  try {
    realtime_loop::Loop loop(std::move(in));
    co_await loop.Run();
  } catch (const std::exception &e) {
    log::Error(kRealtimeTarget, std::string("realtime: task failed: ") + e.what());
    faulted = true;
  }
  // A fault must not leave the watchdog believing push is up.
  if (faulted) {
    if (auto a = app.lock()) co_await SetPushConnectedAndEmit(a, false);
  }
}

asio::awaitable<void> EnsureRealtimeStarted(AppHandle app, std::shared_ptr<RealtimeHandle> rt) {
  auto permit = co_await rt->task_lock.Lock();
  if (rt->task && !rt->task->IsFinished()) co_return;
  auto [tx, rx] = runtime::MakeStop();
  {
    auto stop_permit = co_await rt->stop_lock.Lock();
    rt->stop.reset();  // a task still waiting on the old signal sees it fire
    rt->stop.emplace(std::move(tx));
  }
  http::ApiClient client = rt->client ? *rt->client : http::BuildApiClient(*app, auth::PanelBaseUrl(*app));
  RealtimeInputs in{app, std::move(client), rt->session_store, std::move(rx), rt->clock};
  // One strand: the reader and the writer of a connection never run at once.
  auto strand = asio::make_strand(app->runtime().Executor());
  rt->task = runtime::TaskHandle::Spawn(strand, RealtimeLoop(std::move(in)), "realtime");
}

}  // namespace tamrix::subscription
