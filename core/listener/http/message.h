// HTTP/1.x messages as the proxy listener sees them: the request and
// response heads read from a buffered connection, header sets with the
// lookups the proxy needs, and the copying of a message body in its own
// framing (length, chunked or up to the end of the stream).
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/bufconn.h"
#include "core/common/runtime/asio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::listener::http {

// A head longer than this is refused.
inline constexpr size_t kMaxHeadBytes = 1 << 20;

extern const Error ErrMalformed;   // "malformed HTTP message"
extern const Error ErrHeadTooLong; // "HTTP message head too long"

// Header fields in the order received; names compare without case.
class Header {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value; empty when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Host;    // host[:port] as written
  std::string Path;    // path and query; "/" when empty
};

// How a body is framed.
struct Framing {
  enum class Kind { kNone, kLength, kChunked, kUntilClose } kind = Kind::kNone;
  uint64_t length = 0;
};

struct Request {
  std::string Method;
  std::string RequestURI;  // as received
  URL Url;                 // parsed from RequestURI (absolute or origin form)
  int ProtoMajor = 1, ProtoMinor = 1;
  Header Headers;
  std::string Host;  // the Host field, else the URL's host
  std::string RemoteAddr;
  Framing Body;
};

struct Response {
  int ProtoMajor = 1, ProtoMinor = 1;
  int StatusCode = 0;
  std::string Reason;
  Header Headers;
  Framing Body;
  bool Close = false;
};

// The standard reason text of a status code ("" for unknown ones).
std::string_view StatusText(int code);

// Reads one request head (leading empty lines skipped). Malformed input is
// ErrMalformed; the end of the stream before a byte is NetErrc::eof.
asio::awaitable<Result<Request>> ReadRequest(net::BufferedConn& c);
// Reads one response head for a request with the given method.
asio::awaitable<Result<Response>> ReadResponse(net::BufferedConn& c, std::string_view method);

// Parses a request head already in memory (the whole head, with the empty
// line); for tests and the fuzzer.
Result<Request> ParseRequestHead(std::string_view head);

// Copies a body framed as f from src to dst, framing included for chunked
// bodies. The end of the stream is the end of an until-close body.
asio::awaitable<Error> CopyBody(net::BufferedConn& src, net::Conn& dst, const Framing& f);

// The head of a request as written to an origin (origin form, HTTP/1.1).
std::string WriteRequestHead(const Request& r);
// The head of a response; framing headers follow Body, and "Connection:
// close" is added when Close is set.
std::string WriteResponseHead(const Response& r);

// Splits a comma-separated header value into trimmed items.
std::vector<std::string> SplitList(std::string_view v);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace veltrane::listener::http
