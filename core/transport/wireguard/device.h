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
#include "core/transport/wireguard/session.h"

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrane::transport::wireguard {

struct Peer {
  PeerKeys keys;
  std::optional<netip::AddrPort> endpoint;
  int persistentKeepalive = 0;  // seconds; 0: off
  Handshake handshake;
  // Sending uses current; a responder's new keypair waits in next until
  // the initiator's first message under it arrives; previous still opens
  // what was in flight when current replaced it.
  std::unique_ptr<Keypair> previous, current, next;
  std::optional<Mac16> cookie;  // from the peer's last cookie reply
  Mac16 lastMac1{};             // of our last initiation or response, which a cookie reply answers
};

using Datagram = std::vector<uint8_t>;

// What one received datagram gave.
struct Incoming {
  std::shared_ptr<Peer> peer;
  std::span<uint8_t> packet;     // an IP packet from the peer (empty for a keep-alive)
  bool handshakeDone = false;    // a keypair is ready to send with
  std::vector<Datagram> replies;  // to send back to the source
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
  // Under load, handshake messages without a valid MAC2 for their source
  // get a cookie reply instead of an answer (unless disable_cookies).
  void SetUnderLoad(bool on) { underLoad_ = on; }

  std::shared_ptr<Peer> PeerByKey(const Key& publicKey) const;
  // The peer whose allowed IPs hold dst (the longest prefix).
  std::shared_ptr<Peer> Route(const netip::IPAddr& dst) const { return allowed_.Lookup(dst); }
  std::vector<netip::Prefix> AllowedIPsOf(const Peer& p) const { return allowed_.EntriesForPeer(&p); }
  size_t PeerCount() const { return peers_.size(); }
  std::vector<std::shared_ptr<Peer>> Peers() const {
    std::vector<std::shared_ptr<Peer>> out;
    for (const auto& [k, p] : peers_) out.push_back(p);
    return out;
  }

  // The datagrams that start a handshake with p: AmneziaWG's special
  // packets and junk first, then the initiation (with MAC2 once the peer
  // sent a cookie).
  Result<std::vector<Datagram>> Initiate(Peer& p, std::chrono::system_clock::time_point now);
  // One received datagram (opened in place). An error says why it was
  // dropped; it never holds key material.
  Result<Incoming> Receive(std::span<uint8_t> datagram, const netip::AddrPort& from);
  // A transport message carrying payload to p (empty: a keep-alive), or
  // nothing when p has no keypair to send with.
  std::optional<Datagram> Seal(Peer& p, std::span<const uint8_t> payload);

 private:
  Generation gen_;
  StaticIdentity self_;
  std::optional<int> listenPort_;
  AmneziaConfig amnezia_;
  Timers timers_;
  bool disableCookies_ = false;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIPs<Peer> allowed_;
  std::unordered_map<uint32_t, std::weak_ptr<Peer>> indices_;  // our indices: handshakes and keypairs
  RandomSource rnd_ = SystemRandom();
  bool underLoad_ = false;
  uint32_t specialCounter_ = 0;  // <c> of the special packets
  std::optional<std::chrono::system_clock::time_point> lastSpecialRound_;
  Key cookieSecret_{};
  std::optional<std::chrono::steady_clock::time_point> cookieSecretAt_;

  // A cookie reply when the message must prove its source first.
  std::optional<Datagram> DemandCookie(std::span<const uint8_t> msg, const netip::AddrPort& from);

  uint32_t NewIndex(const std::shared_ptr<Peer>& p);
  void DropIndex(uint32_t i) { indices_.erase(i); }
  Datagram Disguise(int kind, std::span<const uint8_t> msg);
  void Forget(Peer& p);
  // k becomes current; current becomes previous.
  void Rotate(Peer& p, std::unique_ptr<Keypair> k);
};

}  // namespace veltrane::transport::wireguard
