#include "core/transport/wireguard/device.h"

namespace veltrane::transport::wireguard {

std::shared_ptr<Peer> Device::PeerByKey(const Key& publicKey) const {
  auto it = peers_.find(publicKey);
  return it == peers_.end() ? nullptr : it->second;
}

Error Device::IpcSet(std::string_view text) {
  auto parsed = ParseIpc(text, gen_);
  if (!parsed) return parsed.error();
  const IpcConfig& c = *parsed;

  // Settings merged and checked before anything is applied.
  AmneziaConfig a = amnezia_;
  if (c.jc) a.jc = *c.jc;
  if (c.jmin) a.jmin = *c.jmin;
  if (c.jmax) a.jmax = *c.jmax;
  for (size_t k = 0; k < 4; k++) {
    if (c.s[k]) a.s[k] = *c.s[k];
    if (c.h[k]) a.h[k] = *c.h[k];
  }
  for (size_t k = 0; k < a.i.size(); k++)
    if (c.i[k]) a.i[k] = *c.i[k];
  for (size_t k = 0; k < a.j.size(); k++)
    if (c.j[k]) a.j[k] = *c.j[k];
  if (c.itime) a.itime = *c.itime;
  if (auto e = a.Validate()) return e;

  Timers t = timers_;
  if (c.rekeyAfterTime) t.rekeyAfterTime = *c.rekeyAfterTime;
  if (c.rejectAfterTime) t.rejectAfterTime = *c.rejectAfterTime;
  if (c.rekeyTimeout) t.rekeyTimeout = *c.rekeyTimeout;
  if (c.keepaliveTimeout) t.keepaliveTimeout = *c.keepaliveTimeout;
  if (c.maxHandshakeAttempts) t.maxHandshakeAttempts = *c.maxHandshakeAttempts;
  if (t.rekeyAfterTime >= t.rejectAfterTime) return Error::New("rekey_after_time must be below reject_after_time");

  amnezia_ = a;
  timers_ = t;
  if (c.disableCookies) disableCookies_ = *c.disableCookies;
  if (c.listenPort) listenPort_ = *c.listenPort;
  if (c.privateKey) {
    self_.SetPrivate(*c.privateKey);
    // Every peer's static-static secret depends on our key.
    for (auto& [k, p] : peers_) {
      p->keys.Set(self_, k);
      p->handshake.Clear();
    }
  }
  if (c.replacePeers) {
    for (auto& [k, p] : peers_) allowed_.RemoveByPeer(p.get());
    peers_.clear();
  }
  for (const IpcPeer& ip : c.peers) {
    auto it = peers_.find(ip.publicKey);
    if (ip.remove) {
      if (it != peers_.end()) {
        allowed_.RemoveByPeer(it->second.get());
        peers_.erase(it);
      }
      continue;
    }
    if (ip.updateOnly) {
      // An update moves an existing peer's endpoint and nothing else.
      if (it != peers_.end() && ip.endpoint) it->second->endpoint = ip.endpoint;
      continue;
    }
    if (it == peers_.end()) {
      auto p = std::make_shared<Peer>();
      p->keys.Set(self_, ip.publicKey);
      it = peers_.emplace(ip.publicKey, std::move(p)).first;
    }
    Peer& p = *it->second;
    if (ip.presharedKey) p.keys.psk = *ip.presharedKey;
    if (ip.endpoint) p.endpoint = ip.endpoint;
    if (ip.persistentKeepalive) p.persistentKeepalive = *ip.persistentKeepalive;
    if (ip.replaceAllowedIPs) allowed_.RemoveByPeer(&p);
    for (const auto& pre : ip.allowedIPs) allowed_.Insert(pre, it->second);
  }
  return {};
}

}  // namespace veltrane::transport::wireguard
