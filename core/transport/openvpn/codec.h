// OpenVPN packet kinds and the control packet's two encodings: the plain
// body after the session id, and the whole packet with its 9-byte header,
// sent as it stands or handed to a ControlCryptor (tls-auth, tls-crypt).
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::transport::openvpn {

using Opcode = uint8_t;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V1 = 1;
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V1 = 2;
inline constexpr Opcode P_CONTROL_SOFT_RESET_V1 = 3;
inline constexpr Opcode P_CONTROL_V1 = 4;
inline constexpr Opcode P_ACK_V1 = 5;
inline constexpr Opcode P_DATA_V1 = 6;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V2 = 7;
inline constexpr Opcode P_CONTROL_HARD_RESET_SERVER_V2 = 8;
inline constexpr Opcode P_DATA_V2 = 9;
inline constexpr Opcode P_CONTROL_HARD_RESET_CLIENT_V3 = 10;
inline constexpr Opcode P_CONTROL_WKC_V1 = 11;

std::string_view OpcodeString(Opcode op);
bool IsControlOpcode(Opcode op);
// Control opcodes other than P_ACK_V1: they carry a message id and payload.
bool CarriesMessage(Opcode op);

inline constexpr size_t kMaxAckIDs = 8;
inline constexpr size_t kControlHeaderSize = 9;

using SessionID = std::array<uint8_t, 8>;

struct ControlPacket {
  Opcode opcode = 0;
  uint8_t keyID = 0;
  SessionID localSession{};
  std::vector<uint32_t> ackIDs;
  SessionID ackRemoteSession{};
  uint32_t messageID = 0;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point receivedAt{};
};

// The control-channel protection seen from the codec; implementations keep
// no state between calls, so several tasks may share one.
class ControlCryptor {
 public:
  struct Unwrapped {
    std::vector<uint8_t> header;
    uint32_t packetID = 0;
    uint32_t time = 0;
    std::vector<uint8_t> body;
  };
  virtual ~ControlCryptor() = default;
  virtual Result<Unwrapped> Unwrap(std::span<const uint8_t> wire) const = 0;
  virtual Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                            std::span<const uint8_t> body) const = 0;
};

Result<std::vector<uint8_t>> EncodePlain(const ControlPacket& p);
Result<std::vector<uint8_t>> Encode(const ControlPacket& p, const ControlCryptor* cryptor, uint32_t packetID,
                                    uint32_t time);

struct PlainBody {
  std::vector<uint32_t> ackIDs;
  SessionID ackRemoteSession{};
  uint32_t messageID = 0;
  std::vector<uint8_t> payload;
};
Result<PlainBody> DecodeControlPlain(Opcode op, std::span<const uint8_t> body);

struct DecodedControl {
  ControlPacket packet;
  uint32_t packetID = 0;
  uint32_t time = 0;
};
Result<DecodedControl> DecodeControlPacket(const ControlCryptor* cryptor, std::span<const uint8_t> wire);

// "openvpn packet dropped": a datagram whose send failed but whose loss need
// not end the session.
const Error& ErrPacketDropped();
// "openvpn packet dropped: <cause>"; Is matches both the sentinel and cause,
// and Cause gives cause.
Error packetDroppedError(const Error& cause);

}  // namespace veltrane::transport::openvpn
