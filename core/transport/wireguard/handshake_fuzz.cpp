// The handshake readers on arbitrary bytes: initiation, response and cookie
// reply against fixed keys, each with its MAC checks, and the device's
// receive path (plain and AmneziaWG); none crashes, a response is only
// taken by a handshake that sent an initiation, a packet lies in its input.
#include "core/transport/wireguard/device.h"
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

  // The device's receive path, plain and disguised, with a handshake of
  // ours outstanding so responses and cookie replies find their peer.
  static const char* const kTexts[] = {
      "", "jc=2\njmin=1\njmax=9\ns1=3\ns2=4\ns3=5\ns4=6\nh1=10-20\nh2=30\nh3=40\nh4=50-60\n"};
  for (int g = 0; g < 2; g++) {
    Device d(g ? Generation::kAmneziaCurrent : Generation::kPlain);
    const std::string text = std::string(kTexts[g]) +
                             "private_key=0101010101010101010101010101010101010101010101010101010101010101\n"
                             "public_key=0202020202020202020202020202020202020202020202020202020202020202\n"
                             "allowed_ip=10.0.0.0/8\n";
    if (d.IpcSet(text)) std::abort();
    Key pk{};
    pk.fill(2);
    auto peer = d.PeerByKey(pk);
    if (!peer || !d.Initiate(*peer, std::chrono::system_clock::time_point{})) std::abort();
    std::vector<uint8_t> copy(in.begin(), in.end());
    auto r = d.Receive(copy, veltrane::netip::AddrPort{veltrane::netip::IPAddr::V4(127, 0, 0, 1), 9});
    if (r && !r->packet.empty() &&
        (r->packet.data() < copy.data() || r->packet.data() + r->packet.size() > copy.data() + copy.size()))
      std::abort();
  }
  return 0;
}
