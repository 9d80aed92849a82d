// The handshake readers on arbitrary bytes: initiation, response and cookie
// reply against fixed keys, each with its MAC checks; none crashes, and a
// response is only taken by a handshake that sent an initiation.
#include "core/transport/wireguard/noise.h"

#include <cstdlib>
#include <cstring>

using namespace veltrane::transport::wireguard;

namespace {
struct Keys {
  StaticIdentity self;
  PeerKeys peer;
  Keys() {
    Key a{}, b{};
    for (size_t i = 0; i < 32; i++) a[i] = uint8_t(i * 7 + 1), b[i] = uint8_t(i * 11 + 2);
    self.SetPrivate(a);
    StaticIdentity other;
    other.SetPrivate(b);
    peer.Set(self, other.pub);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys k;
  std::span<const uint8_t> in(data, size);
  if (size == kInitiationSize) {
    CheckMac1(in, k.self.mac1Key);
    CheckMac2(in, Mac16{});
    if (auto c = ConsumeInitiation(k.self, in.first<kInitiationSize>())) {
      Handshake hs;
      if (!AcceptInitiation(hs, *c) && hs.state != Handshake::State::kInitiationConsumed) std::abort();
    }
  }
  if (size == kResponseSize) {
    Handshake idle;
    if (!ConsumeResponse(k.self, k.peer, idle, in.first<kResponseSize>())) std::abort();
    Handshake hs;
    std::array<uint8_t, kInitiationSize> init{};
    Key e{};
    e[0] = 9;
    if (CreateInitiation(k.self, k.peer, hs, e, Tai64n{}, 1, init)) std::abort();
    if (!ConsumeResponse(k.self, k.peer, hs, in.first<kResponseSize>()) &&
        hs.state != Handshake::State::kResponseConsumed)
      std::abort();
  }
  if (size == kCookieReplySize) ConsumeCookieReply(k.peer.cookieKey, Mac16{}, in.first<kCookieReplySize>());
  return 0;
}
