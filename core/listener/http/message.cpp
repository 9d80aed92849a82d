#include "core/listener/http/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace veltrane::listener::http {

const Error ErrMalformed = Error::New("malformed HTTP message");
const Error ErrHeadTooLong = Error::New("HTTP message head too long");

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) || !std::isdigit(static_cast<unsigned char>(v[7]))) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

// One line without its CR LF; budget is what the head may still take.
asio::awaitable<Result<std::string>> ReadLine(net::BufferedConn& c, size_t& budget) {
  for (;;) {
    const size_t have = c.Buffered();
    if (have > 0) {
      auto p = co_await c.Peek(static_cast<int64_t>(have));
      auto bytes = p.bytes;
      auto it = std::find(bytes.begin(), bytes.end(), uint8_t('\n'));
      if (it != bytes.end()) {
        size_t n = static_cast<size_t>(it - bytes.begin()) + 1;
        if (n > budget) co_return ErrHeadTooLong;
        std::string line(reinterpret_cast<const char*>(bytes.data()), n - 1);
        co_await c.Discard(static_cast<int64_t>(n));
        budget -= n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (have >= budget) co_return ErrHeadTooLong;
      if (c.Reader() && have >= c.Reader()->Size()) c.Grow(have * 2);
    }
    auto p = co_await c.Peek(static_cast<int64_t>(have + 1));
    if (p.ec && p.bytes.size() <= have) {
      if (have == 0 && p.ec == make_error_code(NetErrc::eof)) co_return Error(p.ec);
      if (p.ec == make_error_code(NetErrc::eof)) co_return Error(NetErrc::unexpected_eof);
      co_return Error(p.ec);
    }
  }
}

Error ParseHeaderLine(std::string_view line, Header& h) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return ErrMalformed;
  auto name = line.substr(0, colon);
  if (!IsToken(name)) return ErrMalformed;
  h.Add(std::string(name), std::string(Trim(line.substr(colon + 1))));
  return {};
}

Error ParseURL(std::string_view uri, bool connect, URL& u) {
  if (uri.empty()) return ErrMalformed;
  if (connect) {
    // Authority form.
    if (uri.find('/') != std::string_view::npos) return ErrMalformed;
    u.Host = std::string(uri);
    return {};
  }
  if (uri.front() == '/' || uri == "*") {
    u.Path = std::string(uri);
    return {};
  }
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return ErrMalformed;
  for (char c : uri.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return ErrMalformed;
  }
  u.Scheme.clear();
  for (char c : uri.substr(0, sep)) u.Scheme.push_back(Lower(c));
  auto rest = uri.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.Host = std::string(authority);
  std::string path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() == '?') path.insert(path.begin(), '/');
  u.Path = std::move(path);
  return {};
}

bool ParseUint(std::string_view s, uint64_t& v, int base = 10) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Error BodyFraming(const Header& h, Framing& f) {
  auto te = h.Values("Transfer-Encoding");
  if (!te.empty()) {
    auto items = SplitList(te.back());
    if (!items.empty() && EqualFold(items.back(), "chunked")) {
      f.kind = Framing::Kind::kChunked;
      return {};
    }
    return ErrMalformed;
  }
  auto cl = h.Values("Content-Length");
  if (!cl.empty()) {
    uint64_t n = 0;
    for (const auto& v : cl) {
      uint64_t m = 0;
      if (!ParseUint(Trim(v), m)) return ErrMalformed;
      if (&v != &cl.front() && m != n) return ErrMalformed;
      n = m;
    }
    f.kind = Framing::Kind::kLength;
    f.length = n;
  }
  return {};
}

Error ParseRequestLine(std::string_view line, Request& r) {
  auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return ErrMalformed;
  auto s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return ErrMalformed;
  r.Method = std::string(line.substr(0, s1));
  r.RequestURI = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  if (!IsToken(r.Method)) return ErrMalformed;
  if (!ParseVersion(line.substr(s2 + 1), r.ProtoMajor, r.ProtoMinor)) return ErrMalformed;
  return ParseURL(r.RequestURI, r.Method == "CONNECT", r.Url);
}

Error FinishRequest(Request& r) {
  r.Host = r.Url.Host;
  if (r.Host.empty()) r.Host = r.Headers.Get("Host");
  return BodyFraming(r.Headers, r.Body);
}

}  // namespace

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> SplitList(std::string_view v) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = v.find(',');
    out.emplace_back(Trim(v.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Result<Request> ParseRequestHead(std::string_view head) {
  Request r;
  bool first = true;
  while (!head.empty()) {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos) return ErrMalformed;
    auto line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line.empty()) continue;
      if (auto err = ParseRequestLine(line, r)) return err;
      first = false;
      continue;
    }
    if (line.empty()) {
      if (auto err = FinishRequest(r)) return err;
      return r;
    }
    if (line.front() == ' ' || line.front() == '\t') return ErrMalformed;
    if (auto err = ParseHeaderLine(line, r.Headers)) return err;
  }
  return ErrMalformed;
}

asio::awaitable<Result<Request>> ReadRequest(net::BufferedConn& c) {
  size_t budget = kMaxHeadBytes;
  Request r;
  for (;;) {
    auto line = co_await ReadLine(c, budget);
    if (!line) co_return line.error();
    if (line->empty()) continue;  // stray empty lines before a request
    if (auto err = ParseRequestLine(*line, r)) co_return err;
    break;
  }
  for (;;) {
    auto line = co_await ReadLine(c, budget);
    if (!line) co_return line.error().Is(NetErrc::eof) ? Error(NetErrc::unexpected_eof) : line.error();
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') co_return ErrMalformed;
    if (auto err = ParseHeaderLine(*line, r.Headers)) co_return err;
  }
  if (auto err = FinishRequest(r)) co_return err;
  co_return r;
}

asio::awaitable<Result<Response>> ReadResponse(net::BufferedConn& c, std::string_view method) {
  size_t budget = kMaxHeadBytes;
  Response r;
  auto status = co_await ReadLine(c, budget);
  if (!status) co_return status.error();
  std::string_view line = *status;
  auto s1 = line.find(' ');
  if (s1 == std::string_view::npos || !ParseVersion(line.substr(0, s1), r.ProtoMajor, r.ProtoMinor)) {
    co_return ErrMalformed;
  }
  auto rest = line.substr(s1 + 1);
  uint64_t code = 0;
  if (rest.size() < 3 || !ParseUint(rest.substr(0, 3), code) || code < 100 || code > 999) co_return ErrMalformed;
  r.StatusCode = static_cast<int>(code);
  r.Reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
  for (;;) {
    auto h = co_await ReadLine(c, budget);
    if (!h) co_return h.error().Is(NetErrc::eof) ? Error(NetErrc::unexpected_eof) : h.error();
    if (h->empty()) break;
    if (h->front() == ' ' || h->front() == '\t') co_return ErrMalformed;
    if (auto err = ParseHeaderLine(*h, r.Headers)) co_return err;
  }
  bool close = false;
  for (const auto& v : r.Headers.Values("Connection")) {
    for (const auto& item : SplitList(v)) {
      if (EqualFold(item, "close")) close = true;
    }
  }
  if (r.ProtoMinor == 0) {
    bool keep = false;
    for (const auto& v : r.Headers.Values("Connection")) {
      for (const auto& item : SplitList(v)) {
        if (EqualFold(item, "keep-alive")) keep = true;
      }
    }
    if (!keep) close = true;
  }
  r.Close = close;
  const bool noBody = method == "HEAD" || (r.StatusCode >= 100 && r.StatusCode < 200) || r.StatusCode == 204 ||
                      r.StatusCode == 304;
  if (!noBody) {
    if (auto err = BodyFraming(r.Headers, r.Body)) co_return err;
    if (r.Body.kind == Framing::Kind::kNone) {
      r.Body.kind = Framing::Kind::kUntilClose;
      r.Close = true;
    }
  }
  co_return r;
}

namespace {

asio::awaitable<Error> CopyN(net::BufferedConn& src, net::Conn& dst, uint64_t n, std::array<uint8_t, 16384>& b) {
  while (n > 0) {
    auto want = static_cast<size_t>(std::min<uint64_t>(n, b.size()));
    auto r = co_await src.Read(std::span<uint8_t>(b.data(), want));
    if (r.ec) co_return r.ec == make_error_code(NetErrc::eof) ? Error(NetErrc::unexpected_eof) : Error(r.ec);
    auto w = co_await dst.Write(std::span<const uint8_t>(b.data(), r.n));
    if (w.ec) co_return w.ec;
    n -= r.n;
  }
  co_return Error();
}

asio::awaitable<Error> WriteText(net::Conn& dst, std::string_view s) {
  auto w = co_await dst.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  co_return w.ec ? Error(w.ec) : Error();
}

}  // namespace

asio::awaitable<Error> CopyBody(net::BufferedConn& src, net::Conn& dst, const Framing& f) {
  auto b = std::make_unique<std::array<uint8_t, 16384>>();
  switch (f.kind) {
    case Framing::Kind::kNone:
      co_return Error();
    case Framing::Kind::kLength:
      co_return co_await CopyN(src, dst, f.length, *b);
    case Framing::Kind::kUntilClose:
      for (;;) {
        auto r = co_await src.Read(*b);
        if (r.ec) co_return r.ec == make_error_code(NetErrc::eof) ? Error() : Error(r.ec);
        auto w = co_await dst.Write(std::span<const uint8_t>(b->data(), r.n));
        if (w.ec) co_return w.ec;
      }
    case Framing::Kind::kChunked:
      break;
  }
  size_t budget = kMaxHeadBytes;
  for (;;) {
    auto line = co_await ReadLine(src, budget);
    if (!line) co_return line.error().Is(NetErrc::eof) ? Error(NetErrc::unexpected_eof) : line.error();
    std::string_view sz = *line;
    if (auto semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
    uint64_t n = 0;
    if (!ParseUint(Trim(sz), n, 16)) co_return ErrMalformed;
    line->append("\r\n");
    if (auto err = co_await WriteText(dst, *line)) co_return err;
    if (n == 0) break;
    if (auto err = co_await CopyN(src, dst, n, *b)) co_return err;
    auto crlf = co_await ReadLine(src, budget);
    if (!crlf) co_return crlf.error().Is(NetErrc::eof) ? Error(NetErrc::unexpected_eof) : crlf.error();
    if (!crlf->empty()) co_return ErrMalformed;
    constexpr std::string_view kCRLF = "\r\n";
    if (auto err = co_await WriteText(dst, kCRLF)) co_return err;
    budget = kMaxHeadBytes;
  }
  // Trailers up to the empty line.
  for (;;) {
    auto line = co_await ReadLine(src, budget);
    if (!line) co_return line.error().Is(NetErrc::eof) ? Error(NetErrc::unexpected_eof) : line.error();
    const bool last = line->empty();
    line->append("\r\n");
    if (auto err = co_await WriteText(dst, *line)) co_return err;
    if (last) co_return Error();
  }
}

namespace {

void WriteFields(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Host")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
}

void WriteFraming(std::string& out, const Framing& f) {
  if (f.kind == Framing::Kind::kLength) out += fmt::format("Content-Length: {}\r\n", f.length);
  if (f.kind == Framing::Kind::kChunked) out += "Transfer-Encoding: chunked\r\n";
}

}  // namespace

std::string WriteRequestHead(const Request& r) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.Method, r.Url.Path.empty() ? "/" : r.Url.Path,
                                r.Host);
  WriteFields(out, r.Headers);
  WriteFraming(out, r.Body);
  out += "\r\n";
  return out;
}

std::string WriteResponseHead(const Response& r) {
  std::string reason = r.Reason.empty() ? std::string(StatusText(r.StatusCode)) : r.Reason;
  std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", r.ProtoMajor, r.ProtoMinor, r.StatusCode, reason);
  WriteFields(out, r.Headers);
  WriteFraming(out, r.Body);
  if (r.Close && !r.Headers.Has("Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace veltrane::listener::http
