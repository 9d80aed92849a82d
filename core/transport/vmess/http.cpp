#include "core/transport/vmess/http.h"

#include "core/common/http2/http2.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/random.h"

#include <cctype>
#include <cstring>

namespace veltrane::transport::vmess {

namespace {
size_t RandIndex(size_t n) {
  uint64_t v = 0;
  utils::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return static_cast<size_t>(v % n);
}

// A path's escaped form: bytes outside the path's own characters become %XX.
std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const std::vector<std::string>* Values(const HTTPConfig& cfg, const std::string& key) {
  auto it = cfg.Headers.find(key);
  return it == cfg.Headers.end() || it->second.empty() ? nullptr : &it->second;
}
}  // namespace

Result<size_t> ResponseHeadSize(std::span<const uint8_t> b) {
  size_t at = 0;
  bool first = true;
  for (;;) {
    const void* nl = at < b.size() ? std::memchr(b.data() + at, '\n', b.size() - at) : nullptr;
    if (!nl) {
      if (b.size() > kMaxResponseHead) break;
      return size_t{0};
    }
    size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nl) - b.data()) + 1;
    if (end > kMaxResponseHead) break;
    size_t len = end - at - 1;
    if (len > 0 && b[end - 2] == '\r') len--;
    if (!first && len == 0) return end;
    first = false;
    at = end;
  }
  return Error::Format("http obfuscation: response head larger than {} bytes", kMaxResponseHead);
}

std::string RequestHead(const HTTPConfig& cfg, size_t n) {
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[RandIndex(cfg.Path.size())];
  if (path.empty()) path = "/";
  std::string host = cfg.Host;
  if (auto h = Values(cfg, "Host")) host = (*h)[RandIndex(h->size())];
  // One value of each header, under its canonical name; sorted like the
  // request writer writes them.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : cfg.Headers) {
    if (v.empty()) continue;
    headers[textfmt::CanonicalHeaderKey(k)] = v[RandIndex(v.size())];
  }
  std::string ua = kHTTPUserAgent;
  if (auto it = headers.find("User-Agent"); it != headers.end()) ua = it->second;
  std::string r = (cfg.Method.empty() ? std::string("GET") : cfg.Method) + " " + EscapePath(path) + " HTTP/1.1\r\n";
  r += "Host: " + host + "\r\n";
  if (!ua.empty()) r += "User-Agent: " + ua + "\r\n";
  r += "Content-Length: " + std::to_string(n) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (k == "Host" || k == "User-Agent" || k == "Content-Length") continue;
    r += k + ": " + v + "\r\n";
  }
  r += "\r\n";
  return r;
}

HTTPConn::HTTPConn(net::ConnPtr c, HTTPConfig cfg) : net::WrapperConn(std::move(c)), cfg_(std::move(cfg)) {}

asio::awaitable<net::IoResult> HTTPConn::Write(std::span<const uint8_t> b) {
  if (whandshake_) co_return co_await conn_->Write(b);
  std::string head = RequestHead(cfg_, b.size());
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), b.begin(), b.end());
  auto r = co_await conn_->Write(out);
  if (r.ec) co_return net::IoResult{r.n > head.size() ? r.n - head.size() : 0, r.ec};
  whandshake_ = true;
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<net::IoResult> HTTPConn::Read(std::span<uint8_t> b) {
  if (!rhandshake_) {
    if (headErr_) co_return net::IoResult{0, http2::ErrorCode(headErr_)};
    std::vector<uint8_t> buf(4096);
    size_t have = 0;
    for (;;) {
      auto r = co_await conn_->Read(std::span(buf).subspan(have));
      have += r.n;
      auto size = ResponseHeadSize(std::span(buf).first(have));
      if (!size) {
        headErr_ = size.error();
        co_return net::IoResult{0, http2::ErrorCode(headErr_)};
      }
      if (*size > 0) {
        rest_.assign(buf.begin() + static_cast<long>(*size), buf.begin() + static_cast<long>(have));
        break;
      }
      if (r.ec) co_return net::IoResult{0, IsEOFCode(r.ec) ? make_error_code(NetErrc::unexpected_eof) : r.ec};
      if (have == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxResponseHead + 1));
    }
    rhandshake_ = true;
  }
  if (restOff_ < rest_.size()) {
    size_t n = std::min(b.size(), rest_.size() - restOff_);
    std::memcpy(b.data(), rest_.data() + restOff_, n);
    restOff_ += n;
    if (restOff_ == rest_.size()) {
      rest_ = {};
      restOff_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  co_return co_await conn_->Read(b);
}

}  // namespace veltrane::transport::vmess
