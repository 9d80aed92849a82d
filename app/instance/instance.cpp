#include "app/instance/instance.h"

#include "app/errors/app_error.h"
#include "app/json/reader.h"
#include "app/kernel_api/pipe.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamrix::instance {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::instance";
constexpr size_t kMaxMessage = 256 * 1024;

std::string ErrnoText(int e) { return OsErrorText(std::error_code(e, std::generic_category())); }

Expected<sockaddr_un, std::string> SocketAddress(const std::string& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = dir + "/instance.sock";
  if (path.size() >= sizeof a.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Reads until a line feed, the end or the time limit.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.size() < kMaxMessage && out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Expected<void, std::string> EnsurePrivateDir(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(part + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail(dir + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory");
  if (st.st_uid != geteuid()) return Fail(dir + " is owned by another user");
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return Fail(dir + ": " + ErrnoText(errno));
  return {};
}

Expected<std::string, std::string> UserRuntimeDir(const PathService& paths) {
  // The same per-user directory as the engine's control pipe.
  kernel_api::PipePathEnv env;
  if (auto d = paths.RuntimeDir()) env.xdg_runtime_dir = *d;
  env.uid = geteuid();
  return kernel_api::PipeRuntimeDir(env);
}

// Takes the lock and starts listening; false when another process holds it.
Expected<bool, std::string> Guard::Take() {
  if (auto r = EnsurePrivateDir(dir_); !r) return Fail(r.error());
  std::string lock_path = dir_ + "/instance.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return Fail(lock_path + ": " + ErrnoText(errno));
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(lock);
    if (e == EWOULDBLOCK) return false;
    return Fail(lock_path + ": " + ErrnoText(e));
  }
  auto addr = SocketAddress(dir_);
  if (!addr) {
    close(lock);
    return Fail(addr.error());
  }
  // The lock is ours: a socket file left behind is stale.
  unlink(addr->sun_path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || chmod(addr->sun_path, 0600) != 0 ||
      listen(s, 8) != 0) {
    int e = errno;
    if (s >= 0) close(s);
    close(lock);
    return Fail(std::string(addr->sun_path) + ": " + ErrnoText(e));
  }
  lock_fd_ = lock;
  listen_fd_ = s;
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

Expected<void, std::string> Guard::Retake() {
  if (!released()) return {};
  auto taken = Take();
  if (!taken) return Fail(taken.error());
  if (!*taken) return Fail(std::string("another instance holds the lock"));
  return {};
}

Expected<Acquired, std::string> Acquire(const std::string& dir, SecondLaunch on_second) {
  std::unique_ptr<Guard> g(new Guard());
  g->dir_ = dir;
  g->on_second_ = std::move(on_second);
  auto taken = g->Take();
  if (!taken) return Fail(taken.error());
  if (!*taken) return Acquired{};
  return Acquired{std::move(g)};
}

void Guard::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      log::Warn(kTarget, "second launch from another user refused");
      close(c);
      continue;
    }
    std::string line = ReadLine(c, std::chrono::milliseconds(2000));
    std::vector<std::string> args;
    std::string cwd;
    if (auto v = json::Read(std::string_view(line).substr(0, line.find('\n'))); v && v->is_object()) {
      const auto& o = v->get_object();
      if (const auto* a = o.if_contains("args"); a && a->is_array()) {
        for (const auto& x : a->get_array()) {
          if (x.is_string()) args.emplace_back(x.get_string());
        }
      }
      if (const auto* d = o.if_contains("cwd"); d && d->is_string()) cwd = std::string(d->get_string());
      const bool taken = !on_second_ || on_second_(std::move(args), std::move(cwd));
      WriteAll(c, taken ? "ok\n" : "quitting\n");
    }
    close(c);
  }
}

void Guard::Release() {
  if (lock_fd_ < 0) return;
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (auto addr = SocketAddress(dir_)) unlink(addr->sun_path);
  close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // Unlocking (not unlinking) the lock file: a process that opened it a
  // moment ago keeps a valid lock on the same file.
  flock(lock_fd_, LOCK_UN);
  close(lock_fd_);
  lock_fd_ = listen_fd_ = wake_fd_ = -1;
}

Guard::~Guard() { Release(); }

Expected<Handed, std::string> HandOver(const std::string& dir, const std::vector<std::string>& args,
                                       const std::string& cwd, std::chrono::milliseconds limit) {
  auto addr = SocketAddress(dir);
  if (!addr) return Fail(addr.error());
  json::Writer w;
  w.BeginObject().Key("args").BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray().Key("cwd").String(cwd).EndObject();
  std::string msg = w.Take() + "\n";
  auto until = std::chrono::steady_clock::now() + limit;
  int last = 0;
  // The first process may hold the lock a moment before it listens.
  while (std::chrono::steady_clock::now() < until) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(ErrnoText(errno));
    if (connect(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      WriteAll(s, msg);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::string answer = ReadLine(s, std::max(left, std::chrono::milliseconds(100)));
      close(s);
      if (answer.rfind("ok", 0) == 0) return Handed::kTaken;
      if (answer.rfind("quitting", 0) == 0) return Handed::kQuitting;
      return Fail(std::string("the running instance did not answer"));
    }
    last = errno;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(std::string(addr->sun_path) + ": " + ErrnoText(last));
}

Expected<Acquired, std::string> AcquireOrHandOver(const std::string& dir, SecondLaunch on_second,
                                                  const std::vector<std::string>& args, const std::string& cwd,
                                                  std::chrono::milliseconds quit_wait) {
  const auto until = std::chrono::steady_clock::now() + quit_wait;
  bool told = false;
  for (;;) {
    auto acquired = Acquire(dir, on_second);
    if (!acquired || acquired->guard) return acquired;
    auto handed = HandOver(dir, args, cwd);
    if (!handed) {
      // It may have let go between our lock attempt and the hand-over.
      auto again = Acquire(dir, on_second);
      if (!again || again->guard) return again;
      if (told && std::chrono::steady_clock::now() < until) continue;
      return Fail(handed.error());
    }
    if (*handed == Handed::kTaken) return Acquired{};
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(std::string("the running instance is still quitting; start the application again in a moment"));
    }
    if (!told) log::Info(kTarget, "the running instance is quitting; waiting to start after it");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tamrix::instance
