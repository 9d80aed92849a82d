// The early handshake: the key exchange carried inside an HTTP tunnel's
// opening request and its answer. Both sides run the ordinary codec and
// record layer on memory connections, so the bytes equal what the client
// and server handshakes would put on a raw stream; afterwards the tunnel
// stream is wrapped straight into the session record layer.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/transport/sudoku/config.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::sudoku {

// The hooks a tunnel client carries: the bytes for its opening request,
// what to do with the server's answer, and how to wrap the finished tunnel.
struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<asio::awaitable<Error>(std::vector<uint8_t> response)> HandleResponse;
  // Absent counts as ready.
  std::function<bool()> Ready;
  std::function<Result<net::ConnPtr>(net::ConnPtr tunnel)> WrapConn;
};

struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  std::function<Result<net::ConnPtr>(net::ConnPtr tunnel)> WrapConn;
  std::string UserHash;  // lowercase hex, 16 characters
};

// What a tunnel server calls with a request's early payload; an error
// refuses the request.
struct TunnelServerEarlyHandshake {
  std::function<asio::awaitable<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t> request)> Prepare;
};

// A tunnel stream that finishes opening after the handshake (the HTTP
// tunnel's queued connection); the multiplex client waits for it before its
// first frame.
class HTTPMaskReadyWaiter {
 public:
  virtual ~HTTPMaskReadyWaiter() = default;
  virtual asio::awaitable<Error> WaitHTTPMaskReady(Context::Ptr ctx) = 0;
};

struct EarlyCodecConfig {
  std::string PSK;   // the client seed on the client, the server seed on the server
  std::string AEAD;  // empty: the record layer's default
  bool EnablePureDownlink = true;
  int PaddingMin = 0;
  int PaddingMax = 0;
};
// A protocol configuration's early codec settings with the side's seed
// (ClientAEADSeed or ServerAEADSeed of its key).
EarlyCodecConfig EarlyCodecOf(const ProtocolConfig& cfg, std::string psk);

// The clock and random source of the early exchange; tests inject both.
struct EarlyEnv {
  std::function<int64_t()> UnixNow;
  std::function<bool(std::span<uint8_t>)> Random;
  // Seeds of the codec streams' generators; none draws each from the
  // system.
  std::function<uint64_t()> CodecSeed;
  static EarlyEnv System();
};

// Returns true when the nonce of that user may be used (and remembers it).
using EarlyReplayCheck =
    std::function<bool(const std::string& userHash, std::chrono::steady_clock::time_point now,
                       const std::array<uint8_t, 16>& nonce)>;

class EarlyClientState {
 public:
  std::vector<uint8_t> RequestPayload;

  asio::awaitable<Error> ProcessResponse(std::vector<uint8_t> response);
  bool Ready() const { return responseSet_; }
  // A fresh codec and session record layer on each call.
  Result<net::ConnPtr> WrapConn(net::ConnPtr tunnel) const;

  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::array<uint8_t, 16> nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  std::vector<uint8_t> sessionC2S_, sessionS2C_;
  bool responseSet_ = false;
  ~EarlyClientState();
};

class EarlyServerState {
 public:
  std::vector<uint8_t> ResponsePayload;
  std::string UserHash;

  Result<net::ConnPtr> WrapConn(net::ConnPtr tunnel) const;

  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::vector<uint8_t> sessionC2S_, sessionS2C_;
  ~EarlyServerState();
};

asio::awaitable<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(
    EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
    uint32_t features, EarlyEnv env = EarlyEnv::System());

asio::awaitable<Result<ClientEarlyHandshake>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
    uint32_t features, EarlyEnv env = EarlyEnv::System());

// Tries the candidates in order; when all fail, the first one's error.
asio::awaitable<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(
    EarlyCodecConfig cfg, EarlyReplayCheck replay, std::vector<TablePtr> candidates, std::vector<uint8_t> payload,
    EarlyEnv env = EarlyEnv::System());

TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(EarlyCodecConfig cfg, std::vector<TablePtr> candidates,
                                                           EarlyReplayCheck replay, EarlyEnv env = EarlyEnv::System());

// The replay check the listener hands to the tunnel: the process-wide
// guard of the handshake.
EarlyReplayCheck GlobalEarlyReplayCheck();

}  // namespace veltrane::sudoku
