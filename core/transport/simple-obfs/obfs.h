// The two disguises of the simple-obfs plug-in protocol, both sides: "http"
// sends the client's first write as the body of a WebSocket upgrade request
// and puts a 101 response in front of the server's first write; "tls" sends
// the first writes inside a TLS 1.2 ClientHello and ServerHello and frames
// everything after them as application-data records. Nothing is encrypted.
// Every reader keeps what it has read of a head, a skip or a length across
// a cancelled read.
#pragma once

#include "core/common/net/conn.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::transport::simpleobfs {

// Limits of what a peer may send before the stream proper.
inline constexpr size_t kMaxResponseHead = 32768;
inline constexpr size_t kMaxRequestHead = 65536;
inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr size_t kMaxRecordPayload = 16384;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Skips and two-byte big-endian lengths read across calls.
class RecordReader {
 public:
  // Bytes to discard before the next length.
  void Skip(size_t n) { skip_ += n; }
  // Discards what is to be skipped, then reads the length; nothing lost
  // when a read is cancelled.
  asio::awaitable<std::error_code> Length(net::Conn& c, uint16_t& out);

 private:
  size_t skip_ = 0;
  uint8_t len_[2] = {};
  size_t lenHave_ = 0;
};

class HTTPObfs final : public net::WrapperConn {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  std::string host_, port_;
  std::vector<uint8_t> head_;  // the response head as far as it came
  std::vector<uint8_t> rest_;  // bytes behind the head, not yet handed out
  size_t offset_ = 0;
  bool firstRequest_ = true, firstResponse_ = true;
};

class HTTPObfsServer final : public net::WrapperConn {
 public:
  explicit HTTPObfsServer(net::ConnPtr c);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  asio::awaitable<std::error_code> readRequest();
  std::vector<uint8_t> in_;  // the request as far as it came, then what follows it
  size_t bodyStart_ = 0, bodyLen_ = 0;
  bool headDone_ = false;
  size_t offset_ = 0;  // handed out of in_ behind the head
  bool firstRequest_ = true, firstResponse_ = true;
};

class TLSObfs final : public net::WrapperConn {
 public:
  TLSObfs(net::ConnPtr c, std::string server, Clock now = {});
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  std::string server_;
  Clock now_;
  RecordReader rr_;
  size_t remain_ = 0;
  bool firstRequest_ = true;
};

class TLSObfsServer final : public net::WrapperConn {
 public:
  explicit TLSObfsServer(net::ConnPtr c);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  enum class Phase { kTicket, kNameLength, kRecords };
  RecordReader rr_;
  Phase phase_ = Phase::kTicket;
  size_t remain_ = 0;
  bool firstResponse_ = true;
};

net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port);
net::ConnPtr NewHTTPObfsServer(net::ConnPtr c);
net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server, Clock now = {});
net::ConnPtr NewTLSObfsServer(net::ConnPtr c);

// The message templates, for tests.
std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> data, std::string_view server, uint32_t unixTime);
std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> data, uint32_t unixTime);

}  // namespace veltrane::transport::simpleobfs
