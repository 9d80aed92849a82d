#include "core/component/resolver/hosts/system.h"

#include "core/common/atomic/atomic.h"
#include "core/common/netip/netip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace veltrane::resolver::hosts {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheWindow = std::chrono::seconds(5);
constexpr size_t kLineBuffer = 65536;

struct ByName {
  std::vector<std::string> addrs;
  std::string canonicalName;
};

struct FileStamp {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

using ByNameMap = std::unordered_map<std::string, ByName>;

// Refreshes and settings take the lock; a look-up while the cache is fresh
// reads the published table without it, since every domain connection
// comes here.
struct Cache {
  std::mutex mu;
  Clock::time_point expire{};
  std::string path;  // the path the maps were read from
  ByNameMap byName;
  FileStamp stamp;
  std::string configuredPath = "/etc/hosts";
  HostsClock clock;
  // What look-ups without the lock see: the table and until when it is
  // fresh (never while a test clock is installed).
  std::atomic<Clock::rep> freshUntil{0};
  atomic::TypedValue<std::shared_ptr<const ByNameMap>> published;
};

// Called with the lock held after any change of the cache.
void Publish(Cache& c, bool tableChanged) {
  if (tableChanged) c.published.Store(std::make_shared<const ByNameMap>(c.byName));
  const bool usable = !c.clock && !c.byName.empty() && c.path == c.configuredPath;
  c.freshUntil.store(usable ? c.expire.time_since_epoch().count() : 0, std::memory_order_release);
}

Cache& TheCache() {
  static Cache c;
  return c;
}

Clock::time_point Now(const Cache& c) { return c.clock ? c.clock() : Clock::now(); }

void LowerASCII(std::string& s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
  }
}

// Lines of a file through one fixed buffer: a line longer than the buffer
// ends the reading (the rest of the file is ignored).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), data_(kLineBuffer) {}

  bool ReadLine(std::string& line) {
    for (;;) {
      if (auto* nl = static_cast<char*>(std::memchr(data_.data(), '\n', len_))) {
        size_t n = static_cast<size_t>(nl - data_.data());
        line.assign(data_.data(), n);
        std::memmove(data_.data(), nl + 1, len_ - n - 1);
        len_ -= n + 1;
        return true;
      }
      if (atEOF_ || len_ == data_.size()) break;
      ssize_t got = ::read(fd_, data_.data() + len_, data_.size() - len_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        atEOF_ = true;
        continue;
      }
      len_ += static_cast<size_t>(got);
    }
    if (atEOF_ && len_ > 0) {
      line.assign(data_.data(), len_);
      len_ = 0;
      return true;
    }
    return false;
  }

 private:
  int fd_;
  std::vector<char> data_;
  size_t len_ = 0;
  bool atEOF_ = false;
};

void ParseLine(std::string_view line, std::unordered_map<std::string, ByName>& out) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> f;
  for (size_t i = 0; i < line.size();) {
    size_t j = line.find_first_of(" \r\t\n", i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 2) return;
  auto ip = netip::IPAddr::Parse(f[0]);
  if (!ip) return;
  std::string addr = ip->String();
  std::string canonical;
  for (size_t i = 1; i < f.size(); ++i) {
    std::string key(f[i]);
    LowerASCII(key);
    key = AbsDomainName(key);
    if (i == 1) canonical = key;
    auto it = out.find(key);
    if (it != out.end()) {
      it->second.addrs.push_back(addr);
    } else {
      out.emplace(std::move(key), ByName{{addr}, canonical});
    }
  }
}

// Refreshes the cache; the lock is held.
void ReadHosts(Cache& c) {
  Clock::time_point now = Now(c);
  const std::string& path = c.configuredPath;
  if (now < c.expire && c.path == path && !c.byName.empty()) return;

  FileStamp stamp;
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    stamp = {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             static_cast<int64_t>(st.st_size)};
    if (c.path == path && c.stamp == stamp) {
      c.expire = now + kCacheWindow;
      Publish(c, false);
      return;
    }
  } else {
    stamp = {};
  }

  std::unordered_map<std::string, ByName> fresh;
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = path.empty() ? ENOENT : errno;
    // Anything but a missing or forbidden file keeps the last good cache.
    if (err != ENOENT && err != EACCES && err != EPERM) return;
  } else {
    LineReader r(fd);
    std::string line;
    while (r.ReadLine(line)) ParseLine(line, fresh);
    ::close(fd);
  }
  c.byName = std::move(fresh);
  c.path = path;
  c.stamp = stamp;
  c.expire = now + kCacheWindow;
  Publish(c, true);
}

StaticHost Find(const ByNameMap& byName, std::string_view host) {
  if (byName.empty()) return {};
  std::string key(host);
  LowerASCII(key);
  auto it = byName.find(AbsDomainName(key));
  if (it == byName.end()) return {};
  return {it->second.addrs, it->second.canonicalName};
}

}  // namespace

std::string AbsDomainName(std::string_view name) {
  std::string s(name);
  if (s.find('.') != std::string::npos && s.back() != '.') s += '.';
  return s;
}

StaticHost LookupStaticHost(std::string_view host) {
  Cache& c = TheCache();
  if (Clock::now().time_since_epoch().count() < c.freshUntil.load(std::memory_order_acquire)) {
    if (auto table = c.published.Load()) return Find(*table, host);
  }
  std::lock_guard lk(c.mu);
  ReadHosts(c);
  return Find(c.byName, host);
}

void SetSystemHostsPath(std::string path) {
  Cache& c = TheCache();
  std::lock_guard lk(c.mu);
  c.configuredPath = std::move(path);
  c.byName.clear();
  c.path.clear();
  c.stamp = {};
  c.expire = {};
  Publish(c, true);
}

std::string SystemHostsPath() {
  Cache& c = TheCache();
  std::lock_guard lk(c.mu);
  return c.configuredPath;
}

void SetSystemHostsClockForTest(HostsClock clock) {
  Cache& c = TheCache();
  std::lock_guard lk(c.mu);
  c.clock = std::move(clock);
  c.byName.clear();
  c.path.clear();
  c.stamp = {};
  c.expire = {};
  Publish(c, true);
}

}  // namespace veltrane::resolver::hosts
