// The EasyTier node's configuration: the structured record the outbound
// fills from its proxy record, its checks, the TOML document the node is
// created from, and the rewrite that forces the flags every node run by the
// engine carries (no TUN device of its own, no binding to a device: all of
// its networking goes through the engine).
#pragma once

#include "core/common/errors/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::easytier {

// Listener of a node whose no-listener is explicitly false and that names none.
inline constexpr std::string_view kDefaultListener = "tcp://0.0.0.0:11010";
// The public bootstrap node a node without peers or listeners would fall
// back on; we refuse such a node instead.
inline constexpr std::string_view kPublicBootstrapHost = "public.easytier.top";

// The flags forced into every document, in order.
inline const std::vector<std::pair<std::string, std::string>>& RequiredFlags() {
  static const std::vector<std::pair<std::string, std::string>> flags{{"no_tun", "true"}, {"bind_device", "false"}};
  return flags;
}

struct Peer {
  std::string URI;            // without the public-key query parameter
  std::string PeerPublicKey;  // empty when none was given
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Config {
  std::string NetworkName;
  std::string NetworkSecret;
  std::string Hostname;
  std::string IPv4;
  bool DHCP = false;
  std::vector<std::string> Peers;
  std::vector<std::string> Listeners;
  std::optional<bool> NoListener;
  std::vector<std::string> MappedListeners;
  std::vector<std::string> ExitNodes;
  std::vector<std::string> ProxyNetworks;
  std::string InstanceName;
  std::optional<bool> AcceptDNS;
  std::optional<bool> EnableExitNode;
  std::optional<bool> EnableEncryption;
  std::string EncryptionAlgorithm;
  std::optional<bool> PrivateMode;
  std::optional<bool> LatencyFirst;
  std::optional<bool> DisableP2P;
  std::optional<bool> EnableKCPProxy;
  std::optional<bool> DisableKCPInput;
  std::optional<bool> EnableQUICProxy;
  std::optional<bool> DisableQUICInput;
  int64_t MTU = 0;
  std::string TLDDNSZone;
  std::optional<bool> SecureMode;
  std::string LocalPrivateKey;
  std::string LocalPublicKey;

  // The checks in order; the first failure is returned. Never names a
  // secret or a key.
  Error ValidateStructured() const;
  // The document (validated first; a failure renders nothing).
  Result<std::string> RenderTOML() const;

  std::vector<std::string> listeners() const;
  Result<std::vector<Peer>> parsedPeers() const;
  bool hasSecureModeMaterial() const;
  bool secureModeEnabled() const;
};

// One peer URI: the URI without its peer-public-key (or peer_public_key)
// parameters and the last such key, percent-decoded ("+" stays a plus).
// Errors: "uri is required", "invalid uri: %w", "invalid uri query: %w",
// "invalid peer-public-key: %w"; none of them quotes the key.
struct ParsedPeerURI {
  std::string uri;
  std::string publicKey;
};
Result<ParsedPeerURI> parsePeerURI(std::string_view text);

// Any TOML text with the required flags forced in its flags tables (one
// appended when there is none). Never fails.
std::string ApplyRequiredFlags(std::string_view text);

// The JSON string form with HTML-safe escaping, which is also a TOML
// basic string.
std::string quoteTOMLString(std::string_view s);
void writeTOMLStringField(std::string& b, std::string_view key, std::string_view value);
void writeTOMLStringArrayField(std::string& b, std::string_view key, const std::vector<std::string>& values);
void writeTOMLBoolField(std::string& b, std::string_view key, bool value);
void writeOptionalBoolField(std::string& b, std::string_view key, const std::optional<bool>& value);

bool isTOMLSection(std::string_view trimmed);
std::string sectionName(std::string_view trimmed);
std::string flagKey(std::string_view trimmed);

}  // namespace veltrane::easytier
