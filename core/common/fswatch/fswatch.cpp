#include "core/common/fswatch/fswatch.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace veltrane::fswatch {
namespace {

// Creation (a rename into place counts as one) and writes.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY;

std::string Normalize(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  return abs.lexically_normal().string();
}

class InotifyWatcher : public Watcher, public std::enable_shared_from_this<InotifyWatcher> {
 public:
  InotifyWatcher(const asio::any_io_executor& ex, Callback cb, std::chrono::milliseconds delay)
      : strand_(asio::make_strand(ex)), desc_(strand_), cb_(std::move(cb)), delay_(delay) {}

  Error Init(const std::vector<std::string>& paths) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Error::Wrap("inotify init", Error(std::error_code(errno, std::system_category())));
    boost::system::error_code bec;
    desc_.assign(fd, bec);
    if (bec) {
      ::close(fd);
      return Error::Wrap("inotify init", Error(std::error_code(bec.value(), std::system_category())));
    }
    std::set<std::string> dirs;
    for (const auto& p : paths) {
      std::string full = Normalize(p);
      std::filesystem::path fp(full);
      std::string dir = fp.parent_path().string();
      std::string name = fp.filename().string();
      if (name.empty()) continue;
      files_[dir].insert(name);
      dirs.insert(dir);
      timers_.emplace(full, std::make_unique<Pending>(strand_));
    }
    for (const auto& dir : dirs) {
      int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
      if (wd < 0) {
        auto ec = std::error_code(errno, std::system_category());
        return Error::Wrap(fmt::format("watch {}", dir), Error(ec));
      }
      dirs_[wd] = dir;
    }
    return {};
  }

  void Run() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->ReadEvents(); });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->desc_.close(ec);
      for (auto& [_, p] : self->timers_) p->timer.cancel();
    });
  }

  ~InotifyWatcher() override {
    boost::system::error_code ec;
    desc_.close(ec);
  }

 private:
  struct Pending {
    explicit Pending(const asio::strand<asio::any_io_executor>& s) : timer(s) {}
    asio::steady_timer timer;
    uint64_t gen = 0;
  };

  void ReadEvents() {
    if (closed_) return;
    desc_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) return;
      self->Parse(n);
      self->ReadEvents();
    });
  }

  void Parse(size_t n) {
    size_t off = 0;
    while (off + sizeof(inotify_event) <= n) {
      inotify_event ev;
      std::memcpy(&ev, buf_ + off, sizeof ev);
      const char* name = buf_ + off + sizeof(inotify_event);
      off += sizeof(inotify_event) + ev.len;
      if (off > n || ev.len == 0 || !(ev.mask & kMask)) continue;
      auto d = dirs_.find(ev.wd);
      if (d == dirs_.end()) continue;
      std::string file(name, strnlen(name, ev.len));
      auto names = files_.find(d->second);
      if (names == files_.end() || !names->second.count(file)) continue;
      Touch((std::filesystem::path(d->second) / file).string());
    }
  }

  // Restarts the file's wait.
  void Touch(const std::string& path) {
    auto it = timers_.find(path);
    if (it == timers_.end()) return;
    Pending& p = *it->second;
    uint64_t gen = ++p.gen;
    p.timer.expires_after(delay_);
    p.timer.async_wait([self = shared_from_this(), path, gen, &p](boost::system::error_code ec) {
      if (ec || self->closed_ || gen != p.gen) return;
      if (self->cb_) self->cb_(path);
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor desc_;
  Callback cb_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> closed_{false};
  std::map<int, std::string> dirs_;                     // watch descriptor -> directory
  std::map<std::string, std::set<std::string>> files_;  // directory -> watched names
  std::map<std::string, std::unique_ptr<Pending>> timers_;
  alignas(inotify_event) char buf_[4096 + sizeof(inotify_event) + 256];
};

}  // namespace

Result<std::shared_ptr<Watcher>> Watcher::Start(const asio::any_io_executor& ex, std::vector<std::string> paths,
                                                Callback cb, std::chrono::milliseconds delay) {
  auto w = std::make_shared<InotifyWatcher>(ex, std::move(cb), delay);
  if (auto err = w->Init(paths)) {
    w->Close();
    return err;
  }
  w->Run();
  return std::shared_ptr<Watcher>(w);
}

}  // namespace veltrane::fswatch
