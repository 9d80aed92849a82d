#include "app/kernel_api/pipe.h"

#include "app/errors/app_error.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tamrix::kernel_api {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::chrono::milliseconds kBusyWindow{500}, kBusyRetry{50};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string SysText(std::string_view what, const std::string& path, int e) {
  return fmt::format("{} {}: {}", what, path, OsErrorText(std::error_code(e, std::system_category())));
}

}  // namespace

std::string ControlPipeName() { return fmt::format("\\\\.\\pipe\\Veltrane\\veltrane-kernel-{}", ::getpid()); }

Expected<std::string, std::string> PipeRuntimeDir(const PipePathEnv& env) {
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty()) {
    struct stat st {};
    if (::stat(env.xdg_runtime_dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == env.uid) {
      return *env.xdg_runtime_dir;
    }
  }
  std::string dir = fmt::format("{}/veltrane-{}", env.tmp_root, env.uid);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysText("stat", dir, errno));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysText("mkdir", dir, errno));
    if (::lstat(dir.c_str(), &st) != 0) return Fail(SysText("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("named pipe directory {} is not a directory", dir));
  if (st.st_uid != env.uid) {
    return Fail(fmt::format("named pipe directory {} is owned by another user (uid {})", dir, st.st_uid));
  }
  return dir;
}

Expected<std::string, std::string> PipeSocketPath(std::string_view pipe_name, std::string_view runtime_dir) {
  auto invalid = [&] { return Fail(fmt::format("invalid named pipe name: {}", pipe_name)); };
  if (pipe_name.size() <= kPipePrefix.size() || !EqualFold(pipe_name.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return invalid();
  }
  std::string path(runtime_dir);
  std::string_view rest = pipe_name.substr(kPipePrefix.size());
  // Every component stays inside the runtime directory.
  for (;;) {
    auto bs = rest.find('\\');
    std::string_view part = rest.substr(0, bs);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return invalid();
    }
    path += '/';
    path += part;
    if (bs == std::string_view::npos) break;
    rest.remove_prefix(bs + 1);
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(fmt::format("named pipe socket path is longer than {} bytes: {}", sizeof(sockaddr_un::sun_path) - 1,
                            path));
  }
  return path;
}

ControlPipe ControlPipe::ForApp(const App& app) {
  ControlPipe p;
  p.name = ControlPipeName();
  PipePathEnv env;
  if (auto dir = app.services().paths->RuntimeDir()) env.xdg_runtime_dir = *dir;
  env.uid = ::getuid();
  auto dir = PipeRuntimeDir(env);
  if (dir) {
    p.runtime_dir = std::move(dir).value();
  } else {
    p.runtime_error = dir.error();
  }
  return p;
}

Expected<std::string, std::string> ControlPipe::SocketPath() const {
  if (runtime_dir.empty()) return Fail(runtime_error.empty() ? std::string("no runtime directory") : runtime_error);
  return PipeSocketPath(name, runtime_dir);
}

Expected<PipeSocket, ConnectError> OpenPipeClient(const asio::any_io_executor& ex, const ControlPipe& pipe) {
  auto path = pipe.SocketPath();
  if (!path) return Fail(ConnectError{{}, path.error()});
  auto sys = [](int e) {
    std::error_code ec(e, std::system_category());
    return ConnectError{ec, OsErrorText(ec)};
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(sys(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path->c_str(), path->size() + 1);
  // A Unix stream connect finishes at once: accepted into the backlog,
  // refused, or EAGAIN when the backlog is full (the busy pipe).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(sys(e));
  }
  PipeSocket sock(ex);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(sys(ec.value()));
  }
  return sock;
}

asio::awaitable<AppResult<PipeSocket>> PipeConnectWithRetry(const ControlPipe& pipe) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kBusyWindow;
  for (;;) {
    auto sock = OpenPipeClient(ex, pipe);
    if (sock) co_return std::move(sock).value();
    if (!sock.error().Busy() || std::chrono::steady_clock::now() >= deadline) {
      co_return Fail(AppError::Kernel(fmt::format("connect {}: {}", pipe.name, sock.error().text)));
    }
    asio::steady_timer t(ex, kBusyRetry);
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace tamrix::kernel_api
