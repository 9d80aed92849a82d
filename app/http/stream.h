// A streamed GET for large files: the body goes to the caller chunk by
// chunk as the network delivers it and is never held whole. Unlike the
// service client it honours the proxy environment variables (or the proxy
// it is given), since a download is ordinary traffic of the desktop.
#pragma once

#include "app/result/expected.h"
#include "app/runtime/asio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::http {

struct StreamOptions {
  std::string user_agent;
  // For the whole exchange, from connecting to the last body byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  long max_redirects = 10;
  // "host:port" of an HTTP proxy; empty leaves curl to the environment.
  std::string proxy;
  std::string no_proxy;
  // No proxy at all, neither a given one nor the environment's.
  bool direct = false;
  // Off: a redirect is the final answer, reported by its status.
  bool follow_redirects = true;
  // Schemes the request and its redirects may use ("https" for downloads
  // that must never fall back to plain http).
  std::string protocols = "http,https";
  // When set, called on the transfer's strand just before the sink's
  // on_head with the PEM of the leaf certificate the server presented over
  // https (verified by then).
  std::function<void(std::string_view leaf_pem)> on_leaf;
};

// Called on the transfer's strand, in this order: on_head once when a 2xx
// head is final (total: the exact declared body length), then on_chunk for
// each piece of the body. A false return ends the transfer as the sink's
// own failure.
struct StreamSink {
  std::function<bool(std::optional<uint64_t> total)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct StreamFailure {
  enum class Stage {
    Request,  // nothing usable arrived: url, connection, TLS, redirects, time-out
    Status,   // the final head was outside 200-299 (status)
    Sink,     // on_head or on_chunk said stop
    Body,     // the body broke off after a 2xx head
  };
  Stage stage = Stage::Request;
  uint16_t status = 0;
  std::string text;  // the client's error text
};

asio::awaitable<Expected<void, StreamFailure>> StreamGet(asio::any_io_executor ex, std::string url,
                                                         StreamOptions opts, StreamSink sink);

// url with the password of its user information removed, for error texts
// and logs; a text that does not parse as a URL is returned unchanged.
std::string RedactUrl(std::string_view url);

}  // namespace tamrix::http
