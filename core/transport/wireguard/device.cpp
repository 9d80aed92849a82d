#include "core/transport/wireguard/device.h"

#include "core/common/crypto/x25519.h"

#include <cstring>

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
    for (auto& [k, p] : peers_) {
      allowed_.RemoveByPeer(p.get());
      Forget(*p);
    }
    peers_.clear();
  }
  for (const IpcPeer& ip : c.peers) {
    auto it = peers_.find(ip.publicKey);
    if (ip.remove) {
      if (it != peers_.end()) {
        allowed_.RemoveByPeer(it->second.get());
        Forget(*it->second);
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

void Device::Forget(Peer& p) {
  DropIndex(p.handshake.localIndex);
  if (p.previous) DropIndex(p.previous->LocalIndex());
  if (p.current) DropIndex(p.current->LocalIndex());
  if (p.next) DropIndex(p.next->LocalIndex());
  p.previous.reset();
  p.current.reset();
  p.next.reset();
  p.handshake.Clear();
}

void Device::Rotate(Peer& p, std::unique_ptr<Keypair> k) {
  if (p.previous) DropIndex(p.previous->LocalIndex());
  p.previous = std::move(p.current);
  p.current = std::move(k);
}

uint32_t Device::NewIndex(const std::shared_ptr<Peer>& p) {
  for (;;) {
    uint8_t b[4];
    rnd_(b);
    const uint32_t i = LoadLE32(b);
    if (i != 0 && indices_.emplace(i, p).second) return i;
  }
}

Datagram Device::Disguise(int kind, std::span<const uint8_t> msg) {
  if (!amnezia_.Active()) return {msg.begin(), msg.end()};
  return Encapsulate(amnezia_, kind, msg, rnd_);
}

Result<std::vector<Datagram>> Device::Initiate(Peer& p, std::chrono::system_clock::time_point now) {
  if (!self_.set) return Error::New("no private key");
  auto it = peers_.find(p.keys.remoteStatic);
  if (it == peers_.end() || it->second.get() != &p) return Error::New("not a peer of this device");
  // A new initiation replaces the outstanding one.
  if (p.handshake.state == Handshake::State::kInitiationCreated) DropIndex(p.handshake.localIndex);
  const uint32_t index = NewIndex(it->second);
  std::array<uint8_t, kInitiationSize> msg{};
  if (auto e = CreateInitiation(self_, p.keys, p.handshake, crypto::x25519::GeneratePrivate(), Timestamp(now), index,
                                msg)) {
    DropIndex(index);
    return e;
  }
  p.lastMac1 = WriteMacs(msg, p.keys.mac1Key, p.cookie);
  std::vector<Datagram> out;
  if (amnezia_.Active()) {
    // The special packets (i1 to i5, then j1 to j3) go first, at most once
    // per itime seconds when itime is set; then the junk.
    const bool round = amnezia_.itime <= 0 || !lastSpecialRound_ || now - *lastSpecialRound_ >= std::chrono::seconds(amnezia_.itime);
    if (round) {
      lastSpecialRound_ = now;
      const auto unix = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
      for (const auto& t : amnezia_.i)
        if (!t.Empty()) out.push_back(t.Expand(specialCounter_++, unix, rnd_));
      for (const auto& t : amnezia_.j)
        if (!t.Empty()) out.push_back(t.Expand(specialCounter_++, unix, rnd_));
    }
    for (auto& j : Junk(amnezia_, rnd_)) out.push_back(std::move(j));
  }
  out.push_back(Disguise(0, msg));
  return out;
}

std::optional<Datagram> Device::Seal(Peer& p, std::span<const uint8_t> payload) {
  if (!p.current) return std::nullopt;
  const size_t pad = amnezia_.Active() ? size_t(amnezia_.s[3]) : 0;
  Datagram d(pad + TransportSize(payload.size()));
  if (!payload.empty()) std::memcpy(d.data() + pad + kTransportHeaderSize, payload.data(), payload.size());
  auto m = p.current->Seal(std::span(d).subspan(pad), payload.size());
  if (!m) return std::nullopt;
  if (amnezia_.Active()) EncapsulateInPlace(amnezia_, 3, d, m->size(), rnd_);
  return d;
}

std::optional<Datagram> Device::DemandCookie(std::span<const uint8_t> msg, const netip::AddrPort& from) {
  if (!underLoad_ || disableCookies_) return std::nullopt;
  // The secret changes every two minutes, so a cookie lives no longer.
  const auto now = std::chrono::steady_clock::now();
  if (!cookieSecretAt_ || now - *cookieSecretAt_ >= std::chrono::minutes(2)) {
    rnd_(cookieSecret_);
    cookieSecretAt_ = now;
  }
  std::vector<uint8_t> src(from.addr.data(), from.addr.data() + from.addr.size());
  src.push_back(uint8_t(from.port >> 8));
  src.push_back(uint8_t(from.port));
  const Mac16 cookie = CookieFor(cookieSecret_, src);
  if (CheckMac2(msg, cookie)) return std::nullopt;
  Mac16 mac1;
  std::memcpy(mac1.data(), msg.data() + msg.size() - 32, 16);
  std::array<uint8_t, 24> nonce;
  rnd_(nonce);
  std::array<uint8_t, kCookieReplySize> reply{};
  CreateCookieReply(self_.cookieKey, LoadLE32(msg.data() + 4), nonce, cookie, mac1, reply);
  return Disguise(2, reply);
}

Result<Incoming> Device::Receive(std::span<uint8_t> datagram, const netip::AddrPort& from) {
  std::span<uint8_t> msg = datagram;
  if (amnezia_.Active()) {
    auto m = Decapsulate(amnezia_, datagram);
    if (!m) return Error::New("not a message of this device");
    msg = *m;
  }
  if (msg.size() < 4) return Error::New("short message");
  const uint32_t type = LoadLE32(msg.data());
  auto peerOf = [&](uint32_t index) -> std::shared_ptr<Peer> {
    auto it = indices_.find(index);
    return it == indices_.end() ? nullptr : it->second.lock();
  };
  Incoming in;
  switch (type) {
    case kMessageInitiation: {
      if (msg.size() != kInitiationSize) return Error::New("bad initiation size");
      if (!self_.set) return Error::New("no private key");
      if (!CheckMac1(msg, self_.mac1Key)) return Error::New("bad MAC1");
      if (auto cr = DemandCookie(msg, from)) {
        in.replies.push_back(std::move(*cr));
        return in;
      }
      auto c = ConsumeInitiation(self_, msg.first<kInitiationSize>());
      if (!c) return c.error();
      auto it = peers_.find(c->remoteStatic);
      if (it == peers_.end()) return Error::New("initiation from an unknown peer");
      auto peer = it->second;
      if (auto e = AcceptInitiation(peer->handshake, *c)) return e;
      const uint32_t index = NewIndex(peer);
      std::array<uint8_t, kResponseSize> resp{};
      if (auto e = CreateResponse(peer->keys, peer->handshake, crypto::x25519::GeneratePrivate(), index, resp)) {
        DropIndex(index);
        peer->handshake.Clear();
        return e;
      }
      peer->lastMac1 = WriteMacs(resp, peer->keys.mac1Key, peer->cookie);
      const uint32_t remote = peer->handshake.remoteIndex;
      auto [send, recv] = DeriveTransportKeys(peer->handshake, false);
      if (peer->next) DropIndex(peer->next->LocalIndex());
      peer->next = std::make_unique<Keypair>(send, recv, index, remote);
      peer->endpoint = from;
      in.peer = peer;
      in.replies.push_back(Disguise(1, resp));
      return in;
    }
    case kMessageResponse: {
      if (msg.size() != kResponseSize) return Error::New("bad response size");
      auto peer = peerOf(LoadLE32(msg.data() + 8));
      if (!peer || peer->handshake.state != Handshake::State::kInitiationCreated ||
          peer->handshake.localIndex != LoadLE32(msg.data() + 8))
        return Error::New("response to no initiation");
      if (!CheckMac1(msg, self_.mac1Key)) return Error::New("bad MAC1");
      if (auto cr = DemandCookie(msg, from)) {
        in.replies.push_back(std::move(*cr));
        return in;
      }
      if (auto e = ConsumeResponse(self_, peer->keys, peer->handshake, msg.first<kResponseSize>())) return e;
      const uint32_t local = peer->handshake.localIndex, remote = peer->handshake.remoteIndex;
      auto [send, recv] = DeriveTransportKeys(peer->handshake, true);
      Rotate(*peer, std::make_unique<Keypair>(send, recv, local, remote));
      peer->endpoint = from;
      in.peer = peer;
      in.handshakeDone = true;
      return in;
    }
    case kMessageCookieReply: {
      if (msg.size() != kCookieReplySize) return Error::New("bad cookie reply size");
      auto peer = peerOf(LoadLE32(msg.data() + 4));
      if (!peer) return Error::New("cookie reply to no message of ours");
      auto cookie = ConsumeCookieReply(peer->keys.cookieKey, peer->lastMac1, msg.first<kCookieReplySize>());
      if (!cookie) return Error::New("cookie reply does not open");
      peer->cookie = *cookie;
      in.peer = peer;
      return in;
    }
    case kMessageTransport: {
      if (msg.size() < kTransportMinSize) return Error::New("short transport message");
      const uint32_t index = LoadLE32(msg.data() + 4);
      auto peer = peerOf(index);
      if (!peer) return Error::New("transport message for an unknown index");
      Keypair* kp = nullptr;
      for (auto* slot : {&peer->current, &peer->next, &peer->previous})
        if (*slot && (*slot)->LocalIndex() == index) kp = slot->get();
      if (!kp) return Error::New("transport message for an unknown index");
      auto body = kp->Open(msg);
      if (!body) return Error::New("transport message does not open or is a repeat");
      if (kp == peer->next.get()) {
        // The initiator used the new keypair: it is confirmed.
        Rotate(*peer, std::move(peer->next));
        in.handshakeDone = true;
      }
      peer->endpoint = from;
      in.peer = peer;
      // The IP packet's own length says where the padding starts.
      std::span<uint8_t> pkt = *body;
      if (!pkt.empty()) {
        size_t len = 0;
        netip::IPAddr src;
        if ((pkt[0] >> 4) == 4 && pkt.size() >= 20) {
          len = size_t(pkt[2]) << 8 | pkt[3];
          std::array<uint8_t, 4> a;
          std::memcpy(a.data(), pkt.data() + 12, 4);
          src = netip::IPAddr::V4(a);
        } else if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) {
          len = 40 + (size_t(pkt[4]) << 8 | pkt[5]);
          std::array<uint8_t, 16> a;
          std::memcpy(a.data(), pkt.data() + 8, 16);
          src = netip::IPAddr::V6(a);
        }
        if (len == 0 || len > pkt.size()) return Error::New("transport message holds no IP packet");
        // A peer speaks only for the addresses it is allowed.
        if (allowed_.Lookup(src) != peer) return Error::New("packet source is not an allowed IP of the peer");
        pkt = pkt.first(len);
      }
      in.packet = pkt;
      return in;
    }
    default:
      return Error::New("unknown message type");
  }
}

}  // namespace veltrane::transport::wireguard
