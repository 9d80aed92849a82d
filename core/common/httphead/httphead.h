// The request and response heads of HTTP/2 and HTTP/3 and their one mapping
// to and from header blocks: the pseudo-header fields, names lowered on
// sending, and the connection-specific fields neither version carries.
// core/common/http2 and core/common/http3 send and read every head here;
// the syntax of names and values is checked by nghttp2 and nghttp3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::httphead {

struct Header {
  std::string name;  // lower case on the wire
  std::string value;
};
using Headers = std::vector<Header>;
// The first value under name (compared without case), or empty.
std::string_view HeaderValue(const Headers& h, std::string_view name);

struct ResponseHead {
  int status = 0;
  Headers headers;
};

// Where the two versions' heads differ.
enum class Version { h2, h3 };

// A field of the connection rather than of the message (RFC 9113 8.2.2,
// RFC 9114 4.2), by its lower-case name; never sent. HTTP/3 leaves out
// "te" too, HTTP/2 sends it.
bool ConnectionSpecific(Version v, std::string_view name);

// A request's pseudo-header values; HTTP/2 has no protocol.
struct RequestLine {
  std::string_view method, scheme, authority, path, protocol;
};

// A header block to send: the pseudo-header fields, then the regular ones
// in order, names lowered, connection-specific ones left out. Its fields
// point into the block and into the values it was made from, so it is
// neither copied nor moved and those values outlive it.
class OutBlock {
 public:
  struct Field {
    std::string_view name, value;
  };

  // A CONNECT without a protocol (a tunnel, RFC 9113 8.5, RFC 9114 4.4)
  // sends only :method and :authority; any other request :scheme and :path
  // too, and :protocol when set (extended CONNECT). HTTP/2 sends
  // :authority right after :method, HTTP/3 after :scheme.
  static OutBlock Request(Version v, const RequestLine& line, const Headers& headers) {
    return OutBlock(v, line, headers);
  }
  static OutBlock Response(Version v, int status, const Headers& headers) { return OutBlock(v, status, headers); }
  OutBlock(const OutBlock&) = delete;
  OutBlock& operator=(const OutBlock&) = delete;

  const std::vector<Field>& Fields() const { return fields_; }
  // The fields as the library's name-value records (nghttp2_nv and
  // nghttp3_nv alike: name, value, their lengths, flags none).
  template <class Nv>
  std::vector<Nv> As() const {
    std::vector<Nv> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(Nv{Bytes(f.name), Bytes(f.value), f.name.size(), f.value.size(), 0});
    return out;
  }

 private:
  OutBlock(Version v, const RequestLine& line, const Headers& headers);
  OutBlock(Version v, int status, const Headers& headers);
  void AddRegular(Version v, const Headers& headers);
  static uint8_t* Bytes(std::string_view s) { return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())); }

  std::string status_;
  std::vector<std::string> names_;
  std::vector<Field> fields_;
};

// A regular field's name: not empty and no pseudo-header's (":method", ...).
inline bool IsRegular(std::string_view name) { return !name.empty() && name[0] != ':'; }

// A received request head starts with no pseudo-header values (the
// defaults are for sending).
template <class Request>
void StartRequest(Request& r) {
  r = {};
  r.method.clear();
  r.scheme.clear();
  r.path.clear();
}

// Takes one field of a received request head: a pseudo-header field into
// its place (:protocol only where the head has one; others are dropped),
// a regular one onto the headers in order. HTTP/3 also takes "host" as the
// authority when no :authority came.
template <class Request>
void TakeRequestField(Version v, Request& r, std::string_view name, std::string_view value) {
  if (name == ":method") {
    r.method = value;
  } else if (name == ":scheme") {
    r.scheme = value;
  } else if (name == ":authority") {
    r.authority = value;
  } else if (name == ":path") {
    r.path = value;
  } else if (name == ":protocol") {
    if constexpr (requires { r.protocol; }) r.protocol = value;
  } else if (v == Version::h3 && name == "host" && r.authority.empty()) {
    r.authority = value;
  } else if (IsRegular(name)) {
    r.headers.push_back({std::string(name), std::string(value)});
  }
}

// Takes one field of a received response head: :status as a number, other
// pseudo-header fields dropped, regular ones onto the headers in order.
void TakeResponseField(ResponseHead& r, std::string_view name, std::string_view value);

}  // namespace veltrane::httphead
