// The client of the provider's service: it joins the service origin and a
// path, adds the bearer token when there is one, sends the request directly
// (never through a proxy) with one 10 s limit for the whole exchange, and
// turns the answer into a record, a text or one ApiError. It keeps no state
// beyond its settings and its connection pool, retries nothing and
// refreshes no token.
//
// Transfers run on libcurl's multi interface driven by the application's
// runtime; a caller whose task is cancelled drops its transfer.
#pragma once

#include "app/result/expected.h"
#include "app/runtime/asio.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix {
class App;
}

namespace tamrix::http {

// The texts of the failures that carry no status.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kDecodeError = "error decoding response body";

class ApiError {
 public:
  enum class Kind { Network, Server, Decode };

  static ApiError Network(std::string text) { return ApiError(Kind::Network, 0, std::move(text)); }
  static ApiError Server(uint16_t status, std::string message) { return ApiError(Kind::Server, status, std::move(message)); }
  static ApiError Decode(std::string text) { return ApiError(Kind::Decode, 0, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The status of a Server answer (0 for the other kinds).
  uint16_t status() const noexcept { return status_; }
  // The failure text, or the Server answer's message.
  const std::string& text() const noexcept { return text_; }

  // Network("error sending request"), Server { status: 500, message: "..." }.
  std::string Debug() const;
  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind k, uint16_t status, std::string text) : kind_(k), status_(status), text_(std::move(text)) {}
  Kind kind_;
  uint16_t status_;
  std::string text_;
};

namespace detail {
class Transport;
}

// Cheap to copy; copies share one connection pool, which goes with the last
// copy (and the last request still running on it).
class ApiClient {
 public:
  // The origin with every trailing "/" removed.
  const std::string& base_url() const { return base_url_; }
  const std::string& user_agent() const { return user_agent_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // Tests shorten the 10 s limit; nothing else changes it.
  void SetTimeoutForTesting(std::chrono::milliseconds t) { timeout_ = t; }
  const std::shared_ptr<detail::Transport>& transport() const { return transport_; }

 private:
  friend ApiClient BuildApiClient(const asio::any_io_executor& ex, std::string_view origin, std::string user_agent);
  std::shared_ptr<detail::Transport> transport_;
  std::string base_url_;
  std::string user_agent_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
};

// A client for the service origin on ex; never fails.
ApiClient BuildApiClient(const asio::any_io_executor& ex, std::string_view origin, std::string user_agent);
// The same on the application's runtime, with "veltrane/" and its version.
ApiClient BuildApiClient(App& app, std::string_view origin);

// The trust anchors of every client made afterwards: a PEM file in place of
// the system's store. Only tests set it; host names are checked either way.
void SetTestCaFile(std::string pem_path);
// That file, or "" for the system's store; other TLS clients of the service
// (the realtime push socket) trust the same anchors.
std::string TestCaFileSetting();

// The Server error of an answer outside 200-299: the string member "message"
// of a JSON object body whole, else the body itself, cut to 200 bytes on a
// character boundary and marked with "…" when it is longer.
ApiError ApiErrorFromResponse(uint16_t status, std::string_view body);

namespace detail {
struct Call {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::optional<std::string> bearer;
  std::optional<std::string> json_body;  // POST only
  std::optional<std::string> accept;
  std::optional<std::string> user_agent;
};
// The body of a 2xx answer, or the failure. Coroutines here take their
// arguments by value: a reference to a caller's temporary would dangle.
asio::awaitable<Expected<std::string, ApiError>> Fetch(ApiClient c, Call call);
}  // namespace detail

namespace detail {
// T::FromJSON(std::string_view) reads the record from a 2xx body; any
// failure of it is "error decoding response body".
template <typename T>
asio::awaitable<Expected<T, ApiError>> FetchRecord(ApiClient c, Call call) {
  auto op = Fetch(std::move(c), std::move(call));
  auto body = co_await std::move(op);
  if (!body) co_return Fail(std::move(body).error());
  auto v = T::FromJSON(*body);
  if (!v) co_return Fail(ApiError::Decode(std::string(kDecodeError)));
  co_return std::move(v).value();
}
}  // namespace detail

template <typename T>
asio::awaitable<Expected<T, ApiError>> ApiGetJson(ApiClient c, std::string path,
                                                   std::optional<std::string> bearer) {
  detail::Call call{"GET", std::move(path), std::move(bearer), std::nullopt, std::nullopt, std::nullopt};
  return detail::FetchRecord<T>(std::move(c), std::move(call));
}

// json_body is the request record already written as compact JSON.
template <typename T>
asio::awaitable<Expected<T, ApiError>> ApiPostJson(ApiClient c, std::string path, std::string json_body,
                                                    std::optional<std::string> bearer) {
  detail::Call call{"POST", std::move(path), std::move(bearer), std::move(json_body), std::nullopt, std::nullopt};
  return detail::FetchRecord<T>(std::move(c), std::move(call));
}

// The body of a 2xx answer as text (invalid UTF-8 replaced), no envelope
// removed; user_agent replaces the client's own.
asio::awaitable<Expected<std::string, ApiError>> ApiGetText(ApiClient c, std::string path,
                                                             std::optional<std::string> bearer,
                                                             std::optional<std::string> user_agent = std::nullopt);

}  // namespace tamrix::http
