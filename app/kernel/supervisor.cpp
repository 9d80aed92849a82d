#include "app/kernel/supervisor.h"

#include "app/atomicfile/atomicfile.h"
#include "app/events/emitter.h"
#include "app/kernel/forward.h"
#include "app/kernel/takeover.h"
#include "app/kernel_api/client.h"
#include "app/kernel_api/configs.h"
#include "app/kernel_api/pipe.h"
#include "app/kernel_api/race.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/process/child.h"
#include "app/runtime/task.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tamrix::kernel {

namespace detail {

// The stop channel of one engine instance: one message or the sender's end
// both ask the watch task to stop; nothing is sent back.
class StopSender {
 public:
  explicit StopSender(runtime::Notifier n) : n_(std::move(n)) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { n_.Close(); }
  void Send() { n_.Notify(); }

 private:
  runtime::Notifier n_;
};

struct SupervisorShared {
  explicit SupervisorShared(Timings t) : timings(t) {}
  const Timings timings;
  runtime::AsyncMutex mu;
  // Guarded by mu.
  KernelStatus status;
  runtime::WatchSender<KernelState> publisher{KernelState{}};
  std::unique_ptr<StopSender> stop;
  runtime::TaskHandle watch;
  // The configuration file as it was just before the latest launch.
  std::mutex launched_mu;
  std::optional<std::string> launched_config;
  // The engine's latest reason for a TUN it could not start, from its
  // output, and how many such reasons it gave.
  std::mutex tun_mu;
  uint64_t tun_failures = 0;
  std::string tun_failure;
};

}  // namespace detail

namespace {

using detail::SupervisorShared;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using kernel_api::AsOptional;
using kernel_api::Sleep;

constexpr std::string_view kTarget = "kernel";
constexpr std::string_view kTakeoverTarget = "veltrane_lib::takeover";

// Records a status change; the caller holds the supervisor lock.
void EmitKernelStateChanged(App* app, SupervisorShared& s, KernelState state, std::optional<uint32_t> pid,
                            std::optional<int64_t> started_at_ms) {
  s.status = KernelStatus{state, pid, started_at_ms};
  log::Debug(kTarget, "state changed", {{"status", s.status.Debug()}});
  if (app) events::EmitUnlessExiting(*app, "kernel:state-changed", s.status.Json());
  s.publisher.Send(std::move(state));
}

class StopReceiver {
 public:
  explicit StopReceiver(runtime::Notifier n) : n_(std::move(n)) {}
  // Returns once a stop was sent or the sender is gone.
  asio::awaitable<bool> Wait() {
    co_await n_.WaitPast(0);
    co_return true;
  }

 private:
  runtime::Notifier n_;
};

// The first port the engine of one launch reported it could not open, from
// its output; the forwarders record, the watch task waits.
class ListenerReport {
 public:
  void Record(std::string text) {
    {
      std::lock_guard lk(mu_);
      if (failure_) return;
      failure_ = std::move(text);
    }
    changed_.Notify();
  }
  std::optional<std::string> Failure() {
    std::lock_guard lk(mu_);
    return failure_;
  }
  // Returns once a failure was recorded.
  asio::awaitable<void> Wait() { co_await changed_.WaitPast(0); }

 private:
  std::mutex mu_;
  std::optional<std::string> failure_;
  runtime::Notifier changed_;
};

// What a start fixes for one engine instance.
struct Instance {
  std::weak_ptr<App> app;
  std::shared_ptr<SupervisorShared> shared;
  std::string program;
  std::string work_dir;
  std::string config_path;
  kernel_api::ControlPipe pipe;
  StopReceiver stop;
};

asio::awaitable<void> SetKernelStatus(const Instance& in, KernelState state, std::optional<uint32_t> pid,
                                      std::optional<int64_t> started_at_ms) {
  auto lock = co_await in.shared->mu.Lock();
  auto app = in.app.lock();
  EmitKernelStateChanged(app.get(), *in.shared, std::move(state), pid, started_at_ms);
}

// Ends the instance: its stop sender and task handle leave the record with
// the final state.
asio::awaitable<void> FinishEngineInstance(const Instance& in, KernelState final_state) {
  auto lock = co_await in.shared->mu.Lock();
  in.shared->stop.reset();
  in.shared->watch = runtime::TaskHandle();
  auto app = in.app.lock();
  EmitKernelStateChanged(app.get(), *in.shared, std::move(final_state), std::nullopt, std::nullopt);
}

// Waits the relaunch pause; true when a stop came first.
asio::awaitable<bool> PauseOrStop(Instance& in) {
  auto race = in.stop.Wait() || Sleep(in.shared->timings.relaunch);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

void RemoveStalePipe(const Instance& in) {
  auto path = in.pipe.SocketPath();
  if (!path) return;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return;
  if (::unlink(path->c_str()) != 0) {
    log::Warn(kTarget, "stale socket file remove failed (continuing)",
              {{"path", in.pipe.name}, {"error", OsErrorText(std::error_code(errno, std::system_category()))}});
  }
}

void SpawnForwarders(const Instance& in, process::Child& child, const asio::any_io_executor& fallback,
                     const std::shared_ptr<ListenerReport>& report) {
  auto app = in.app.lock();
  auto ex = app ? app->runtime().Executor() : fallback;
  std::weak_ptr<SupervisorShared> weak = in.shared;
  auto watch_ports = [report, weak](std::string_view line) {
    if (auto failure = ListenerFailure(line)) report->Record(std::move(*failure));
    if (auto tun = TunFailure(line)) {
      if (auto s = weak.lock()) {
        std::lock_guard lk(s->tun_mu);
        ++s->tun_failures;
        s->tun_failure = std::move(*tun);
      }
    }
  };
  // Detached: they end by themselves when the engine's pipes close.
  asio::co_spawn(ex, ForwardEngineLog(child.TakeStdout(), false, std::move(watch_ports)), asio::detached);
  asio::co_spawn(ex, ForwardEngineLog(child.TakeStderr(), true), asio::detached);
}

// One launch: the process created and its control pipe answering.
asio::awaitable<Expected<process::Child, std::string>> Launch(const Instance* in,
                                                             std::shared_ptr<ListenerReport> report) {
  struct stat st {};
  if (::stat(in->config_path.c_str(), &st) != 0) {
    co_return Fail("subscription config not found at " + DisplayPath(in->config_path));
  }
  auto ex = co_await asio::this_coro::executor;
  process::Command cmd;
  cmd.argv = {in->program, "-d", in->work_dir, "-f", in->config_path, "-ext-ctl-pipe", in->pipe.name};
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  // An application that dies without its stop (killed, crashed, or quit at
  // once) takes its engine with it; SIGTERM lets the engine undo its TUN
  // routes. An engine holding file capabilities loses this at exec, and the
  // next start's reaper ends it instead.
  cmd.parent_death_signal = SIGTERM;
  // The engine finds its socket under the runtime directory the
  // application chose, whatever its own environment says.
  if (!in->pipe.runtime_dir.empty()) cmd.env = {{"XDG_RUNTIME_DIR", in->pipe.runtime_dir}};
  auto spawned = process::Child::Spawn(ex, cmd);
  if (!spawned) {
    co_return Fail(fmt::format("spawn {} failed: {}", DisplayPath(in->program), OsErrorText(spawned.error())));
  }
  process::Child child = std::move(spawned).value();
  log::Info(kTarget, "kernel spawned",
            {{"pid", std::to_string(child.Pid())}, {"bin", DisplayPath(in->program)}, {"ipc", in->pipe.name}});
  SpawnForwarders(*in, child, ex, report);

  const auto& t = in->shared->timings;
  const auto deadline = std::chrono::steady_clock::now() + t.readiness;
  for (;;) {
    if (auto exited = child.TryWait()) {
      co_return Fail("kernel exited during startup with status " + exited->Display());
    }
    if (auto failure = report->Failure()) co_return Fail(std::move(*failure));
    if (auto probe = kernel_api::OpenPipeClient(ex, in->pipe)) {
      boost::system::error_code ignored;
      probe->close(ignored);
      log::Info(kTarget, "controller socket ready", {{"socket", in->pipe.name}});
      co_return std::move(child);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Releasing the child kills an engine that never answered.
      co_return Fail(fmt::format("controller socket {} did not respond within {}", in->pipe.name,
                                 kernel_api::FormatSeconds(t.readiness)));
    }
    co_await Sleep(t.probe);
  }
}

asio::awaitable<AppResult<void>> EnableTunOn(std::shared_ptr<SupervisorShared> s, kernel_api::ControlPipe pipe) {
  uint64_t mark = 0;
  {
    std::lock_guard lk(s->tun_mu);
    mark = s->tun_failures;
  }
  auto patch = co_await kernel_api::PatchTunEnable(pipe, true);
  if (!patch) co_return patch;
  // The engine starts the TUN before it answers the PATCH, but its reason
  // for a failure comes through its output, which may lag behind.
  const auto deadline = std::chrono::steady_clock::now() + s->timings.tun_confirm;
  for (;;) {
    auto configs = co_await kernel_api::GetConfigs(pipe);
    if (!configs) co_return Fail(std::move(configs).error());
    if (configs->tun && configs->tun->enable) co_return AppResult<void>();
    std::optional<std::string> reason;
    {
      std::lock_guard lk(s->tun_mu);
      if (s->tun_failures != mark) reason = s->tun_failure;
    }
    if (reason) co_return Fail(AppError::Kernel("TUN mode could not start: " + *reason));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Fail(AppError::Kernel("TUN mode could not start: the engine left TUN off; see the engine log for why"));
    }
    co_await Sleep(s->timings.probe);
  }
}

// A relaunched engine gets TUN back when TUN is the active takeover, unless
// a takeover change or a reload holds the takeover lock right now; one
// that cannot start it ends the takeover.
asio::awaitable<void> ReassertTun(const Instance& in) {
  auto app = in.app.lock();
  if (!app) co_return;
  auto link = app->state().Get<TakeoverLink>();
  if (!link || link->DryRun()) co_return;
  auto permit = link->Lock().TryLock();
  if (!permit) {
    log::Info(kTakeoverTarget, "takeover: skip TUN re-assert after respawn (takeover/reload in flight)");
    co_return;
  }
  if (!link->TunActive()) co_return;
  auto r = co_await EnableTunOn(in.shared, in.pipe);
  if (!r) {
    log::Error(kTakeoverTarget, "takeover: failed to re-assert TUN after respawn", {{"error", r.error().Display()}});
    co_await link->TunLost(app, r.error().Display());
    co_return;
  }
  log::Info(kTakeoverTarget, "takeover: re-asserted TUN after kernel respawn");
  co_await link->ApplyTunDnsOverride(app);
}

// SIGTERM first, so the engine can undo its TUN routes; SIGKILL once the
// grace has passed.
asio::awaitable<void> Terminate(process::Child& child, std::chrono::milliseconds grace_time) {
  (void)child.Signal(SIGTERM);
  auto grace = child.Wait() || Sleep(grace_time);
  auto graceful = co_await std::move(grace);
  if (graceful.index() == 0) {
    log::Debug(kTarget, "kernel exited within graceful deadline");
    co_return;
  }
  log::Warn(kTarget, "kernel did not exit within graceful deadline; escalating to SIGKILL",
            {{"GRACEFUL_DEADLINE", kernel_api::FormatSeconds(grace_time)}});
  (void)child.Kill();
  co_await child.Wait();
}

asio::awaitable<void> EngineWatchTask(Instance in) {
  const auto& t = in.shared->timings;
  uint32_t failures = 0;
  bool has_run = false;
  for (;;) {
    RemoveStalePipe(in);
    {
      // Read before the launch: a file written later may be newer than
      // what the engine reads, never older.
      auto text = atomicfile::ReadWhole(in.config_path);
      std::lock_guard lk(in.shared->launched_mu);
      in.shared->launched_config.reset();
      if (text) in.shared->launched_config = std::move(text).value();
    }
    auto report = std::make_shared<ListenerReport>();
    auto launch = AsOptional(Launch(&in, report)) || in.stop.Wait();
    auto launched = co_await std::move(launch);
    if (launched.index() == 1) {
      co_await FinishEngineInstance(in, KernelState::Of(StateKind::Stopped));
      co_return;
    }
    auto result = std::move(*std::get<0>(launched));
    if (!result) {
      ++failures;
      log::Error(kTarget, "kernel spawn or health-check failed",
                 {{"attempt", std::to_string(failures)}, {"error", result.error()}});
      // A port that is taken stays taken: launching again would not help.
      if (failures > t.failure_limit || report->Failure()) {
        co_await FinishEngineInstance(in, KernelState::Failed(result.error()));
        co_return;
      }
      if (auto awaited = co_await PauseOrStop(in); awaited) {
        co_await FinishEngineInstance(in, KernelState::Of(StateKind::Stopped));
        co_return;
      }
      continue;
    }

    process::Child child = std::move(result).value();
    failures = 0;
    const auto pid = static_cast<uint32_t>(child.Pid());
    const int64_t started = NowMs();
    co_await SetKernelStatus(in, KernelState::Of(StateKind::Running), pid, started);
    if (has_run) co_await ReassertTun(in);
    has_run = true;

    auto watch = child.Wait() || in.stop.Wait() || report->Wait();
    auto ended = co_await std::move(watch);
    if (ended.index() == 2) {
      // The engine answers its control pipe before it opens its ports: one it
      // could not open fails the instance rather than leave it running
      // without the port every client is pointed at.
      auto failure = report->Failure().value_or("");
      log::Error(kTarget, "kernel could not open a port; stopping it", {{"error", failure}});
      co_await Terminate(child, t.grace);
      co_await FinishEngineInstance(in, KernelState::Failed(std::move(failure)));
      co_return;
    }
    if (ended.index() == 0) {
      ++failures;
      log::Warn(kTarget, "kernel exited unexpectedly",
                {{"status", std::get<0>(ended).Display()}, {"attempt", std::to_string(failures)}});
      co_await SetKernelStatus(in, KernelState::Of(StateKind::Starting), std::nullopt, std::nullopt);
      if (auto awaited = co_await PauseOrStop(in); awaited) {
        co_await FinishEngineInstance(in, KernelState::Of(StateKind::Stopped));
        co_return;
      }
      continue;
    }

    // A stop while running.
    co_await SetKernelStatus(in, KernelState::Of(StateKind::Stopping), pid, started);
    co_await Terminate(child, t.grace);
    co_await FinishEngineInstance(in, KernelState::Of(StateKind::Stopped));
    co_return;
  }
}

bool Active(StateKind k) { return k == StateKind::Starting || k == StateKind::Running || k == StateKind::Stopping; }

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Supervisor::Supervisor(Timings timings) : s_(std::make_shared<SupervisorShared>(timings)) {}

asio::awaitable<KernelStatus> SupervisorStatus(const Supervisor& sup) {
  auto lock = co_await sup.s_->mu.Lock();
  co_return sup.s_->status;
}

asio::awaitable<runtime::WatchReceiver<KernelState>> SupervisorSubscribe(const Supervisor& sup) {
  auto lock = co_await sup.s_->mu.Lock();
  co_return sup.s_->publisher.Subscribe();
}

asio::awaitable<AppResult<void>> RequireKernelRunning(const Supervisor& sup, std::string_view op) {
  auto status = co_await SupervisorStatus(sup);
  if (status.state.kind == StateKind::Running) co_return AppResult<void>();
  co_return Fail(AppError::Kernel(fmt::format("{}: kernel state is {}", op, status.state.Debug())));
}

asio::awaitable<AppResult<void>> GuardControllerCall(const Supervisor& sup) {
  co_return co_await RequireKernelRunning(sup, "controller call refused");
}

asio::awaitable<AppResult<void>> SupervisorStart(const Supervisor& sup, AppHandle app) {
  auto& s = *sup.s_;
  for (;;) {
    auto lock = co_await s.mu.Lock();
    const StateKind kind = s.status.state.kind;
    if (kind == StateKind::Stopping) {
      auto rx = s.publisher.Subscribe();
      lock.Release();
      while (rx.Borrow().kind == StateKind::Stopping) {
        const bool ok = co_await rx.Changed();
        if (!ok) break;
      }
      continue;
    }
    if (kind == StateKind::Starting || kind == StateKind::Running) co_return AppResult<void>();

    auto program = paths::ResolveCoreBinaryPath(*app);
    if (!program) co_return Fail(std::move(program).error());
    auto work = paths::WorkDir(*app);
    if (!work) co_return Fail(AppError::Path(work.error()));

    runtime::Notifier stop;
    Instance in{app, sup.s_, std::move(program).value(), *work, *work + "/subscribe.yaml",
                kernel_api::ControlPipe::ForApp(*app), StopReceiver(stop)};
    EmitKernelStateChanged(app.get(), s, KernelState::Of(StateKind::Starting), std::nullopt, NowMs());
    auto task = runtime::TaskHandle::Spawn(app->runtime().Executor(), EngineWatchTask(std::move(in)),
                                           "engine_watch_task");
    s.stop = std::make_unique<detail::StopSender>(stop);
    s.watch = std::move(task);
    co_return AppResult<void>();
  }
}

asio::awaitable<void> SupervisorStop(const Supervisor& sup) {
  auto& s = *sup.s_;
  auto lock = co_await s.mu.Lock();
  if (!Active(s.status.state.kind)) co_return;
  auto stop = std::move(s.stop);
  auto watch = std::move(s.watch);
  s.watch = runtime::TaskHandle();
  std::optional<runtime::WatchReceiver<KernelState>> rx;
  if (!stop && !watch) rx = s.publisher.Subscribe();
  lock.Release();
  if (stop) {
    stop->Send();
    stop.reset();
  }
  if (watch) {
    co_await watch.Join();
    co_return;
  }
  if (rx) {
    // Another stop drives this one; wait for the instance to end.
    for (;;) {
      auto k = rx->Borrow().kind;
      if (k == StateKind::Stopped || k == StateKind::Failed) break;
      const bool ok = co_await rx->Changed();
      if (!ok) break;
    }
  }
}

asio::awaitable<AppResult<void>> EnableTun(const Supervisor& sup, kernel_api::ControlPipe pipe) {
  co_return co_await EnableTunOn(sup.s_, std::move(pipe));
}

std::optional<std::string> SupervisorLaunchedConfig(const Supervisor& sup) {
  std::lock_guard lk(sup.s_->launched_mu);
  return sup.s_->launched_config;
}

}  // namespace tamrix::kernel
