#include "app/elevation/elevation.h"

#include "app/exit/exit_coordinator.h"
#include "app/kernel/supervisor.h"
#include "app/kernel_api/race.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/process/child.h"
#include "app/sysproxy/sysproxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tamrix::elevation {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Long enough for a person to answer the prompt.
constexpr auto kPromptLimit = 15min;

const std::vector<std::string> kSbinDirs = {"/usr/sbin", "/sbin"};

AppResult<process::Command> GrantCommandFor(App& app) {
  auto engine = paths::ResolveCoreBinaryPath(app);
  if (!engine) return Fail(std::move(engine).error());
  if (auto ok = CheckGrantable(*engine); !ok) return Fail(ok.error());
  auto pkexec = FindProgram("pkexec");
  if (!pkexec) {
    return Fail(AppError::Internal("spawn pkexec failed: " + OsErrorText(std::make_error_code(std::errc::no_such_file_or_directory))));
  }
  // Named by its full path: pkexec runs it with a clean PATH of its own.
  auto setcap = FindProgram("setcap", kSbinDirs).value_or("/usr/sbin/setcap");
  process::Command cmd;
  cmd.argv = {*pkexec, setcap, std::string(kTunCaps), *engine};
  return cmd;
}

AppResult<void> GrantOutcome(const Expected<process::Output, std::error_code>& r) {
  if (!r) return Fail(AppError::Internal("spawn pkexec failed: " + OsErrorText(r.error())));
  if (!r->status.Success()) {
    log::Warn(kTarget, "elevation: pkexec refused the TUN grant",
              {{"status", r->status.Display()}, {"stderr", r->err}});
    return Fail(AppError::Internal("elevation was not granted"));
  }
  return {};
}

}  // namespace

bool HoldsTunCapability(const std::string& program) {
  cap_t caps = cap_get_file(program.c_str());
  if (!caps) return false;
  cap_flag_value_t permitted = CAP_CLEAR, effective = CAP_CLEAR;
  bool ok = cap_get_flag(caps, CAP_NET_ADMIN, CAP_PERMITTED, &permitted) == 0 &&
            cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &effective) == 0;
  cap_free(caps);
  return ok && permitted == CAP_SET && effective == CAP_SET;
}

bool IsProcessElevated(App& app) {
  if (geteuid() == 0) return true;
  auto engine = paths::ResolveCoreBinaryPath(app);
  return engine && HoldsTunCapability(*engine);
}

bool HasResumeFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == kResumeFlag) return true;
  }
  return false;
}

bool ShouldResumeTun(App& app) { return HasResumeFlag(app.args()) && IsProcessElevated(app); }

std::optional<std::string> FindProgram(std::string_view name, const std::vector<std::string>& extra) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view p(path);
    for (size_t start = 0; start <= p.size();) {
      size_t end = p.find(':', start);
      if (end == std::string_view::npos) end = p.size();
      // An empty entry would mean the working directory: never searched.
      if (end > start) dirs.emplace_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const auto& d : dirs) {
    if (d.empty() || d[0] != '/') continue;
    std::string candidate = d + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

AppResult<void> CheckGrantable(const std::string& program) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) {
    return Fail(AppError::Io("stat engine program", program, std::error_code(errno, std::system_category())));
  }
  // Anyone else who can change the file could carry the capability off.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(AppError::Internal("the engine program " + DisplayPath(program) +
                                   " must be a regular file writable by its owner alone"));
  }
  return {};
}

asio::awaitable<AppResult<void>> GrantTun(App& app) {
  auto cmd = GrantCommandFor(app);
  if (!cmd) co_return Fail(std::move(cmd).error());
  auto run = process::RunOutput(std::move(cmd).value(), kPromptLimit);
  auto r = co_await std::move(run);
  co_return GrantOutcome(r);
}

AppResult<void> GrantTunBlocking(App& app) {
  auto cmd = GrantCommandFor(app);
  if (!cmd) return Fail(std::move(cmd).error());
  asio::io_context io;
  auto fut = asio::co_spawn(io, kernel_api::AsOptional(process::RunOutput(std::move(cmd).value(), kPromptLimit)),
                            asio::use_future);
  io.run();
  return GrantOutcome(*fut.get());
}

asio::awaitable<AppResult<void>> RestartAsAdmin(AppHandle app) {
  auto exe = app->services().paths->ExecutablePath();
  if (!exe) co_return Fail(AppError::Internal("current_exe failed: " + exe.error()));
  auto grant = GrantTun(*app);
  if (auto g = co_await std::move(grant); !g) co_return g;

  // Spawned, not exec'd: the control pipe's name holds this process's id.
  auto& proc = app->services().process;
  proc->ReleaseInstanceLock();
  process::Command relaunch;
  relaunch.argv = {*exe, std::string(kResumeFlag)};
  relaunch.kill_on_drop = false;
  auto ex = co_await asio::this_coro::executor;
  auto child = process::Child::Spawn(ex, relaunch);
  if (!child) {
    if (auto back = proc->RetakeInstanceLock(); !back) {
      log::Warn(kTarget, "restart_as_admin: single-instance guard not taken back", {{"error", back.error()}});
    }
    co_return Fail(AppError::Internal("spawn " + DisplayPath(*exe) + " failed: " + OsErrorText(child.error())));
  }

  if (auto sup = app->state().Get<kernel::Supervisor>()) {
    auto stop = [](std::shared_ptr<kernel::Supervisor> s) -> asio::awaitable<bool> {
      co_await kernel::SupervisorStop(*s);
      co_return true;
    };
    auto race = stop(sup) || kernel_api::Sleep(5s);
    auto r = co_await std::move(race);
    if (r.index() == 1) log::Warn(kTarget, "restart_as_admin: kernel stop timed out before relaunch (continuing)");
  }
  auto clear = sysproxy::ClearSystemProxy(app);
  if (auto c = co_await std::move(clear); !c) {
    log::Warn(kTarget, "restart_as_admin: sysproxy clear before relaunch failed (continuing)",
              {{"error", c.error().Display()}});
  }
  auto coord = app->state().Get<exit::ExitCoordinator>();
  if (coord) {
    coord->lightweight_mode = false;
    coord->ritual_done = true;
    coord->exiting = true;
  }
  proc->RequestExit(0);
  co_return AppResult<void>();
}

}  // namespace tamrix::elevation
