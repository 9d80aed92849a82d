#include "app/kernel_api/client.h"

#include "app/json/utf8.h"
#include "app/kernel_api/lines.h"
#include "app/kernel_api/race.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace tamrix::kernel_api {
namespace {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Characters a request target in origin form may hold (RFC 3986 path and
// query); "%" must start an escape. Anything else could end the request
// line or smuggle a header.
bool ValidTarget(std::string_view t) {
  if (t.empty() || t[0] != '/') return false;
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < t.size() && hex(t[i + 1]) && hex(t[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

AppResult<ControlRequest> Build(std::string method, std::string_view path, std::string content_type,
                                std::string body) {
  if (!ValidTarget(path)) return Fail(AppError::Kernel("build request: invalid request target"));
  return ControlRequest{std::move(method), std::string(path), std::move(content_type), std::move(body)};
}

AppError Kernel(std::string text) { return AppError::Kernel(std::move(text)); }

asio::awaitable<AppResult<ControlAnswer>> Exchange(ControlPipe pipe, ControlRequest req) {
  auto sock = co_await PipeConnectWithRetry(pipe);
  if (!sock) co_return Fail(std::move(sock).error());
  const std::string wire = req.Wire();
  auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(wire), kTuple);
  if (wec) co_return Fail(Kernel("send_request: " + wec.message()));
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(*sock, buf, parser, kTuple);
  if (hec) co_return Fail(Kernel("send_request: " + hec.message()));
  if (!parser.is_done()) {
    auto [bec, bn] = co_await http::async_read(*sock, buf, parser, kTuple);
    if (bec) co_return Fail(Kernel("collect body: " + bec.message()));
  }
  auto msg = parser.release();
  co_return ControlAnswer{msg.result_int(), std::move(msg.body())};
}

// An open stream: the connection and the parser past the response head.
struct OpenStream {
  PipeSocket sock;
  boost::beast::flat_buffer buf;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
};

asio::awaitable<AppResult<OpenStream>> StreamSetup(ControlPipe pipe, std::string path) {
  auto sock = co_await PipeConnectWithRetry(pipe);
  if (!sock) co_return Fail(std::move(sock).error());
  auto req = NewControllerRequest(path);
  if (!req) co_return Fail(std::move(req).error());
  OpenStream s{std::move(sock).value(), {}, std::make_unique<http::response_parser<http::buffer_body>>()};
  s.parser->body_limit(boost::none);
  const std::string wire = req->Wire();
  auto [wec, wn] = co_await asio::async_write(s.sock, asio::buffer(wire), kTuple);
  if (wec) co_return Fail(Kernel(fmt::format("send_request {}: {}", path, wec.message())));
  auto [hec, hn] = co_await http::async_read_header(s.sock, s.buf, *s.parser, kTuple);
  if (hec) co_return Fail(Kernel(fmt::format("send_request {}: {}", path, hec.message())));
  unsigned status = s.parser->get().result_int();
  if (status < 200 || status > 299) co_return Fail(Kernel(fmt::format("{} returned {}", path, StatusText(status))));
  co_return std::move(s);
}

}  // namespace

std::string ControlRequest::Wire() const {
  std::string w = fmt::format("{} {} HTTP/1.1\r\nhost: localhost\r\n", method, target);
  if (!content_type.empty()) w += fmt::format("content-type: {}\r\n", content_type);
  if (!body.empty()) w += fmt::format("content-length: {}\r\n", body.size());
  w += "\r\n";
  w += body;
  return w;
}

AppResult<ControlRequest> NewControllerRequest(std::string_view path) { return Build("GET", path, {}, {}); }

AppResult<ControlRequest> NewSelectRequest(std::string_view path, std::string body) {
  return Build("PUT", path, "application/json", std::move(body));
}

AppResult<ControlRequest> NewDeleteRequest(std::string_view path) { return Build("DELETE", path, {}, {}); }

std::string PercentEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

AppResult<ControlRequest> NewPatchConfigsRequest(std::string body) {
  return Build("PATCH", "/configs", "application/json", std::move(body));
}

asio::awaitable<AppResult<ControlAnswer>> ControllerRequest(ControlPipe pipe, ControlRequest req,
                                                            std::chrono::milliseconds timeout) {
  auto race = AsOptional(Exchange(std::move(pipe), std::move(req))) || Sleep(timeout);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return Fail(Kernel("controller request timed out after " + FormatSeconds(timeout)));
  co_return std::move(*std::get<0>(r));
}

asio::awaitable<AppResult<ControlAnswer>> ControllerCall(ControlPipe pipe, ControlRequest req) {
  co_return co_await ControllerRequest(std::move(pipe), std::move(req), kControllerTimeout);
}

AppResult<void> CheckControllerStatus(std::string_view label, unsigned status, std::string_view body) {
  if (status >= 200 && status <= 299) return {};
  return Fail(Kernel(fmt::format("{} returned {}: {}", label, StatusText(status), json::Utf8Lossy(body))));
}

std::string_view ReasonPhrase(unsigned status) {
  static constexpr std::pair<unsigned, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (auto [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

std::string StatusText(unsigned status) { return fmt::format("{} {}", status, ReasonPhrase(status)); }

std::string FormatSeconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

asio::awaitable<AppResult<void>> RunControlStream(ControlPipe pipe, std::string path, LineHandler on_line) {
  auto race = AsOptional(StreamSetup(std::move(pipe), path)) || Sleep(kStreamSetupTimeout);
  auto setup = co_await std::move(race);
  if (setup.index() == 1) {
    co_return Fail(Kernel(fmt::format("stream {} setup timed out after {}", path, FormatSeconds(kStreamSetupTimeout))));
  }
  auto opened = std::move(*std::get<0>(setup));
  if (!opened) co_return Fail(std::move(opened).error());
  OpenStream& s = *opened;
  LineBuffer lines;
  char chunk[8192];
  for (;;) {
    if (s.parser->is_done()) co_return AppResult<void>();
    s.parser->get().body().data = chunk;
    s.parser->get().body().size = sizeof chunk;
    // Some progress, not a full buffer: the stream never ends by itself.
    auto [ec, n] = co_await http::async_read_some(s.sock, s.buf, *s.parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Fail(Kernel(fmt::format("stream {} read: {}", path, ec.message())));
    size_t got = sizeof chunk - s.parser->get().body().size;
    for (auto& line : FrameStreamLines(lines, std::string_view(chunk, got))) on_line(std::move(line));
  }
}

}  // namespace tamrix::kernel_api
