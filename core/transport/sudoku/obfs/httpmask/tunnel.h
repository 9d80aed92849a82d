// What the HTTP tunnel modes share: the mode names, the disguising headers
// of stream and poll requests, the WebSocket token and the early handshake
// hook of the server.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/httputils/header.h"
#include "core/common/net/conn.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sudoku::httpmask {

// "stream", "poll", "auto" or "ws"; every other text is "legacy".
std::string NormalizeTunnelMode(std::string_view mode);

// The browser-like headers of every stream and poll request, each replacing
// earlier values of its name; nothing when h is null.
void ApplyTunnelHeaders(httputils::HeaderMap* h, std::string_view headerHost, std::string_view mode);

// The label hashed in front of the key of the tunnel token (24 bytes).
inline constexpr std::string_view kTunnelAuthLabel = "sudoku-httpmask-token-v1";

// The stateless token of the WebSocket mode: the issue time and a MAC over
// mode, method, path and that time, accepted within the clock skew.
class TunnelAuth {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Null for a key that is empty after trimming: no authentication. A skew
  // of zero or less is 60 s.
  static std::shared_ptr<const TunnelAuth> New(std::string_view key, std::chrono::nanoseconds skew);

  // 32 characters of unpadded URL-safe base64.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path, TimePoint now) const;
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t issued) const;
  bool VerifyValue(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                   TimePoint now) const;

  const std::array<uint8_t, 32>& Key() const { return key_; }
  std::chrono::seconds Skew() const { return skew_; }

 private:
  std::array<uint8_t, 32> key_{};
  std::chrono::seconds skew_{60};
};

// The token of auth, empty without authentication.
std::string TunnelToken(const TunnelAuth* auth, std::string_view mode, std::string_view method,
                        std::string_view path, TunnelAuth::TimePoint now);
// Without authentication every value passes.
bool VerifyTunnelValue(const TunnelAuth* auth, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, TunnelAuth::TimePoint now);

// Puts an early handshake's session keys on a tunnel connection; a null
// result without error keeps the connection given.
using WrapConnFunc = std::function<Result<net::ConnPtr>(net::ConnPtr)>;

// A client's early handshake riding the tunnel's opening request: the
// payload for "ed", what to do with the server's reply, and how to key the
// finished tunnel (when Ready, or Ready is absent).
struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<asio::awaitable<Error>(std::vector<uint8_t> response)> HandleResponse;
  std::function<bool()> Ready;
  WrapConnFunc WrapConn;
};

// The server's answer to a client's early handshake. WrapConn returns the
// keyed connection, which names the client's user hash to the server
// handshake (sudoku::EarlyHandshakeUserHash), so that no second handshake
// runs; a null result keeps the tunnel connection as it is.
struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  WrapConnFunc WrapConn;
};

// The early handshake hook of the tunnel server.
struct TunnelServerEarlyHandshake {
  std::function<asio::awaitable<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t> payload)> Prepare;
};

}  // namespace veltrane::sudoku::httpmask
