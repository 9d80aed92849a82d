// Forwarding of the engine's standard output and error into the
// application's log under the target "kernel": the leading time field
// dropped, a few start-up reports lowered to debug, standard-error lines
// logged as warnings.
#pragma once

#include "app/runtime/asio.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::kernel {

// Reads the pipe fd (taken over and closed at the end) in 8 KiB chunks and
// logs every line until the end of the stream. A line that is not valid
// UTF-8 is reported once ("log forwarder read error") and ends the
// logging, but the pipe is still drained to its end so the engine never
// blocks on a full pipe; a read error ends the forwarder. Every line logged
// is also handed to on_line, when there is one.
asio::awaitable<void> ForwardEngineLog(int fd, bool is_stderr,
                                       std::function<void(std::string_view)> on_line = {});

// The line without a leading time="..." field and the white space after it.
std::string_view StripTimeField(std::string_view line);
// Whether the quoted msg="..." of a standard-output line is start-up chatter.
bool IsStartupNoise(std::string_view text);
// The engine's report that it could not open one of the ports a client
// connects to (mixed, HTTP, SOCKS), as the one-line text of a failed status;
// nothing for any other line. The engine goes on running without that port,
// and its log is the only place that says so.
std::optional<std::string> ListenerFailure(std::string_view line);
// The engine's reason for a TUN it could not start ("interface lo exists and
// is not a TUN device: ..."), from its error line; nothing for any other
// line. The engine runs on without the TUN and says why only in its log.
std::optional<std::string> TunFailure(std::string_view line);

}  // namespace tamrix::kernel
