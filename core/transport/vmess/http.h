// The HTTP/1.1 obfuscation carrier: the first write goes out as the body
// of an HTTP/1.1 request, the first read skips one response head; after
// that the stream is raw.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"

#include <map>
#include <string>
#include <vector>

namespace veltrane::transport::vmess {

struct HTTPConfig {
  std::string Method;             // empty: GET
  std::string Host;               // unless Headers has "Host" values
  std::vector<std::string> Path;  // one picked at random; empty: "/"
  std::map<std::string, std::vector<std::string>> Headers;
};

// The most a response head may take.
inline constexpr size_t kMaxResponseHead = 64 * 1024;
inline constexpr const char* kHTTPUserAgent = "Mozilla/5.0";

// The size of the response head at the front of b, its empty line included
// (lines end in LF, with or without CR); 0 while incomplete; an error once
// the head passes kMaxResponseHead.
Result<size_t> ResponseHeadSize(std::span<const uint8_t> b);

// The request head written in front of an n-byte payload.
std::string RequestHead(const HTTPConfig& cfg, size_t n);

class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr c, HTTPConfig cfg);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // The failure of the head skip, when the first read failed there.
  Error HeadErr() const { return headErr_; }

 private:
  HTTPConfig cfg_;
  // Read side: the head is skipped; bytes read behind it.
  bool rhandshake_ = false;
  std::vector<uint8_t> rest_;
  size_t restOff_ = 0;
  Error headErr_;
  // Write side.
  bool whandshake_ = false;
};

}  // namespace veltrane::transport::vmess
