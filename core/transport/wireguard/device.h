// A device's configuration and peer table: what IpcSet texts set (our
// keys, the peers with their endpoints, keep-alives and allowed IPs, the
// AmneziaWG settings, the timers). A text that fails changes nothing.
// Used from one strand: the caller serialises IpcSet and the lookups.
#pragma once

#include "core/common/errors/error.h"
#include "core/transport/wireguard/allowedips.h"
#include "core/transport/wireguard/amnezia.h"
#include "core/transport/wireguard/ipc.h"
#include "core/transport/wireguard/noise.h"

#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace veltrane::transport::wireguard {

struct Peer {
  PeerKeys keys;
  std::optional<netip::AddrPort> endpoint;
  int persistentKeepalive = 0;  // seconds; 0: off
  Handshake handshake;
};

class Device {
 public:
  explicit Device(Generation gen) : gen_(gen) {}

  // Applies one configuration text. Errors name the line and the key,
  // never a value.
  Error IpcSet(std::string_view text);

  Generation GetGeneration() const { return gen_; }
  const StaticIdentity& Identity() const { return self_; }
  std::optional<int> ListenPort() const { return listenPort_; }
  const AmneziaConfig& Amnezia() const { return amnezia_; }
  const Timers& GetTimers() const { return timers_; }
  bool CookiesDisabled() const { return disableCookies_; }

  std::shared_ptr<Peer> PeerByKey(const Key& publicKey) const;
  // The peer whose allowed IPs hold dst (the longest prefix).
  std::shared_ptr<Peer> Route(const netip::IPAddr& dst) const { return allowed_.Lookup(dst); }
  std::vector<netip::Prefix> AllowedIPsOf(const Peer& p) const { return allowed_.EntriesForPeer(&p); }
  size_t PeerCount() const { return peers_.size(); }

 private:
  Generation gen_;
  StaticIdentity self_;
  std::optional<int> listenPort_;
  AmneziaConfig amnezia_;
  Timers timers_;
  bool disableCookies_ = false;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIPs<Peer> allowed_;
};

}  // namespace veltrane::transport::wireguard
