#include "app/subscription/writer.h"

#include "app/atomicfile/atomicfile.h"
#include "app/config/settings.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/process/child.h"

#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <cerrno>

namespace tamrix::subscription {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::subscription::config";
constexpr std::chrono::milliseconds kTestLimit = std::chrono::seconds(10);
constexpr int kMaxAttempts = 2;

std::error_code Errno() { return std::error_code(errno, std::system_category()); }

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

std::string Trim(std::string_view s) { return std::string(config::TrimSpace(s)); }

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> RemoveQuietly(AppHandle app, std::string path) {
  auto job = [path] { return ::unlink(path.c_str()); };
  co_await app->runtime().SpawnBlocking(job);
}

}  // namespace

asio::awaitable<AppResult<void>> ValidateCoreConfig(std::string core, std::string work, std::string candidate,
                                                    std::chrono::milliseconds limit) {
  process::Command cmd;
  cmd.argv = {core, "-t", "-d", work, "-f", candidate};
  auto run = process::RunOutput(cmd, limit);
  auto out = co_await std::move(run);
  if (!out) {
    if (out.error() == std::errc::timed_out) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      co_return Fail(AppError::Kernel(fmt::format("kernel -t timed out after {}s", secs)));
    }
    co_return Fail(AppError::Kernel(fmt::format("spawn {} for -t failed: {}", core, out.error().message())));
  }
  if (out->status.Success()) co_return AppResult<void>();
  std::string so = Trim(json::Utf8Lossy(out->out));
  std::string se = Trim(json::Utf8Lossy(out->err));
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string detail;
  if (!so.empty() && !se.empty()) {
    detail = so + " \u00b7 " + se;
  } else {
    detail = so + se;
  }
  std::string code = "signal";
  if (out->status.code) code = std::to_string(*out->status.code);
  if (detail.empty()) co_return Fail(AppError::Kernel(fmt::format("kernel -t failed (exit {})", code)));
  co_return Fail(AppError::Kernel(fmt::format("kernel -t failed (exit {}): {}", code, detail)));
}

asio::awaitable<AppResult<void>> WriteSubscribeYaml(AppHandle app, std::string yaml) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return Fail(AppError::Path(work.error()));
  auto core = paths::ResolveCoreBinaryPath(*app);
  if (!core) co_return Fail(std::move(core).error());
  const std::string tmp = Join(*work, kSubscribeTmp);
  const std::string live = Join(*work, kSubscribeYaml);

  // The candidate holds proxy credentials: only the user may read it, and it
  // must be on disk before the rename makes it the live file.
  auto write = [tmp, text = std::move(yaml)] { return atomicfile::WriteFlushed(tmp, text, 0600); };
  std::error_code written = co_await app->runtime().SpawnBlocking(write);
  if (written) co_return Fail(AppError::Io("write subscribe.yaml.tmp", tmp, written));

  for (int attempt = 1;; ++attempt) {
    auto validate = ValidateCoreConfig(*core, *work, tmp, kTestLimit);
    auto tested = co_await std::move(validate);
    if (tested) break;
    const AppError& e = tested.error();
    if (e.Display().find("kernel -t timed out") != std::string::npos && attempt < kMaxAttempts) {
      log::Warn(kTarget, "validate timed out (transient \u2014 likely cache.db lock); retrying",
                {{"attempt", std::to_string(attempt)},
                 {"max_attempts", std::to_string(kMaxAttempts)},
                 {"error", e.Display()}});
      auto pause = Pause(std::chrono::seconds(1));
      co_await std::move(pause);
      continue;
    }
    auto remove = RemoveQuietly(app, tmp);
    co_await std::move(remove);
    co_return Fail(std::move(tested).error());
  }

  auto rename = [tmp, live] { return atomicfile::RenameDurably(tmp, live); };
  std::error_code renamed = co_await app->runtime().SpawnBlocking(rename);
  if (renamed) {
    auto remove = RemoveQuietly(app, tmp);
    co_await std::move(remove);
    co_return Fail(AppError::Io("rename subscribe.yaml", live, renamed));
  }
  co_return AppResult<void>();
}

asio::awaitable<void> RemoveSubscribeYaml(AppHandle app) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return;
  std::string path = Join(*work, kSubscribeYaml);
  auto job = [path]() -> std::error_code { return ::unlink(path.c_str()) == 0 ? std::error_code() : Errno(); };
  std::error_code err = co_await app->runtime().SpawnBlocking(job);
  if (err && err != std::errc::no_such_file_or_directory) {
    log::Debug(kTarget, "subscribe.yaml cleanup: remove failed", {{"error", err.message()}, {"path", path}});
  }
}

void CleanupStaleSubscribeTmp(const std::string& work_dir) {
  std::string path = Join(work_dir, kSubscribeTmp);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  std::error_code err = Errno();
  log::Debug(kTarget, "subscribe.yaml.tmp cleanup: remove failed", {{"error", err.message()}, {"path", path}});
}

}  // namespace tamrix::subscription
