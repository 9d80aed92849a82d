// The data channel of one key epoch: seals tunnelled IP packets into
// P_DATA_V1/P_DATA_V2 packets and opens received ones, with AES-GCM or
// ChaCha20-Poly1305, or AES-CBC with an HMAC; numbers what it sends and
// refuses replays with a 64-packet window. Beside it, the compression
// framing of received packets.
#pragma once

#include "core/transport/openvpn/keymethod2.h"
#include "core/transport/openvpn/names.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace veltrane::crypto {
class SessionAead;
}

namespace veltrane::transport::openvpn {

class HmacPool;

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
inline constexpr uint32_t kDataPacketIDLimit = 0xFF000000;

// The 64-packet sliding window of received packet ids.
class ReplayWindow {
 public:
  // False when id is replayed or older than the window; the window moves
  // only for accepted ids.
  bool Accept(uint32_t id);

 private:
  bool seen_ = false;
  uint32_t highest_ = 0;
  uint64_t window_ = 0;
};

class DataChannel {
 public:
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial* km, std::string_view cipher,
                                                  std::string_view auth, uint32_t peerID, uint8_t keyID);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> payload);
  // Opens packet in place; the payload returned is a part of it.
  Result<std::span<uint8_t>> Decrypt(std::span<uint8_t> packet);

  void MarkPeerActive();
  bool PeerActive() const;
  uint8_t keyID() const { return keyID_; }
  uint32_t peerID() const { return peerID_; }
  std::span<const uint8_t> header() const { return {header_.data(), headerSize_}; }
  bool aead() const { return sendAEAD_ != nullptr; }
  // Moves the send counter, so tests reach the rekey threshold.
  void SetSendPacketIDForTesting(uint32_t id);

 private:
  DataChannel() = default;
  Result<uint32_t> nextPacketID();
  Error acceptPacketID(uint32_t id);
  Error fillCBCIV(std::span<uint8_t> area);

  struct Cbc;
  std::unique_ptr<crypto::SessionAead> sendAEAD_, recvAEAD_;
  std::unique_ptr<Cbc> sendBlock_, recvBlock_;
  std::mutex sendCipherMu_, recvCipherMu_;  // the cipher contexts hold per-call state
  std::unique_ptr<HmacPool> sendMACPool_, recvMACPool_;
  size_t authSize_ = 0;
  std::array<uint8_t, 12> sendImplicitIV_{}, recvImplicitIV_{};
  uint8_t keyID_ = 0;
  uint32_t peerID_ = kNoPeerID;
  std::array<uint8_t, 4> header_{};
  size_t headerSize_ = 1;

  mutable std::mutex mu_;
  uint32_t sendPacketID_ = 0;
  bool recvEvidence_ = false;
  ReplayWindow replay_;

  std::mutex randMu_;
  std::vector<uint8_t> randBuf_;
  size_t randOffset_ = 0;
};

// 1 for P_DATA_V1, 4 for P_DATA_V2.
Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet);

inline constexpr uint8_t kLZOCompressed = 0x66;
inline constexpr uint8_t kLZONotCompressed = 0xFA;
inline constexpr size_t kLZOMaxOutput = 65536;

// The compression framing of a received payload: the payload behind the
// framing byte (a part of in), or its decompression into scratch (at most
// 65,536 bytes).
Result<std::span<const uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> in, std::vector<uint8_t>& scratch);

}  // namespace veltrane::transport::openvpn
