#include "core/hub/route/websocket.h"

#include "core/common/net/websocket.h"
#include "core/hub/route/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace veltrane::hub::route {

namespace {

asio::awaitable<Error> HandshakeError(ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(message.size()));
  co_await w.Send(status, message);
  co_return Error::New(std::string(message));
}

bool ConnectionUpgrade(const std::string& v) {
  if (v == "Upgrade") return true;
  std::string lo = v;
  for (char& c : lo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lo.find("upgrade") != std::string::npos;
}

}  // namespace

bool IsWebSocketRequest(const Request& req) { return req.Headers.Get("Upgrade") == "websocket"; }

asio::awaitable<Result<net::ConnPtr>> wsUpgrade(Request& req, ResponseWriter& w) {
  if (req.Method != "GET") co_return co_await HandshakeError(w, 405, "handshake error: bad HTTP request method");
  if (req.ProtoMajor < 1 || (req.ProtoMajor == 1 && req.ProtoMinor < 1)) {
    co_return co_await HandshakeError(w, 505, "handshake error: bad HTTP protocol version");
  }
  if (req.Host.empty()) co_return co_await HandshakeError(w, 400, "handshake error: bad Host header");
  if (!listener::http::EqualFold(req.Headers.Get("Upgrade"), "websocket")) {
    co_return co_await HandshakeError(w, 400, "handshake error: bad Upgrade header");
  }
  if (!ConnectionUpgrade(req.Headers.Get("Connection"))) {
    co_return co_await HandshakeError(w, 400, "handshake error: bad Connection header");
  }
  const std::string key = req.Headers.Get("Sec-WebSocket-Key");
  if (key.size() != 24) co_return co_await HandshakeError(w, 400, "handshake error: bad Sec-WebSocket-Key header");
  if (req.Headers.Get("Sec-WebSocket-Version") != "13") {
    const bool present = req.Headers.Has("Sec-WebSocket-Version");
    if (present) w.Headers().Set("Sec-WebSocket-Version", "13");
    co_return co_await HandshakeError(w, present ? 426 : 400, "handshake error: bad Sec-WebSocket-Version header");
  }
  auto conn = w.Hijack();
  if (!conn) co_return co_await HandshakeError(w, 500, conn.error().Message());
  (*conn)->SetDeadline(net::kNoDeadline);
  std::string head = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: {}\r\nUpgrade: websocket\r\n\r\n",
      net::GetWebSocketSecAccept(key));
  auto r = co_await (*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (r.ec) {
    (*conn)->Close();
    co_return Error(r.ec);
  }
  co_return *conn;
}

size_t wsFrameHeader(uint8_t opcode, uint64_t length, std::span<uint8_t, 14> out) {
  out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  if (length <= 125) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

asio::awaitable<Error> wsWriteServerMessage(net::Conn& c, uint8_t opcode, std::span<const uint8_t> payload) {
  std::array<uint8_t, 14> header{};
  const size_t n = wsFrameHeader(opcode, payload.size(), header);
  auto r = co_await c.Write(std::span<const uint8_t>(header.data(), n));
  if (r.ec) co_return Error(r.ec);
  if (payload.empty()) co_return Error();
  auto p = co_await c.Write(payload);
  co_return p.ec ? Error(p.ec) : Error();
}

asio::awaitable<Error> wsWriteServerText(net::Conn& c, std::string_view payload) {
  co_return co_await wsWriteServerMessage(
      c, 1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

RecordSink::~RecordSink() {
  if (conn_) conn_->Close();
}

asio::awaitable<std::optional<RecordSink>> RecordSink::Open(Request& req, ResponseWriter& w) {
  if (IsWebSocketRequest(req)) {
    auto conn = co_await wsUpgrade(req, w);
    if (!conn) co_return std::nullopt;
    co_return RecordSink(w, std::move(*conn));
  }
  w.Headers().Set("Content-Type", "application/json");
  co_return RecordSink(w, nullptr);
}

asio::awaitable<Error> RecordSink::Send(std::string_view record) {
  if (conn_) co_return co_await wsWriteServerText(*conn_, record);
  co_return co_await w_.Stream(record);
}

}  // namespace veltrane::hub::route
