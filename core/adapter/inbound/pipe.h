// The control API's named pipe on Linux: a Unix stream socket at a path
// derived from the pipe name, in a directory only the user can enter, that
// accepts only the peer users its security setting admits (by default the
// owner alone).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/tcp.h"
#include "core/common/runtime/asio.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::adapter::inbound {

// Which peer users may connect.
class PipeSecurity {
 public:
  // The owner alone: the default when no descriptor is configured.
  static PipeSecurity OwnerOnly(uid_t owner);
  // Reads an SDDL security descriptor ("D:P(A;;GRGW;;;SY)..."), checking
  // its syntax as the system's conversion does (an error otherwise). Its
  // allow and deny entries for read and write, in order, decide per user;
  // the accounts map to users as: everyone, users, authenticated and
  // interactive users to every user; local system and administrators to
  // root; owner and creator owner to owner; "S-1-22-1-<uid>" to that uid.
  // A descriptor without an access list (or NO_ACCESS_CONTROL) admits all.
  static Result<PipeSecurity> FromSDDL(std::string_view sddl, uid_t owner);

  bool Admits(uid_t peer) const { return admit_(peer); }

 private:
  explicit PipeSecurity(std::function<bool(uid_t)> f) : admit_(std::move(f)) {}
  std::function<bool(uid_t)> admit_;
};

// Where the socket of a pipe name lives. Pure: the caller supplies the
// environment (XDG_RUNTIME_DIR, or nullopt when unset), the user and the
// directory that holds "veltrane-<uid>" when the runtime directory cannot
// be used.
struct PipePathEnv {
  std::optional<std::string> xdgRuntimeDir;
  uid_t uid = 0;
  std::string tmpRoot = "/tmp";
};
// The runtime directory to use: $XDG_RUNTIME_DIR when it is set, is a
// directory and is owned by the user, else <tmpRoot>/veltrane-<uid>,
// created 0700 and refused when it is not a directory of the user's.
Result<std::string> PipeRuntimeDir(const PipePathEnv& env);
// "\\.\pipe\A\b" gives "<runtime dir>/A/b"; a name without that prefix, an
// empty, "." or ".." component, or a path longer than a socket address
// holds is an error naming it. Makes no directory.
Result<std::string> PipeSocketPath(std::string_view pipeName, const std::string& runtimeDir);

// The process's environment for PipeRuntimeDir.
PipePathEnv CurrentPipePathEnv();

// A Unix stream socket at path for the pipe: intermediate directories made
// 0700, a stale socket removed (one that still accepts is in use), the
// socket 0600 (mode for tests), peers checked with SO_PEERCRED. Accepted
// connections run on ex. Close removes the socket file.
Result<net::ListenerPtr> ListenUnixPipe(const asio::any_io_executor& ex, const std::string& path,
                                        PipeSecurity security, mode_t mode = 0600);

// ListenUnixPipe at the socket path of the pipe name, with the security of
// LISTEN_NAMEDPIPE_SDDL (read now), the owner alone when it is empty.
Result<net::ListenerPtr> ListenNamedPipe(const asio::any_io_executor& ex, std::string_view pipeName);

}  // namespace veltrane::adapter::inbound
