// The OpenVPN client's shared vocabulary: transports, data ciphers, HMAC
// digests and compression settings, read the same way by the configuration,
// the key exchange, the control-channel protection and the data channel.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::transport::openvpn {

inline constexpr std::array<std::string_view, 7> kSupportedCiphers = {
    "AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "CHACHA20-POLY1305"};
inline constexpr std::array<std::string_view, 5> kSupportedDigests = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};

std::string normalizeProto(std::string_view s);
std::string normalizeCipher(std::string_view s);
std::string normalizeAuth(std::string_view s);
std::string normalizeCompLZO(std::string_view s);

enum class Digest { kMD5, kSHA1, kSHA256, kSHA384, kSHA512 };

struct DataChannelAuth {
  Digest digest;
  size_t size;  // HMAC output and key length in bytes
};

size_t DigestSize(Digest d);

// The digest table, matched exactly: "unsupported openvpn auth %q" otherwise.
Result<DataChannelAuth> newDataChannelAuth(std::string_view name);

}  // namespace veltrane::transport::openvpn
