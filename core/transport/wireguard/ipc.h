// The device's configuration text: WireGuard's user-space "set" lines
// (key=value, each ended by a line feed) and the AmneziaWG keys of the
// device's generation. A key the generation does not define is refused.
// Errors name the line and the key, never the value: values hold keys.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/transport/wireguard/amnezia.h"
#include "core/transport/wireguard/noise.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrane::transport::wireguard {

// The protocol's timers; AmneziaWG's overrides replace the ones they name.
struct Timers {
  std::chrono::milliseconds rekeyAfterTime{120000};
  std::chrono::milliseconds rejectAfterTime{180000};
  std::chrono::milliseconds rekeyTimeout{5000};
  std::chrono::milliseconds keepaliveTimeout{10000};
  int maxHandshakeAttempts = 18;  // rekey-attempt-time (90 s) over rekey-timeout
};

struct IpcPeer {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  bool replaceAllowedIPs = false;
  std::optional<Key> presharedKey;
  std::optional<netip::AddrPort> endpoint;
  std::optional<int> persistentKeepalive;  // seconds
  std::vector<netip::Prefix> allowedIPs;
};

// What one text changes; unset members stay as they were.
struct IpcConfig {
  std::optional<Key> privateKey;
  std::optional<int> listenPort;
  bool replacePeers = false;
  // AmneziaWG: the keys the text carried, applied over the current ones.
  std::optional<int> jc, jmin, jmax;
  std::array<std::optional<int>, 4> s{};
  std::array<std::optional<HeaderRange>, 4> h{};
  std::array<std::optional<PacketTemplate>, 5> i{};
  std::array<std::optional<PacketTemplate>, 3> j{};
  std::optional<int64_t> itime;
  std::optional<std::chrono::milliseconds> rekeyAfterTime, rekeyTimeout, rejectAfterTime, keepaliveTimeout;
  std::optional<int> maxHandshakeAttempts;
  std::optional<bool> disableCookies;
  std::vector<IpcPeer> peers;
};

// "ip:port", "[ip6]:port".
std::optional<netip::AddrPort> ParseEndpoint(std::string_view s);

Result<IpcConfig> ParseIpc(std::string_view text, Generation gen);

}  // namespace veltrane::transport::wireguard
