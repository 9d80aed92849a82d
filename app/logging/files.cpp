#include "app/logging/files.h"

#include "app/errors/app_error.h"
#include "app/json/utf8.h"
#include "app/logging/log.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

namespace tamrix::log {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::logging";

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string ErrnoText(int e) { return OsErrorText(std::error_code(e, std::system_category())); }

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The earliest time file times can hold on every platform the application
// runs on: 1601-01-01 UTC, in seconds since 1970.
constexpr int64_t kEarliestFileTime = -11644473600;

}  // namespace

LogFile::LogFile(int fd, std::string path, size_t capacity) : fd_(fd), path_(std::move(path)), capacity_(capacity) {
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  thread_ = std::thread([this] { Run(); });
}

LogFile::~LogFile() {
  Stop();
  ::close(fd_);
}

bool LogFile::Push(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

uint64_t LogFile::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void LogFile::Run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      batch.swap(queue_);
    }
    std::string out;
    for (auto& l : batch) out += l;
    batch.clear();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a disk error loses these lines, never the caller's time
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

void LogFile::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

LogFileGuard::~LogFileGuard() {
  if (file_) file_->Stop();
}

std::optional<OpenedLogFile> InitLogFile(const std::string& dir, const std::string& name, size_t capacity) {
  std::string path = Join(dir, name);
  int fd = OpenAppend(path);
  std::string error;
  if (fd < 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      error = "failed to create log directory: " + OsErrorText(ec);
    } else {
      ::chmod(dir.c_str(), 0700);
      fd = OpenAppend(path);
      if (fd < 0) error = "failed to create log file: " + ErrnoText(errno);
    }
  }
  if (fd < 0) {
    std::string line = fmt::format("veltrane: failed to initialize log file {}: {}; continuing without this file\n",
                                   DisplayPath(path), error);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
  }
  auto file = std::make_shared<LogFile>(fd, std::move(path), capacity);
  OpenedLogFile out;
  out.writer = file;
  out.guard = std::make_unique<LogFileGuard>(file);
  return out;
}

std::string StartStamp(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return std::string(buf, n);
}

LogFileNames MakeLogFileNames(std::string_view stamp, pid_t pid) {
  return LogFileNames{fmt::format("veltrane-{}-{}.log", stamp, pid), fmt::format("veltrane-{}-{}.error.log", stamp, pid)};
}

LogWriterGuards::~LogWriterGuards() {
  // Only this run's files are taken out: a later installation stays.
  auto [full_now, errors_now] = detail::FileOutputs();
  if (full_now == full && errors_now == errors) detail::SetFileOutputs(nullptr, nullptr);
  full_guard.reset();
  errors_guard.reset();
}

std::shared_ptr<LogWriterGuards> InstallLogFiles(const std::string& log_dir, std::chrono::system_clock::time_point start,
                                                 pid_t pid) {
  if (pid < 0) pid = getpid();
  auto names = MakeLogFileNames(StartStamp(start), pid);
  auto guards = std::make_shared<LogWriterGuards>();
  if (auto f = InitLogFile(log_dir, names.full)) {
    guards->full = std::move(f->writer);
    guards->full_guard = std::move(f->guard);
  }
  if (auto f = InitLogFile(log_dir, names.errors)) {
    guards->errors = std::move(f->writer);
    guards->errors_guard = std::move(f->guard);
  }
  SetFilterFromEnv();
  detail::SetFileOutputs(guards->full, guards->errors);
  return guards;
}

std::optional<uint32_t> ParseLogDays(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

void PruneOldLogs(const std::string& dir, std::string_view app_log_days, std::chrono::system_clock::time_point now) {
  if (app_log_days == "never") return;
  auto days = ParseLogDays(app_log_days);
  if (!days) {
    Warn(kTarget, "log retention: app_log_days is not a number or \"never\"; skipping prune",
         {{"value", std::string(app_log_days)}});
    return;
  }
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t now_s = now_ns / 1000000000, now_sub = now_ns % 1000000000;
  if (now_sub < 0) {
    now_sub += 1000000000;
    --now_s;
  }
  int64_t cutoff = now_s - static_cast<int64_t>(*days) * 86400;
  if (cutoff < kEarliestFileTime) {
    Warn(kTarget, "log retention: cutoff arithmetic underflowed; skipping", {{"days", std::to_string(*days)}});
    return;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) {
    int e = errno;
    if (e != ENOENT) {
      Warn(kTarget, "log retention: cannot list log dir", {{"error", ErrnoText(e)}, {"path", DisplayPath(dir)}});
    }
    return;
  }
  // This run's own files are open for writing: deleting them would lose the
  // rest of the run's log, however small the retention.
  const auto outputs = detail::FileOutputs();
  auto own = [&outputs](const struct stat& st) {
    for (const auto& f : {outputs.first, outputs.second}) {
      if (f && f->device() == st.st_dev && f->inode() == st.st_ino) return true;
    }
    return false;
  };
  size_t removed = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (!json::IsValidUtf8(name)) continue;
    if (name.size() < 9 || name.substr(0, 9) != "veltrane-" || name.substr(name.size() - 4) != ".log") {
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (own(st)) continue;
    int64_t mt = st.st_mtim.tv_sec;
    bool older = mt < cutoff || (mt == cutoff && st.st_mtim.tv_nsec < now_sub);
    if (!older) continue;
    std::string path = Join(dir, name);
    if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      Warn(kTarget, "log retention: failed to remove file", {{"error", ErrnoText(errno)}, {"path", DisplayPath(path)}});
      continue;
    }
    ++removed;
  }
  closedir(d);
  if (removed > 0) {
    Info(kTarget, "log retention: pruned old log files",
         {{"removed", std::to_string(removed)}, {"days", std::to_string(*days)}});
  }
}

}  // namespace tamrix::log
