// The Supervisor: the application's single owner of the engine process.
// One record behind one asynchronous lock holds the status, the publisher
// of the state, and the stop sender and watch-task handle of the current
// engine instance. Every instance has one watch task, which launches the
// engine, waits until its control pipe answers, launches it again when it
// exits or fails to come up (the fourth failure in a row ends the instance
// in failed), and carries out stops: SIGTERM at once, SIGKILL after the 2 s
// grace. An engine whose output says it could not open its mixed, HTTP or
// SOCKS port is stopped and the instance ends in failed with that text.
//
// Set-up builds one in the stopped state and registers it:
//   app.state().Manage(std::make_shared<kernel::Supervisor>());
// Nothing starts the engine but SupervisorStart.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel/status.h"
#include "app/kernel_api/pipe.h"
#include "app/runtime/asio.h"
#include "app/runtime/watch.h"
#include "app/shell/app.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tamrix::kernel {

// The supervision's time limits; tests may shorten them.
struct Timings {
  // Longest wait for the control pipe after a process was created.
  std::chrono::milliseconds readiness{3000};
  // Pause between two attempts to open the control pipe.
  std::chrono::milliseconds probe{100};
  // Pause before launching again after a failure.
  std::chrono::milliseconds relaunch{1000};
  // Time a stopping engine has between SIGTERM and SIGKILL.
  std::chrono::milliseconds grace{2000};
  // Failed launches in a row that are still followed by a relaunch.
  uint32_t failure_limit = 3;
  // Longest wait for the engine to show TUN on (or say why not) after it
  // was asked for it.
  std::chrono::milliseconds tun_confirm{1000};
};

namespace detail {
struct SupervisorShared;
}

class Supervisor {
 public:
  explicit Supervisor(Timings timings = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

 private:
  friend asio::awaitable<KernelStatus> SupervisorStatus(const Supervisor& sup);
  friend asio::awaitable<runtime::WatchReceiver<KernelState>> SupervisorSubscribe(const Supervisor& sup);
  friend asio::awaitable<AppResult<void>> SupervisorStart(const Supervisor& sup, AppHandle app);
  friend asio::awaitable<void> SupervisorStop(const Supervisor& sup);
  friend std::optional<std::string> SupervisorLaunchedConfig(const Supervisor& sup);
  friend asio::awaitable<AppResult<void>> EnableTun(const Supervisor& sup, kernel_api::ControlPipe pipe);
  std::shared_ptr<detail::SupervisorShared> s_;
};

// A copy of the current status.
asio::awaitable<KernelStatus> SupervisorStatus(const Supervisor& sup);
// The configuration file's content just before the latest launch; nothing
// before the first or when it could not be read.
std::optional<std::string> SupervisorLaunchedConfig(const Supervisor& sup);
// A receiver of the state publisher that has seen the current state.
asio::awaitable<runtime::WatchReceiver<KernelState>> SupervisorSubscribe(const Supervisor& sup);
// Nothing when the engine runs; otherwise Kernel "<op>: kernel state is <state>".
asio::awaitable<AppResult<void>> RequireKernelRunning(const Supervisor& sup, std::string_view op);
// RequireKernelRunning with "controller call refused".
asio::awaitable<AppResult<void>> GuardControllerCall(const Supervisor& sup);
// Starts an engine instance unless one is starting or running (a stop in
// progress is waited for first) and returns without waiting for the engine.
// Fails only when the engine program or the work directory cannot be
// found; the status is then unchanged.
asio::awaitable<AppResult<void>> SupervisorStart(const Supervisor& sup, AppHandle app);
// Stops the active instance and returns once it has ended; nothing to do
// while stopped or failed (a failed status keeps its text).
asio::awaitable<void> SupervisorStop(const Supervisor& sup);

// Asks the engine for TUN and reads its state back: the engine answers the
// PATCH even when it could not start the TUN, and only GET /configs and its
// log tell. Fails with Kernel "TUN mode could not start: <the engine's
// reason>" when the TUN stays off.
asio::awaitable<AppResult<void>> EnableTun(const Supervisor& sup, kernel_api::ControlPipe pipe);

// Milliseconds since the Unix epoch, the wall clock of started_at_ms.
int64_t NowMs();

}  // namespace tamrix::kernel
