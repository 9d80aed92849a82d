#include "core/adapter/inbound/pipe.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veltrane::adapter::inbound {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// What a named pipe buffers in each direction.
constexpr int kPipeBufferSize = 256 * 1024;

Error SysError(std::string_view what, const std::string& path, int e) {
  return Error::Wrap(fmt::format("{} {}", what, path), Error(std::error_code(e, std::system_category())));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A directory of the user's at path: made 0700 when missing; refused when
// it is something else or belongs to another user.
Error OwnDirectory(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", path, errno);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
    if (::lstat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::Format("named pipe directory {} is not a directory", path);
  if (st.st_uid != uid) return Error::Format("named pipe directory {} is owned by another user (uid {})", path, st.st_uid);
  return {};
}

// Peer credentials of a connected Unix socket.
std::optional<uid_t> PeerUid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// An accepted pipe connection. TcpConn's reads and writes are recv/send
// with readiness waits and deadlines, which serve any stream socket, so it
// carries the Unix socket; this layer reports the pipe's addresses.
class PipeConn final : public net::WrapperConnT<net::Conn, net::TcpConn> {
 public:
  PipeConn(std::shared_ptr<net::TcpConn> c, std::string path, uid_t peer)
      : WrapperConnT(std::move(c)), addr_(net::Address::Unix(std::move(path))), peer_(peer) {}

  uid_t PeerUid() const { return peer_; }

  net::Address LocalAddr() const override { return addr_; }
  net::Address RemoteAddr() const override { return addr_; }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::Address addr_;
  uid_t peer_;
};

class PipeListener final : public net::Listener, public std::enable_shared_from_this<PipeListener> {
 public:
  using Acceptor = asio::local::stream_protocol::acceptor;
  PipeListener(Acceptor a, std::string path, ino_t ino, PipeSecurity sec)
      : acc_(std::move(a)), path_(std::move(path)), ino_(ino), sec_(std::move(sec)) {}

  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (closed_ || ec == asio::error::operation_aborted) co_return Error(make_error_code(NetErrc::closed));
        co_return Error(net::NormalizeError(ec));
      }
      auto peer = PeerUid(sock.native_handle());
      if (!peer || !sec_.Admits(*peer)) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      int size = kPipeBufferSize;
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      const int fd = sock.release();
      asio::ip::tcp::socket stream(acc_.get_executor());
      boost::system::error_code aec;
      stream.assign(asio::ip::tcp::v4(), fd, aec);
      if (aec) {
        ::close(fd);
        co_return Error(net::NormalizeError(aec));
      }
      co_return net::ConnPtr(
          std::make_shared<PipeConn>(std::make_shared<net::TcpConn>(std::move(stream)), path_, *peer));
    }
  }

  std::error_code Close() override {
    if (closed_.exchange(true)) return {};
    // The name goes with the listener, unless another listener took it over.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino_) ::unlink(path_.c_str());
    asio::dispatch(acc_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acc_.close(ec);
    });
    return {};
  }

  net::Address Addr() const override { return net::Address::Unix(path_); }

 private:
  Acceptor acc_;
  std::string path_;
  ino_t ino_;
  PipeSecurity sec_;
  std::atomic<bool> closed_{false};
};

// Removes a socket file nobody accepts on any more; a live one, or a file
// of another kind, stays and is an error.
Error RemoveStale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error{} : SysError("stat", path, errno);
  if (!S_ISSOCK(st.st_mode)) return Error::Format("named pipe path {} exists and is not a socket", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", path, errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  ::close(fd);
  if (rc == 0) return Error::Format("named pipe {} is in use", path);
  if (e != ECONNREFUSED && e != ENOENT) return SysError("connect", path, e);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

}  // namespace

Result<std::string> PipeRuntimeDir(const PipePathEnv& env) {
  if (env.xdgRuntimeDir && !env.xdgRuntimeDir->empty()) {
    struct stat st {};
    if (::stat(env.xdgRuntimeDir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == env.uid) {
      return *env.xdgRuntimeDir;
    }
  }
  std::string dir = fmt::format("{}/veltrane-{}", env.tmpRoot, env.uid);
  if (auto err = OwnDirectory(dir, env.uid)) return err;
  return dir;
}

Result<std::string> PipeSocketPath(std::string_view pipeName, const std::string& runtimeDir) {
  if (pipeName.size() <= kPipePrefix.size() || !EqualFold(pipeName.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return Error::Format("invalid named pipe name: {}", pipeName);
  }
  std::string rel;
  std::string_view rest = pipeName.substr(kPipePrefix.size());
  // Each component stays inside the runtime directory.
  while (true) {
    auto bs = rest.find('\\');
    std::string_view part = rest.substr(0, bs);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return Error::Format("invalid named pipe name: {}", pipeName);
    }
    rel += '/';
    rel += part;
    if (bs == std::string_view::npos) break;
    rest.remove_prefix(bs + 1);
  }
  std::string path = runtimeDir + rel;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::Format("named pipe socket path is longer than {} bytes: {}", sizeof(sockaddr_un::sun_path) - 1,
                         path);
  }
  return path;
}

PipePathEnv CurrentPipePathEnv() {
  PipePathEnv env;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR")) env.xdgRuntimeDir = x;
  env.uid = ::getuid();
  return env;
}

Result<net::ListenerPtr> ListenUnixPipe(const asio::any_io_executor& ex, const std::string& path,
                                        PipeSecurity security, mode_t mode) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Error::Format("named pipe socket path is longer than {} bytes: {}", sizeof(sockaddr_un::sun_path) - 1,
                         path);
  }
  // The directories between the runtime directory and the socket.
  const uid_t uid = ::getuid();
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::Format("named pipe directory {} is not a directory", dir);
      continue;
    }
    if (errno != ENOENT) return SysError("stat", dir, errno);
    if (auto err = OwnDirectory(dir, uid)) return err;
  }
  if (auto err = RemoveStale(path)) return err;

  asio::local::stream_protocol::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(asio::local::stream_protocol(), ec);
  if (!ec) acc.bind(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return Error::Wrap("listen unix " + path, Error(net::NormalizeError(ec)));
  // The directory keeps others out until the mode is set.
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return SysError("chmod", path, e);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  struct stat st {};
  if (!ec && ::lstat(path.c_str(), &st) != 0) ec.assign(errno, boost::system::system_category());
  if (ec) {
    ::unlink(path.c_str());
    return Error::Wrap("listen unix " + path, Error(net::NormalizeError(ec)));
  }
  return net::ListenerPtr(std::make_shared<PipeListener>(std::move(acc), path, st.st_ino, std::move(security)));
}

Result<net::ListenerPtr> ListenNamedPipe(const asio::any_io_executor& ex, std::string_view pipeName) {
  const PipePathEnv env = CurrentPipePathEnv();
  PipeSecurity sec = PipeSecurity::OwnerOnly(env.uid);
  // Read at each listen, as the control API starts its pipe listener.
  if (const char* sddl = std::getenv("LISTEN_NAMEDPIPE_SDDL"); sddl != nullptr && *sddl != '\0') {
    auto parsed = PipeSecurity::FromSDDL(sddl, env.uid);
    if (!parsed) return parsed.error();
    sec = std::move(*parsed);
  }
  auto dir = PipeRuntimeDir(env);
  if (!dir) return dir.error();
  auto path = PipeSocketPath(pipeName, *dir);
  if (!path) return path.error();
  return ListenUnixPipe(ex, *path, std::move(sec));
}

}  // namespace veltrane::adapter::inbound
