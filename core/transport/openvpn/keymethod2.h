// The key method 2 exchange that follows the control channel's TLS
// handshake: the records both sides send, the client's options string and
// peer-info text, and the derivation of the data-channel keys with the TLS
// 1.0 pseudo-random function.
#pragma once

#include "core/common/errors/error.h"
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/names.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> preMaster{};  // only the client's is ever filled
  std::array<uint8_t, 32> random1{};
  std::array<uint8_t, 32> random2{};
};

struct KeySource2 {
  KeySource client;
  KeySource server;
};

struct KeyMethod2Record {
  KeySource2 sources;
  std::string options;
  std::string username;
  std::string password;  // or an auth token; never logged
  std::string peerInfo;
};

struct KeyMaterial {
  std::vector<uint8_t> sendCipherKey;
  std::vector<uint8_t> sendHMACKey;  // 64 bytes
  std::vector<uint8_t> recvCipherKey;
  std::vector<uint8_t> recvHMACKey;  // 64 bytes
};

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
Result<std::vector<uint8_t>> MarshalClient(const KeyMethod2Record* r);

struct ParsedServerRecord {
  KeyMethod2Record record;
  size_t consumed = 0;
};
Result<ParsedServerRecord> ParseServerKeyMethod2RecordConsumed(std::span<const uint8_t> b);

struct RecordCompleteResult {
  bool complete = false;
  size_t length = 0;
};
RecordCompleteResult RecordComplete(std::span<const uint8_t> b);

// "key method 2 packet too short" and "openvpn string truncated": more bytes
// may still complete the record.
const Error& ErrKeyMethod2TooShort();
const Error& ErrOpenVPNStringTruncated();

struct StringAt {
  std::string text;
  size_t next = 0;
};
// On failure the offset stays where it was (returned with the error's caller).
Result<StringAt> readOpenVPNString(std::span<const uint8_t> b, size_t i);
Result<StringAt> readKM2TrailingString(std::span<const uint8_t> b, size_t i);
bool looksLikeFollowingTLSControl(std::span<const uint8_t> b);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);
std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& dataCiphers,
                                  std::string_view compLZO, const std::map<std::string, std::string>& peerInfo);

Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& sources, const SessionID& clientSession,
                                            const SessionID& serverSession, size_t cipherKeyLength);

std::vector<uint8_t> hmacSum(Digest d, std::span<const uint8_t> key, std::span<const uint8_t> data);
std::vector<uint8_t> pHash(Digest d, std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t n);
Error openvpnPRF(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed1,
                 std::span<const uint8_t> seed2, const SessionID* clientSession, const SessionID* serverSession,
                 std::span<uint8_t> out);

}  // namespace veltrane::transport::openvpn
