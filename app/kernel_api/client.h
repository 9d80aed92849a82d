// The HTTP/1.1 client of the engine's control API. Every call opens a pipe
// connection of its own, sends one request, reads the whole answer and
// closes the connection, all under one time-out; nothing is pooled, logged
// or retried except a busy pipe. The two line-streamed routes ("/traffic",
// "/logs") are read through RunControlStream, whose time-out covers only
// the set-up. Every failure is AppError::Kernel.
#pragma once

#include "app/errors/app_error.h"
#include "app/kernel_api/pipe.h"
#include "app/runtime/asio.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tamrix::kernel_api {

inline constexpr std::chrono::milliseconds kControllerTimeout{3000};
inline constexpr std::chrono::milliseconds kStreamSetupTimeout{3000};

// A request as it goes on the wire: the method, the target in origin form
// exactly as the caller built it, the headers "host: localhost", then
// "content-type" when set and "content-length" when the body is not empty.
struct ControlRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;

  std::string Wire() const;
};

// The status and the whole body; any status is an answer at this level.
struct ControlAnswer {
  unsigned status = 0;
  std::string body;
};

// GET path. A target that is not origin form (a character outside those a
// URI allows: a blank, a control character, ...) fails as "build request: ".
AppResult<ControlRequest> NewControllerRequest(std::string_view path);
// PUT path with a JSON body.
AppResult<ControlRequest> NewSelectRequest(std::string_view path, std::string body);
// DELETE path, no body.
AppResult<ControlRequest> NewDeleteRequest(std::string_view path);
// PATCH "/configs" with a JSON body.
AppResult<ControlRequest> NewPatchConfigsRequest(std::string body);

// One exchange within timeout: "controller request timed out after 3s".
asio::awaitable<AppResult<ControlAnswer>> ControllerRequest(ControlPipe pipe, ControlRequest req,
                                                            std::chrono::milliseconds timeout);
// ControllerRequest with the fixed 3 s time-out.
asio::awaitable<AppResult<ControlAnswer>> ControllerCall(ControlPipe pipe, ControlRequest req);

// 200 to 299 pass; otherwise "<label> returned <status> <reason>: <body>".
AppResult<void> CheckControllerStatus(std::string_view label, unsigned status, std::string_view body);

// One path segment or query value: ASCII letters, digits and "-._~" kept,
// every other byte of the UTF-8 form as %XX (upper-case hex).
std::string PercentEncodeComponent(std::string_view text);

// The standard reason phrase, or "<unknown status code>".
std::string_view ReasonPhrase(unsigned status);
// "404 Not Found".
std::string StatusText(unsigned status);
// A time-out in seconds: "3s", "8.5s".
std::string FormatSeconds(std::chrono::milliseconds d);

// Receives each complete line of a stream, in order, on the reading task.
using LineHandler = std::function<void(std::string line)>;
// Opens GET path as a stream and hands every line to on_line until the
// engine ends the body (success) or reading fails.
asio::awaitable<AppResult<void>> RunControlStream(ControlPipe pipe, std::string path, LineHandler on_line);

}  // namespace tamrix::kernel_api
