// Browser-shaped ClientHellos for the own engine: a profile is a table of
// what one browser sends (suites, extensions and their order rule, GREASE
// places, groups and key shares, signature algorithms, ALPN, padding and the
// rest); a layout is one connection's instance of it (GREASE values drawn,
// order shuffled, edits applied), and Encode writes the handshake message
// for the dynamic parts of one attempt.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::tls::own::hello {

using Bytes = std::vector<uint8_t>;

// Where a table writes kGrease, the layout holds a GREASE value (RFC 8701):
// one for the suites, one shared by the groups and key shares, one each for
// the signature algorithms and versions.
inline constexpr uint16_t kGrease = 0x0A0A;
// The two GREASE extensions of a Chromium hello: the first empty, the
// second (last before padding) with one zero byte.
inline constexpr uint16_t kGreaseExt1 = 0x0A0A;
inline constexpr uint16_t kGreaseExt2 = 0x1A1A;
bool IsGrease(uint16_t v);

// Extension code points the builder fills itself.
enum : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtECPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtSCT = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPSKModes = 45,
  kExtKeyShare = 51,
  kExtApplicationSettingsOld = 17513,
  kExtApplicationSettings = 17613,
  kExtTrustAnchors = 51764,
  kExtEncryptedClientHello = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

enum class Order : uint8_t {
  kFixed,
  // Chromium's rule: everything between the first and the last GREASE
  // extension (or, without GREASE, every extension) in random order;
  // padding and pre_shared_key stay at the end.
  kShuffle,
};

enum class Padding : uint8_t {
  kNone,
  // BoringSSL's rule: a hello of 256 to 511 bytes is padded to 512.
  kBoring,
};

struct Extension {
  uint16_t type = 0;
  // The body of an extension the builder does not fill itself; ignored for
  // the kinds above that come from the other fields.
  Bytes body;
};

// GREASE Encrypted Client Hello (a fake outer extension, RFC 9849 6.2).
struct GreaseECH {
  uint16_t kdf = 1;
  uint16_t aead = 1;
  // The payload length is one of these, drawn per layout.
  std::vector<uint16_t> payload_lengths;
};

struct Profile {
  std::string client;   // "Chrome", "Firefox", ...
  std::string version;  // "133", "120", ...
  uint16_t legacy_version = 0x0303;
  bool session_id = true;  // 32 random bytes, else empty
  std::vector<uint16_t> suites;
  std::vector<Extension> extensions;  // in the order of the table
  Order order = Order::kFixed;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_shares;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> delegated_credentials;
  std::vector<uint16_t> versions;
  std::vector<uint8_t> point_formats{0};
  std::vector<std::string> alpn;
  std::vector<std::string> application_settings;  // ALPS protocols
  std::vector<uint16_t> cert_compression;          // 1 zlib, 2 brotli, 3 zstd
  uint16_t record_size_limit = 0;
  std::vector<uint8_t> psk_modes;
  Padding padding = Padding::kNone;
  // pre_shared_key is sent, last, when a ticket is there to resume.
  bool psk = false;
  std::optional<GreaseECH> grease_ech;

  // Whether the table has an extension of that type.
  bool Has(uint16_t type) const;
};

// The profile of a fingerprint name of the table ("chrome", "firefox", ...);
// null for any other name (names are case-sensitive). "randomized" and
// "random" are not table profiles.
const Profile* FindProfile(std::string_view name);
// The names FindProfile knows, in table order.
std::span<const std::string_view> ProfileNames();

// A ClientHello shape drawn from seed: the same seed gives the same shape.
// TLS 1.3 is always the highest version and P-256 never the first key
// share, so every shape can complete with a TLS 1.3 server.
Profile Randomized(uint64_t seed);

// One connection's hello: a profile with its GREASE values drawn, its order
// fixed, its fake ECH made, and the edits callers apply.
struct Layout {
  Profile p;  // GREASE resolved, extensions in sending order
  Bytes grease_ech_body;
};
Layout Instantiate(const Profile& profile, std::mt19937_64& rng);

// The edits of the WebSocket transport and of REALITY without the hybrid
// group: ALPN becomes "http/1.1" alone (added last when absent); group
// 0x11EC leaves the groups and the key shares.
void OnlyHTTP11(Layout& l);
void RemoveGroup(Layout& l, uint16_t group);

// The dynamic parts of one hello.
struct Inputs {
  std::span<const uint8_t> random;      // 32 bytes
  std::span<const uint8_t> session_id;  // 0 or 32 bytes
  std::string_view server_name;         // empty or an IP literal: no SNI
  // The public keys of the non-GREASE key shares, in the layout's order;
  // after a retry request only the group asked for.
  std::vector<std::pair<uint16_t, Bytes>> shares;
  bool retry = false;  // second hello: no GREASE key share
  std::span<const uint8_t> cookie;
  // The real encrypted_client_hello body, in place of the fake one (or
  // last when the profile has none).
  const Bytes* ech = nullptr;
  // The pre_shared_key body when resuming, written last.
  const Bytes* psk = nullptr;
};

// The handshake message (type and length included).
Bytes Encode(const Layout& l, const Inputs& in);

// The offset and length of an extension's body inside an encoded
// ClientHello message; none when it is absent or the message is malformed.
std::optional<std::pair<size_t, size_t>> FindExtension(std::span<const uint8_t> hello_msg, uint16_t type);

}  // namespace veltrane::tls::own::hello
