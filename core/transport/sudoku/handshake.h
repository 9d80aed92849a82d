// The sudoku handshake: the codec assembly over the raw stream, the record
// layer under pre-shared keys, the KIP hellos with ephemeral X25519 keys,
// the switch to session keys, and the first session message. The server
// finds the client's table by probing its first bytes and refuses stale or
// replayed hellos; every failure after it began reading can be replayed to
// a fallback.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/transport/sudoku/config.h"
#include "core/transport/sudoku/crypto/record.h"
#include "core/transport/sudoku/kip.h"
#include "core/transport/sudoku/obfs/sudoku/codec.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace veltrane::sudoku {

// The clock and the random source of a handshake; tests inject both.
struct HandshakeEnv {
  std::function<int64_t()> UnixNow;                        // wall clock, seconds
  std::function<std::chrono::steady_clock::time_point()> Monotonic;
  RandomSource Random;
  // Seeds of the codec streams' generators, in the order the streams are
  // made; none draws each from the system.
  std::function<uint64_t()> CodecSeed;
  // The replay guard; none is the process-wide one.
  class ReplayGuard* Guard = nullptr;
  static HandshakeEnv System();
};

inline constexpr std::string_view kPSKLabelC2S = "sudoku-psk-c2s";
inline constexpr std::string_view kPSKLabelS2C = "sudoku-psk-s2c";
inline constexpr std::string_view kSessionLabelC2S = "sudoku-session-c2s";
inline constexpr std::string_view kSessionLabelS2C = "sudoku-session-s2c";
inline constexpr int64_t kMaxClockSkewSeconds = 60;
// Longer than the clock window on both sides, so a hello that still passes
// the clock check is still remembered.
inline constexpr std::chrono::seconds kReplayTTL{121};
inline constexpr size_t kMaxProbeCandidates = 255;
inline constexpr size_t kMaxProbeBytes = 65536;

struct DirectionalBases {
  std::vector<uint8_t> c2s, s2c;
};
DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
DirectionalBases DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                               std::span<const uint8_t> nonce);

// A stream that reads from one object and writes to another; the server
// may replace its writer before the first byte goes down.
class DirectionalConn final : public net::WrapperConn {
 public:
  DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, net::ConnPtr writer)
      : net::WrapperConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return reader_->Read(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override { return writer_->Write(b); }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // The half-close falls back to a full close below.
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override { return conn_->CanCloseWrite() ? conn_->CloseWrite() : conn_->Close(); }
  void SetWriter(net::ConnPtr w) { writer_ = std::move(w); }

 private:
  net::ConnPtr reader_, writer_;
};

// The client's stream over the raw connection for a table.
net::ConnPtr BuildClientObfsConn(const net::ConnPtr& raw, const ProtocolConfig& cfg, const TablePtr& table,
                                 const HandshakeEnv& env);
// The server's downlink writer for a table.
net::ConnPtr NewServerDownlinkWriter(const net::ConnPtr& raw, const ProtocolConfig& cfg, const TablePtr& table,
                                     const HandshakeEnv& env);

struct ClientTablePick {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg, const RandomSource& rnd);

// The record stream, ready for the first session message. On failure the
// raw connection is closed when the KIP exchange had begun.
asio::awaitable<Result<std::shared_ptr<RecordConn>>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg,
                                                                     HandshakeEnv env = HandshakeEnv::System());

struct HandshakeMeta {
  std::string UserHash;
};

// A connection on which an HTTP-mask front already ran the handshake says
// so, and names the client's user hash; the server handshake then passes
// it through untouched.
class EarlyHandshakeUserHash {
 public:
  virtual ~EarlyHandshakeUserHash() = default;
  virtual std::string HTTPMaskEarlyHandshakeUserHash() const = 0;
};

struct ServerHandshakeResult {
  // The session stream: the record layer, or the stream an early
  // handshake already wrapped.
  net::ConnPtr Conn;
  HandshakeMeta Meta;
  Error Err;
  // Failures that may go to a fallback: the bytes taken from the client so
  // far, in order.
  bool Suspicious = false;
  std::function<std::vector<uint8_t>()> GetBufferedAndRecorded;
  // The first flight opens under none of the key's tables or records: a
  // wrong key, or a stranger's bytes. Not a client that left or said
  // nothing, nor a replay, a skewed clock or a broken hello that opened.
  bool WrongKey = false;
};
asio::awaitable<ServerHandshakeResult> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg,
                                                       HandshakeEnv env = HandshakeEnv::System());

enum class SessionType { TCP = 0, UoT = 1, Multiplex = 2 };
struct ServerSession {
  SessionType Type = SessionType::TCP;
  std::string Target;
  std::string UserHash;
};
asio::awaitable<Result<ServerSession>> ReadServerSession(net::Conn& c, const HandshakeMeta* meta);

// The nonces admitted per user key; process-wide.
class ReplayGuard {
 public:
  bool Allow(std::string_view user, std::chrono::steady_clock::time_point now, const std::array<uint8_t, 16>& nonce);
  static ReplayGuard& Global();
  size_t UsersForTest();

 private:
  struct NonceSet {
    std::map<std::array<uint8_t, 16>, std::chrono::steady_clock::time_point> m;
    std::chrono::steady_clock::time_point lastPrune{};
  };
  std::mutex mu_;
  std::map<std::string, NonceSet, std::less<>> users_;
};

}  // namespace veltrane::sudoku
