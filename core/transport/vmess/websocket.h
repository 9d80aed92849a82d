// The WebSocket carrier of the V2-family outbounds: one proxied stream in
// one WebSocket connection (RFC 6455 binary frames), or in a bare HTTP/1.1
// upgrade without framing. Early data (the first payload bytes) can travel
// inside the upgrade request. TLS, when wanted, is the caller's layer below.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/sync.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::vmess {

struct WebsocketConfig {
  std::string Host;  // the request's host, unless a Host header is given
  std::string Port;
  std::string Path;  // may hold a query; "ed=<n>" asks for early data
  std::map<std::string, std::vector<std::string>> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;  // empty: early data goes on the path
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The largest frame header: 2 bytes, a 64-bit length, a mask key.
inline constexpr size_t kMaxFrameHeader = 14;

// Writes the header of a FIN frame with opcode and an n-byte payload into
// out (kMaxFrameHeader bytes): 2, 4 or 10 bytes, 4 more with a mask key
// (client side). Returns its size.
size_t PutFrameHeader(uint8_t* out, uint8_t opcode, uint64_t n, bool masked, uint32_t maskKey);

// One frame header at the front of b: its size (0 while incomplete), the
// opcode, FIN, the payload length and the mask key when masked.
struct FrameHeader {
  size_t size = 0;
  uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  uint32_t maskKey = 0;
  uint64_t length = 0;
};
// A control frame longer than 125 bytes or fragmented is refused.
Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t> b);

// A response head: the status code and text ("101 Switching Protocols"),
// and its headers in order.
struct ResponseHead {
  int status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t size = 0;  // bytes of the head, its empty line included; 0 while incomplete
  std::string Get(std::string_view name) const;  // the first value, any case of name
};
// Refuses a head over 64 KiB or a malformed status line.
Result<ResponseHead> ParseResponseHead(std::span<const uint8_t> b);
// The upgrade is taken: 101, "Connection: upgrade" and "Upgrade:
// websocket" (values in any case); else "unexpected status: <text>".
Error CheckUpgradeResponse(const ResponseHead& h);

// One WebSocket connection over c: binary frames out (masked on the client
// side), every data frame's payload in (continuations included) as one byte
// stream; pings are answered, a close frame ends the stream. Frame writes
// (data and control replies) are serialised. Close sends a close frame with
// status 1000, then closes c.
class WebsocketConn final : public net::WrapperConn {
 public:
  WebsocketConn(net::ConnPtr c, bool client);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing goes through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  std::error_code Close() override;

 private:
  asio::awaitable<std::error_code> writeFrame(uint8_t opcode, std::span<const uint8_t> b);
  bool client_;
  uint8_t hdr_[kMaxFrameHeader] = {};
  size_t hdrHave_ = 0;
  FrameHeader cur_;
  uint64_t remain_ = 0;
  bool inFrame_ = false;
  std::vector<uint8_t> control_;
  std::vector<uint8_t> wbuf_;
  net::AsyncMutex writeMu_;
  bool ended_ = false;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

// "ed=<n>" taken from the path's query into MaxEarlyData, with the early
// data then carried in "Sec-WebSocket-Protocol"; a value that is not a
// decimal number stays.
void TakeEarlyDataParameter(WebsocketConfig& cfg);
// The upgrade request (with early-data text when not empty).
std::string UpgradeRequest(const WebsocketConfig& cfg, const std::string& key, const std::string& earlyData);

// The client over c (already dialled, TLS already on it). With early data
// nothing is sent until the first write, which dials with its first bytes;
// the dial then runs under its own context, not ctx.
asio::awaitable<Result<net::ConnPtr>> StreamWebsocketConn(Context::Ptr ctx, net::ConnPtr c, WebsocketConfig cfg);

// The server's end of an upgrade on c: reads the request, answers 101
// (with Sec-WebSocket-Accept unless the request is the bare HTTP upgrade,
// "Upgrade: websocket" with no key) and returns the stream, early data from
// "Sec-WebSocket-Protocol" (either Base64 alphabet) in front of it. Only a
// GET upgrade on path (the query aside; empty: any path) switches: another
// path is answered 404, any other request 400, and the error is returned.
struct ServerUpgrade {
  net::ConnPtr conn;
  std::string path;
  bool httpUpgrade = false;
};
asio::awaitable<Result<ServerUpgrade>> StreamUpgradedWebsocketConn(net::ConnPtr c, std::string_view path = {});

}  // namespace veltrane::transport::vmess
