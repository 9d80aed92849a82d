// A stream connection over WebSocket frames (RFC 6455) for the ws tunnel
// mode: each write is one binary frame, reads hand out payload bytes with no
// message boundaries, pings are answered and a close frame ends reading.
// Payload goes straight into the caller's buffer, so no frame is ever held
// whole in memory; text frames are not checked for UTF-8.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/sync.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include <array>
#include <chrono>
#include <string>
#include <memory>
#include <vector>

namespace veltrane::sudoku::httpmask {

class WSStreamConn : public net::WrapperConn {
 public:
  // client: this end masks what it sends and takes only unmasked frames.
  WSStreamConn(net::ConnPtr c, bool client) : WrapperConnT(std::move(c)), client_(client) {}

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  // One final binary frame, written whole.
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // Sends a close frame with status 1000 and closes the connection without
  // waiting for the peer's.
  std::error_code Close() override;

  // The frame header (and mask key) of one frame.
  static std::string FrameHeader(uint8_t opcode, size_t len, bool masked, const std::array<uint8_t, 4>& key);

 private:
  asio::awaitable<std::error_code> readHeader();
  asio::awaitable<std::error_code> control(uint8_t op, std::vector<uint8_t> payload);
  static size_t headNeed(std::span<const uint8_t> h);
  asio::awaitable<std::error_code> writeFrame(uint8_t op, std::span<const uint8_t> payload);
  static asio::awaitable<void> closeTask(std::shared_ptr<WSStreamConn> self);

  bool client_;
  net::AsyncMutex wmu_;
  uint64_t left_ = 0;      // payload still to read of the current data frame
  bool masked_ = false;
  uint32_t mask_ = 0;       // the key for the next payload byte, as MaskWebSocket takes it
  bool inMessage_ = false;  // a fragmented message is open
  std::vector<uint8_t> head_;  // a frame head gathered so far
  bool closedByPeer_ = false;
  bool closing_ = false;
};

// Where a ws tunnel goes: the URL host (with the port), the Host header
// (without a default port) and the TLS server name.
struct WSTarget {
  std::string urlHost, headerHost, serverName;
};
// serverAddress is host:port, or a host alone (port 443 with TLS, else
// 80); a non-empty override replaces the host, and its port the port.
// "invalid server address \"...\": ..." for one that does not split.
Result<WSTarget> NormalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);

// The opening handshake of the ws mode over conn: GET of "/ws" under the
// path root, with the tunnel token (header and "auth" query) when authKey
// is not blank. Frames right behind the 101 are read first.
// With an early handshake its payload goes in the "ed" query, the 101's
// X-Sudoku-Early value to HandleResponse, and WrapConn keys the result.
asio::awaitable<Result<net::ConnPtr>> OpenWebSocketTunnel(net::ConnPtr conn, WSTarget target, bool tls,
                                                          std::string pathRoot, std::string authKey,
                                                          std::chrono::system_clock::time_point now,
                                                          const ClientEarlyHandshake* early = nullptr);

}  // namespace veltrane::sudoku::httpmask
