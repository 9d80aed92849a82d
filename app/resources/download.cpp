#include "app/resources/download.h"

#include "app/events/emitter.h"
#include "app/http/client.h"
#include "app/http/stream.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/config/settings.h"
#include "app/kernel_api/client.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/process/child.h"
#include "app/resources/files.h"
#include "app/resources/inventory.h"
#include "app/sysproxy/sysproxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace tamrix::resources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "resources";

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// One lock per resolved target, alive while a download of it runs or waits:
// two downloads would share and corrupt the temporary file.
std::shared_ptr<runtime::AsyncMutex> TargetLock(const std::string& key) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard lk(mu);
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  auto& slot = locks[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<runtime::AsyncMutex>();
    slot = m;
  }
  return m;
}

bool ProxyVariableSet() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

// The desktop's manual proxy when no proxy variable speaks for itself.
asio::awaitable<void> DesktopProxy(AppHandle app, http::StreamOptions& opts) {
  if (ProxyVariableSet()) co_return;
  auto store = sysproxy::StoreFor(*app);
  auto read = store->Read();
  auto s = co_await std::move(read);
  if (!s || s->mode != sysproxy::ProxySetting::Mode::Manual || s->host.empty() || s->port == 0) co_return;
  opts.proxy = "http://" + s->host + ":" + std::to_string(s->port);
  std::string no_proxy;
  for (const auto& h : s->ignore_hosts) no_proxy += (no_proxy.empty() ? "" : ",") + h;
  opts.no_proxy = std::move(no_proxy);
}

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What the streamed transfer's callbacks share with the routine.
struct Transfer {
  std::string target, tmp;
  ProgressFn progress;
  Fd file;
  bool created = false;
  std::optional<uint64_t> total;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point last_report;
  std::optional<AppError> error;

  bool OnHead(std::optional<uint64_t> t) {
    total = t;
    auto p = DownloadTempPath(target);
    if (!p) {
      error = p.error();
      return false;
    }
    tmp = *p;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file.fd < 0) {
      error = AppError::Io("create geo tmp", tmp, LastError());
      ::unlink(tmp.c_str());
      return false;
    }
    created = true;
    last_report = std::chrono::steady_clock::now();
    progress(0, total);
    return true;
  }

  bool OnChunk(std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(file.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = AppError::Io("write geo chunk", tmp, n < 0 ? LastError() : std::make_error_code(std::errc::io_error));
        file.Close();
        ::unlink(tmp.c_str());
        return false;
      }
      bytes += static_cast<uint64_t>(n);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_report >= std::chrono::milliseconds(100)) {
      progress(bytes, total);
      last_report = std::chrono::steady_clock::now();
    }
    return true;
  }
};

}  // namespace

std::string ProgressPayload(std::string_view name, uint64_t downloaded, std::optional<uint64_t> total) {
  json::Writer w;
  w.BeginObject().Key("downloaded").Uint(downloaded).Key("name").String(name).Key("total");
  if (total) {
    w.Uint(*total);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

void EmitProviderProgress(App& app, std::string_view name, uint64_t downloaded, std::optional<uint64_t> total) {
  events::EmitUnlessExiting(app, kProviderProgress, ProgressPayload(name, downloaded, total));
}

void EmitGeoProgress(App& app, std::string_view name, uint64_t downloaded, std::optional<uint64_t> total) {
  events::EmitUnlessExiting(app, kGeoProgress, ProgressPayload(name, downloaded, total));
}

AppResult<std::string> DownloadTempPath(std::string_view target) {
  fs::path p(target);
  auto file = p.filename();
  if (file.empty() || file == "." || file == "..") return Fail(AppError::Internal("dst has no filename: " + DisplayPath(target)));
  return std::string(target) + ".download";
}

asio::awaitable<AppResult<uint64_t>> DownloadToFile(AppHandle app, std::string url, std::string target,
                                                    ProgressFn progress, CheckFn check) {
  auto lock = TargetLock(fs::path(target).lexically_normal().string());
  auto locking = lock->Lock();
  runtime::Permit held = co_await std::move(locking);

  http::StreamOptions opts;
  opts.user_agent = "veltrane/" + app->context().version;
  auto proxy = DesktopProxy(app, opts);
  co_await std::move(proxy);

  auto t = std::make_shared<Transfer>();
  t->target = target;
  t->progress = std::move(progress);
  http::StreamSink sink{[t](std::optional<uint64_t> total) { return t->OnHead(total); },
                        [t](std::string_view chunk) { return t->OnChunk(chunk); }};
  auto get = http::StreamGet(app->runtime().Executor(), url, std::move(opts), std::move(sink));
  auto r = co_await std::move(get);

  std::string shown = http::RedactUrl(url);
  using Stage = http::StreamFailure::Stage;
  if (!r) {
    const auto& f = r.error();
    switch (f.stage) {
      case Stage::Request:
        co_return Fail(AppError::Internal("GET " + shown + ": " + f.text));
      case Stage::Status:
        co_return Fail(AppError::Internal("GET " + shown + ": HTTP " + kernel_api::StatusText(f.status)));
      case Stage::Sink:
        co_return Fail(t->error ? *t->error : AppError::Internal("download stopped: " + f.text));
      case Stage::Body:
        t->progress(t->bytes, t->total);
        t->file.Close();
        ::unlink(t->tmp.c_str());
        co_return Fail(AppError::Internal("stream interrupted at " + std::to_string(t->bytes) + " bytes: " + f.text));
    }
  }
  if (!t->created) co_return Fail(AppError::Internal("GET " + shown + ": no response head"));
  t->progress(t->bytes, t->total);
  // Synced before the rename: after a power loss the target is the old
  // file or the whole new one, never an empty one.
  if (::fsync(t->file.fd) != 0) {
    auto e = LastError();
    t->file.Close();
    co_return Fail(AppError::Io("write geo chunk", t->tmp, e));
  }
  t->file.Close();
  if (check) {
    auto checking = check(t->tmp);
    auto checked = co_await std::move(checking);
    if (!checked) {
      ::unlink(t->tmp.c_str());
      co_return Fail(std::move(checked).error());
    }
  }
  if (::rename(t->tmp.c_str(), target.c_str()) != 0) co_return Fail(AppError::Io("rename download tmp", t->tmp, LastError()));
  log::Info(kTarget, "downloaded file", {{"path", DisplayPath(target)}, {"bytes", std::to_string(t->bytes)}});
  co_return t->bytes;
}

asio::awaitable<ProviderDownloadOutcome> DownloadProviderTask(AppHandle app, ProviderFileEntry entry,
                                                              std::string work_dir,
                                                              std::shared_ptr<runtime::Semaphore> permits) {
  auto acquiring = permits->Acquire();
  runtime::Permit permit = co_await std::move(acquiring);
  auto run = [&]() -> AppResult<std::string> {
    if (entry.is_file) return Fail(AppError::Internal("file 类型规则集由订阅配置直接提供，不支持远程更新"));
    if (!entry.url) return Fail(AppError::Internal(entry.name + ": 缺少 url 字段"));
    if (!entry.path) return Fail(AppError::Internal(entry.name + ": 缺少 path 字段"));
    auto contained = ContainedProviderFile(work_dir, *entry.path);
    if (!contained) {
      return Fail(AppError::Internal(entry.name + ": path outside the work directory: " + DisplayPath(*entry.path)));
    }
    std::string target = *contained;
    std::string parent = fs::path(target).parent_path().string();
    struct stat st {};
    if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return Fail(AppError::Io("create ruleset dir", parent, ec));
    }
    return target;
  };
  auto target = run();
  if (!target) co_return ProviderDownloadOutcome{entry.name, Fail(target.error())};
  AppHandle emit_app = app;
  std::string name = entry.name;
  ProgressFn progress = [emit_app, name](uint64_t d, std::optional<uint64_t> t) { EmitProviderProgress(*emit_app, name, d, t); };
  auto dl = DownloadToFile(app, *entry.url, *target, std::move(progress));
  auto r = co_await std::move(dl);
  permit.Release();
  co_return ProviderDownloadOutcome{entry.name, std::move(r)};
}

}  // namespace tamrix::resources

namespace tamrix::resources {

asio::awaitable<AppResult<void>> CheckGeoWithEngine(AppHandle app, std::string kind, std::string path) {
  auto core = paths::ResolveCoreBinaryPath(*app);
  if (!core) co_return Fail(AppError::Internal("the download cannot be checked, so it is not installed: " + core.error().Display()));
  process::Command cmd;
  cmd.argv = {*core, "check-geo", kind, path};
  auto run = process::RunOutput(cmd, std::chrono::seconds(60));
  auto out = co_await std::move(run);
  if (!out) {
    co_return Fail(AppError::Internal("the download cannot be checked, so it is not installed: run " + DisplayPath(*core) +
                                      " check-geo: " + OsErrorText(out.error())));
  }
  if (out->status.Success()) co_return AppResult<void>();
  std::string why(config::TrimSpace(json::Utf8Lossy(out->err)));
  if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
  if (why.empty()) why = out->status.Display();
  // The article goes with the noun: "an ASN database".
  std::string label = kind == "mmdb"      ? "a GeoIP database"
                      : kind == "asn"     ? "an ASN database"
                      : kind == "geosite" ? "a GeoSite list"
                                          : "a " + kind + " file";
  co_return Fail(AppError::Internal("the downloaded file is not " + label + " the engine can load (" + why +
                                    "); the previous file is kept"));
}

}  // namespace tamrix::resources
