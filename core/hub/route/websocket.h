// The server side of the WebSocket streams: the upgrade handshake and the
// frame writer. The server writes frames and never reads any.
#pragma once

#include "core/hub/route/http.h"

#include <cstdint>
#include <span>
#include <string>

namespace veltrane::hub::route {

// Whether the request asks for a WebSocket (Upgrade exactly "websocket").
bool IsWebSocketRequest(const Request& req);

// Checks the handshake, takes the connection over and answers 101. On
// failure the error answer is already out and its message is the error.
asio::awaitable<Result<net::ConnPtr>> wsUpgrade(Request& req, ResponseWriter& w);

// The frame header of a final, unmasked frame: at most 14 bytes written to
// out, its length returned.
size_t wsFrameHeader(uint8_t opcode, uint64_t length, std::span<uint8_t, 14> out);

// One frame: its header in one write, the payload in a second.
asio::awaitable<Error> wsWriteServerMessage(net::Conn& c, uint8_t opcode, std::span<const uint8_t> payload);
asio::awaitable<Error> wsWriteServerText(net::Conn& c, std::string_view payload);

// Sends stream records either way the request chose: as WebSocket text
// messages or as lines of an endless plain answer.
class RecordSink {
 public:
  // The WebSocket form when conn is set.
  RecordSink(ResponseWriter& w, net::ConnPtr conn) : w_(w), conn_(std::move(conn)) {}
  ~RecordSink();
  // Chooses the transport: upgrades a WebSocket request (nothing when the
  // upgrade failed: its answer is out), else sets the plain form's type.
  static asio::awaitable<std::optional<RecordSink>> Open(Request& req, ResponseWriter& w);
  RecordSink(RecordSink&& o) noexcept : w_(o.w_), conn_(std::move(o.conn_)) {}
  asio::awaitable<Error> Send(std::string_view record);

 private:
  ResponseWriter& w_;
  net::ConnPtr conn_;
};

}  // namespace veltrane::hub::route
