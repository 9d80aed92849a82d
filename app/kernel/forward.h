// Forwarding of the engine's standard output and error into the
// application's log under the target "kernel": the leading time field
// dropped, a few start-up reports lowered to debug, standard-error lines
// logged as warnings.
#pragma once

#include "app/runtime/asio.h"

#include <string>
#include <string_view>

namespace tamrix::kernel {

// Reads the pipe fd (taken over and closed at the end) in 8 KiB chunks and
// logs every line until the end of the stream. A line that is not valid
// UTF-8 is reported once ("log forwarder read error") and ends the
// logging, but the pipe is still drained to its end so the engine never
// blocks on a full pipe; a read error ends the forwarder.
asio::awaitable<void> ForwardEngineLog(int fd, bool is_stderr);

// The line without a leading time="..." field and the white space after it.
std::string_view StripTimeField(std::string_view line);
// Whether the quoted msg="..." of a standard-output line is start-up chatter.
bool IsStartupNoise(std::string_view text);

}  // namespace tamrix::kernel
