// The engine's control pipe on Linux. Pipe names keep their Windows form
// ("\\.\pipe\Veltrane\veltrane-kernel-<pid>") in every text and argument; the
// socket behind a name is found exactly as the engine finds it: the prefix
// stripped, the backslashes turned into "/", under the per-user runtime
// directory ($XDG_RUNTIME_DIR when it is usable, else /tmp/veltrane-<uid>).
#pragma once

#include "app/errors/app_error.h"
#include "app/result/expected.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tamrix::kernel_api {

// "\\.\pipe\Veltrane\veltrane-kernel-" and this process's id in decimal.
std::string ControlPipeName();

struct PipePathEnv {
  std::optional<std::string> xdg_runtime_dir;
  uid_t uid = 0;
  std::string tmp_root = "/tmp";
};
// $XDG_RUNTIME_DIR when it is set, is a directory and belongs to the user;
// else <tmp_root>/veltrane-<uid>, created 0700 and refused when it is not a
// directory of the user's.
Expected<std::string, std::string> PipeRuntimeDir(const PipePathEnv& env);
// "\\.\pipe\A\b" (prefix in any letter case) gives "<runtime dir>/A/b". A
// name without the prefix, with an empty, "." or ".." component, or a path
// longer than a socket address holds is an error naming it.
Expected<std::string, std::string> PipeSocketPath(std::string_view pipe_name, std::string_view runtime_dir);

// A pipe name and where its socket lives for this application.
struct ControlPipe {
  std::string name;
  // The runtime directory, or why there is none (then every connect fails).
  std::string runtime_dir;
  std::string runtime_error;

  // The application's own pipe: its name, under the runtime directory of the
  // application's path service.
  static ControlPipe ForApp(const App& app);
  Expected<std::string, std::string> SocketPath() const;
};

// Why a pipe could not be opened: the system error (none when the name has
// no socket path) and the text that follows "connect <name>: ".
struct ConnectError {
  std::error_code code;
  std::string text;
  // All instances busy: a listener whose backlog is full.
  bool Busy() const { return code == std::errc::resource_unavailable_try_again; }
};

using PipeSocket = asio::local::stream_protocol::socket;

// One attempt to open the client end, without waiting for a busy pipe.
Expected<PipeSocket, ConnectError> OpenPipeClient(const asio::any_io_executor& ex, const ControlPipe& pipe);
// Opens the client end, trying a busy pipe again every 50 ms while less than
// 500 ms have passed since the first attempt; fails as Kernel "connect
// <name>: <system error text>".
asio::awaitable<AppResult<PipeSocket>> PipeConnectWithRetry(const ControlPipe& pipe);

}  // namespace tamrix::kernel_api
