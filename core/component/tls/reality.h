// The REALITY client: a shaped TLS 1.3 ClientHello whose session ID carries,
// sealed under a key agreed with the server's X25519 key, the time and the
// client's short ID. A REALITY server proves that it knows the key with an
// Ed25519 certificate whose signature is an HMAC of its public key; any
// other server is taken for the real site and talked to as a browser would.
// The primitives both sides share are here too.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/tlsconn.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace veltrane::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

inline constexpr size_t kRealitySessionIDOffset = 39;  // in the ClientHello message

// The session ID's 16 bytes of plaintext: 1, 8, 2, then the low 40 bits of
// the Unix time big-endian, then the short ID.
std::array<uint8_t, 16> RealitySessionPlaintext(uint64_t unix_seconds, const std::array<uint8_t, 8>& short_id);
// HKDF-SHA256 of the X25519 secret, salt the hello random's first 20 bytes,
// info "REALITY"; "nil auth_key" when the secret is empty.
Result<std::array<uint8_t, 32>> RealityAuthKey(std::span<const uint8_t, 32> shared, std::span<const uint8_t> random);
// Seals plaintext into the session ID of a ClientHello message whose session
// ID bytes are zero (they are its associated data).
Error RealitySealSessionID(std::span<const uint8_t, 32> auth_key, std::span<const uint8_t, 16> plaintext,
                           std::vector<uint8_t>& hello);
// The plaintext of a ClientHello's session ID, or none when it does not
// open under auth_key. hello is not changed.
std::optional<std::array<uint8_t, 16>> RealityOpenSessionID(std::span<const uint8_t, 32> auth_key,
                                                            std::span<const uint8_t> hello);
// HMAC-SHA512 of an Ed25519 public key: the REALITY certificate's signature.
std::array<uint8_t, 64> RealityCertificateSignature(std::span<const uint8_t, 32> auth_key,
                                                    std::span<const uint8_t> public_key);

// The handshake with a REALITY server, bounded by ctx. Without the server's
// proof the connection goes to the fall-back (an HTTP/2 GET as the browser
// would send, closed 5 to 14 s after its answer) and the result is "REALITY
// authentication failed". A fingerprint whose hello has no 32-byte session
// ID fails before anything is sent.
asio::awaitable<Result<TLSConnPtr>> GetRealityConn(Context::Ptr ctx, net::ConnPtr conn, std::string server_name,
                                                   const RealityConfig& reality, const ClientHelloID& fingerprint);

// The fall-back request alone (exposed for tests): GET https://server_name/
// over HTTP/2 on the established connection, with the User-Agent and a
// "padding" cookie of 30 to 61 zeros; the connection is closed linger after
// the answer, or at once when the request fails or takes over 30 s.
asio::awaitable<Error> RealityFallback(TLSConnPtr conn, std::string server_name, std::string user_agent,
                                       std::chrono::milliseconds linger);

}  // namespace veltrane::tls
