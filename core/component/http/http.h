// The engine's own HTTP requests (geodata, provider resources, updates):
// one request per call, its connections routed through the engine's tunnel
// as inner connections so rules or a named proxy decide how they leave,
// or dialed directly while there is no tunnel yet.
// The way into the tunnel is handed in at start-up (SetTunnelDial), so this
// unit stays below the listeners.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/ca/ca.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::http {

// Opens the connection to address ("host:port") in place of the tunnel
// (an outbound's own requests go through its dialer).
using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr ctx, std::string address)>;

struct requestOptions {
  std::string specialProxy;  // empty: the rules decide
  ca::Option caOption;
  DialFunc dial;
};
using Option = std::function<void(requestOptions&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option caOption);
Option WithDial(DialFunc dial);

// A stream to address ("host:port") through the tunnel, with specialProxy
// when not empty; an error when there is no tunnel to take it.
using TunnelDial = std::function<Result<net::ConnPtr>(const asio::any_io_executor& ex, std::string_view address,
                                                      std::string_view specialProxy)>;
// Without one, or when it fails, requests dial directly.
void SetTunnelDial(TunnelDial dial);

// The process-wide User-Agent, sent when a request has none (global-ua).
void SetUA(std::string ua);
std::string UA();

// Header names in canonical form ("Content-Type") to their values in order.
using Header = std::map<std::string, std::vector<std::string>>;
// "content-type" gives "Content-Type": the first letter and each one after
// a hyphen upper case, the others lower case.
std::string CanonicalHeaderKey(std::string_view name);

// A response body as it arrives; the caller reads it to its end (eof) and
// closes it. Closing early drops the connection.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) = 0;
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  int64_t ContentLength = -1;  // -1 when the length is not known
  std::shared_ptr<ResponseBody> Body;
};

// Reads what remains of body, up to limit bytes ("response body exceeds N
// bytes" beyond), and closes it.
asio::awaitable<Result<std::string>> ReadAll(std::shared_ptr<ResponseBody> body, size_t limit = 64 << 20);

// Sends one request to url ("http" or "https") and returns the response
// once its header has arrived; a status that is not a success is no error.
// ctx bounds everything, reading the body included. The method is sent in
// upper case; header names go out in canonical form, values with CR, LF or
// NUL are refused; a missing User-Agent is UA(); user information in the
// URL becomes Basic authorization. Redirects are followed (at most 10).
asio::awaitable<Result<Response>> HttpRequest(Context::Ptr ctx, std::string url, std::string method, Header header,
                                              std::optional<std::string> body, std::vector<Option> options = {});

}  // namespace veltrane::http
