// The sudoku record layer: everything written leaves as AEAD records
// (length, epoch, sequence, ciphertext) under a per-epoch key derived from a
// directional base key; reading checks each record's position before it
// decrypts it, so replayed, reordered or dropped records end the stream.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::crypto {
class Aead;
}

namespace veltrane::sudoku {

// Where counters come from: fills b, false when the source fails. Tests
// inject a fixed sequence.
using RandomSource = std::function<bool(std::span<uint8_t>)>;
RandomSource SystemRandom();

inline constexpr std::string_view kRecordKeyLabel = "sudoku-record1";
inline constexpr size_t kRecordHeaderSize = 12;  // epoch and sequence
inline constexpr size_t kMaxRecordPayload = 65507;
inline constexpr int64_t kEpochBytes = 33554432;  // 32 MiB per epoch
inline constexpr uint32_t kMaxEpochJump = 8;

// The key of one epoch: HMAC-SHA256(base, label || method || epoch).
std::vector<uint8_t> DeriveEpochKey(std::span<const uint8_t> base, std::string_view method, uint32_t epoch);

// The codes a record read or write fails with; the full text (with the
// numbers) is the connection's LastError.
enum class RecordErrc {
  frame_too_short = 1,
  replayed_epoch,
  out_of_order,
  epoch_jump,
  decryption_failed,
  unsupported_cipher,
  random_failed,
};
std::error_code make_error_code(RecordErrc e) noexcept;

class RecordConn final : public net::WrapperConn {
 public:
  // method: "aes-128-gcm", "chacha20-poly1305" (also for ""), "none";
  // others fail at first use. Base keys of 32 bytes or more.
  static Result<std::shared_ptr<RecordConn>> New(net::ConnPtr inner, std::string method, std::span<const uint8_t> sendBase,
                                                 std::span<const uint8_t> recvBase, RandomSource rnd = SystemRandom());
  RecordConn(net::ConnPtr inner, std::string method, RandomSource rnd);
  ~RecordConn() override;

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override {
    if (!conn_->CanCloseWrite()) return {};
    return conn_->CloseWrite();
  }
  size_t WriteChunk() const override { return method_ == "none" ? 0 : kMaxRecordPayload; }

  // New base keys for both directions; both start afresh and undelivered
  // plaintext is dropped. Waits for a read or write in progress.
  asio::awaitable<Error> Rekey(std::span<const uint8_t> sendBase, std::span<const uint8_t> recvBase);
  // The full text of the last record error.
  Error LastError() const;
  const std::string& method() const { return method_; }

  // Test access to the counters.
  uint32_t SendEpoch() const { return sendEpoch_; }
  uint64_t SendSeq() const { return sendSeq_; }
  void SetSendCountersForTest(uint32_t epoch, uint64_t seq, int64_t bytes) {
    sendEpoch_ = epoch;
    sendSeq_ = seq;
    sendBytes_ = bytes;
  }

 private:
  Error ResetTrafficState();
  Error EnsureSend();
  Error EnsureRecv(uint32_t epoch);
  Error ValidateRecvPosition(uint32_t epoch, uint64_t seq) const;
  std::error_code Fail(RecordErrc code, Error text);

  std::string method_;
  RandomSource rnd_;
  runtime::AsyncMutex writeMu_, readMu_;
  std::vector<uint8_t> baseSend_, baseRecv_;
  std::unique_ptr<crypto::Aead> sendAEAD_, recvAEAD_;
  uint32_t sendAEADEpoch_ = 0, recvAEADEpoch_ = 0;
  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  int64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  // A record being read: what has arrived of it stays here when a read is
  // cancelled.
  std::vector<uint8_t> in_;
  size_t inLen_ = 0;
  std::vector<uint8_t> writeFrame_;
  mutable std::mutex errMu_;
  Error lastErr_;
};

}  // namespace veltrane::sudoku

namespace std {
template <>
struct is_error_code_enum<veltrane::sudoku::RecordErrc> : true_type {};
}  // namespace std
