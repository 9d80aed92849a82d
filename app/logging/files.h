// The application's own log files: every start opens a fresh pair in the log
// directory, "veltrane-<stamp>-<pid>.log" with every record that passes the
// filter and "veltrane-<stamp>-<pid>.error.log" with the error records alone,
// and the console mirrors the full log. Each file has one writer thread fed
// through a bounded queue, so logging never waits for the disk; a full queue
// drops the line. Old files are pruned once per start by the retention
// setting ("never" or a number of days).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tamrix::log {

inline constexpr size_t kLogQueueLines = 128000;

// The writer handle of one open file; cheap to share, safe from any thread.
class LogFile {
 public:
  LogFile(int fd, std::string path, size_t capacity);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Queues one finished line (with its line feed). False when it was
  // dropped: the queue is full or the writer has stopped.
  bool Push(std::string line);
  const std::string& path() const { return path_; }
  // The open file's identity, so retention can tell it from other files.
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }
  // Lines dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  friend class LogFileGuard;
  void Run();
  void Stop();

  int fd_;
  std::string path_;
  size_t capacity_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  std::thread thread_;
};

// While it lives the file's writer thread runs; destroying it writes out
// what is queued and ends the thread.
class LogFileGuard {
 public:
  explicit LogFileGuard(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}
  ~LogFileGuard();
  LogFileGuard(const LogFileGuard&) = delete;
  LogFileGuard& operator=(const LogFileGuard&) = delete;

 private:
  std::shared_ptr<LogFile> file_;
};

struct OpenedLogFile {
  std::shared_ptr<LogFile> writer;
  std::unique_ptr<LogFileGuard> guard;
};

// Opens dir/name for appending (created 0600 when missing, never truncated)
// and starts its writer thread. When the open fails the directory is created
// and the open tried once more; a failure then prints "veltrane: failed to
// initialize log file <path>: <error>; continuing without this file" to
// standard error and gives nothing.
std::optional<OpenedLogFile> InitLogFile(const std::string& dir, const std::string& name,
                                         size_t capacity = kLogQueueLines);

// "%Y%m%dT%H%M%S" in local time.
std::string StartStamp(std::chrono::system_clock::time_point t);
struct LogFileNames {
  std::string full;    // veltrane-<stamp>-<pid>.log
  std::string errors;  // veltrane-<stamp>-<pid>.error.log
};
LogFileNames MakeLogFileNames(std::string_view stamp, pid_t pid);

// The guards of the two files of this run, registered as shared state so the
// writer threads live until the process ends. Destroying it takes the files
// out of the outputs first.
struct LogWriterGuards {
  LogWriterGuards() = default;
  ~LogWriterGuards();
  LogWriterGuards(const LogWriterGuards&) = delete;
  LogWriterGuards& operator=(const LogWriterGuards&) = delete;

  std::shared_ptr<LogFile> full, errors;
  std::unique_ptr<LogFileGuard> full_guard, errors_guard;
};

// Installs the run's outputs once the log directory exists: opens the full
// log, then the error log (a file that cannot be opened is left out), reads
// the filter from TAMRIX_LOG and sends every record to the files and the
// console from then on.
std::shared_ptr<LogWriterGuards> InstallLogFiles(const std::string& log_dir,
                                                 std::chrono::system_clock::time_point start =
                                                     std::chrono::system_clock::now(),
                                                 pid_t pid = -1);

// The retention setting as a number of days: ASCII digits with one optional
// leading "+", at most 4294967295; nullopt for anything else.
std::optional<uint32_t> ParseLogDays(std::string_view text);

// Deletes the files named "veltrane-*.log" in dir last modified before now
// minus the setting's days. "never" keeps everything. The files the installed
// outputs write to are never deleted, whatever their age. Outcomes are logged
// under veltrane_lib::logging.
void PruneOldLogs(const std::string& dir, std::string_view app_log_days,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tamrix::log
