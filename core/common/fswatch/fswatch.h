// A file-change watcher on inotify. It watches the directories that hold
// the given files and reports a file once no creation of it and no write to
// it has happened for the debounce delay (each such event restarts that
// file's wait), so a reader sees the file after its writer is done.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::fswatch {

inline constexpr std::chrono::milliseconds kDefaultDelay{100};

class Watcher {
 public:
  // Called with the watched path made absolute and cleaned, on the
  // watcher's strand.
  using Callback = std::function<void(const std::string& path)>;

  // Starts watching the files' directories; the files need not exist yet.
  // Fails when inotify is unavailable or a directory cannot be watched.
  // Callbacks run one at a time on a strand of ex.
  static Result<std::shared_ptr<Watcher>> Start(const asio::any_io_executor& ex, std::vector<std::string> paths,
                                                Callback cb, std::chrono::milliseconds delay = kDefaultDelay);

  virtual ~Watcher() = default;
  // Stops watching; no callback starts after the close has reached the
  // watcher's strand. Safe from any thread and more than once.
  virtual void Close() = 0;
};

}  // namespace veltrane::fswatch
