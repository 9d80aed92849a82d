// Our handshake, transport and AmneziaWG code against the independent
// fixture's bytes (tests/vectors/wireguard): with the fixture's keys,
// ephemerals, timestamps, indices and random draws each side writes
// exactly the fixture's messages and opens the other side's.
#include "core/common/crypto/vectors_test.h"
#include "core/transport/wireguard/amnezia.h"
#include "core/transport/wireguard/noise.h"
#include "core/transport/wireguard/session.h"

#include <gtest/gtest.h>

#include <cstring>

namespace veltrane::transport::wireguard {
namespace {

using crypto::testvec::Bytes;

const crypto::testvec::Record& V() {
  static const auto records = crypto::testvec::LoadFile("tests/vectors/wireguard/wg_vectors.txt");
  return records.at(0);
}
const Bytes& F(const char* name) { return V().Get(name); }
Key K(const char* name) {
  Key k{};
  const Bytes& b = F(name);
  EXPECT_EQ(b.size(), 32u) << name;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}
uint32_t Index(const char* name) { return LoadLE32(F(name).data()); }
Bytes Of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
Bytes Pattern(size_t n, int step) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * step);
  return b;
}

// Both sides of the fixture's handshake, up to the finished response.
struct Pair {
  StaticIdentity ini, res;
  PeerKeys iniPeer, resPeer;  // the initiator's view of the responder, and back
  Handshake iniHs, resHs;
  std::array<uint8_t, kInitiationSize> init{};
  std::array<uint8_t, kResponseSize> resp{};
  Mac16 mac1{};

  Pair() {
    ini.SetPrivate(K("static_i"));
    res.SetPrivate(K("static_r"));
    iniPeer.Set(ini, res.pub);
    resPeer.Set(res, ini.pub);
    iniPeer.psk = resPeer.psk = K("psk");
  }
  void Initiate() {
    Tai64n ts{};
    std::memcpy(ts.data(), F("timestamp").data(), ts.size());
    ASSERT_FALSE(CreateInitiation(ini, iniPeer, iniHs, K("ephemeral_i"), ts, Index("index_i"), init));
    mac1 = WriteMacs(init, iniPeer.mac1Key, std::nullopt);
  }
  void Respond() {
    ASSERT_TRUE(CheckMac1(init, res.mac1Key));
    auto c = ConsumeInitiation(res, init);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ(c->remoteStatic, ini.pub);
    ASSERT_EQ(Of(c->timestamp), F("timestamp"));
    ASSERT_FALSE(AcceptInitiation(resHs, *c));
    ASSERT_FALSE(CreateResponse(resPeer, resHs, K("ephemeral_r"), Index("index_r"), resp));
    WriteMacs(resp, resPeer.mac1Key, std::nullopt);
  }
};

TEST(WireGuardVectors, HandshakeMessagesAndKeys) {
  Pair p;
  EXPECT_EQ(Of(p.ini.pub), F("static_i_pub"));
  EXPECT_EQ(Of(p.res.pub), F("static_r_pub"));
  ASSERT_NO_FATAL_FAILURE(p.Initiate());
  EXPECT_EQ(Of(p.init), F("initiation"));
  ASSERT_NO_FATAL_FAILURE(p.Respond());
  EXPECT_EQ(Of(p.resp), F("response"));
  ASSERT_TRUE(CheckMac1(p.resp, p.ini.mac1Key));
  ASSERT_FALSE(ConsumeResponse(p.ini, p.iniPeer, p.iniHs, p.resp));

  auto [iSend, iRecv] = DeriveTransportKeys(p.iniHs, true);
  auto [rSend, rRecv] = DeriveTransportKeys(p.resHs, false);
  EXPECT_EQ(Of(iSend), F("key_i_send"));
  EXPECT_EQ(Of(iRecv), F("key_i_recv"));
  EXPECT_EQ(rSend, iRecv);
  EXPECT_EQ(rRecv, iSend);
  EXPECT_EQ(p.iniHs.state, Handshake::State::kZeroed);
}

TEST(WireGuardVectors, HandshakeRefusals) {
  {
    // A replayed initiation: same timestamp as the one already taken.
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Initiate());
    ASSERT_NO_FATAL_FAILURE(p.Respond());
    auto again = ConsumeInitiation(p.res, p.init);
    ASSERT_TRUE(again);
    EXPECT_TRUE(AcceptInitiation(p.resHs, *again));
  }
  {
    // Any flipped byte of the sealed parts fails to open; a flipped MAC1 fails its check.
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Initiate());
    for (size_t at : {8u, 40u, 70u, 100u, 115u}) {
      auto m = p.init;
      m[at] ^= 1;
      EXPECT_FALSE(ConsumeInitiation(p.res, m)) << at;
    }
    auto m = p.init;
    m[116] ^= 1;
    EXPECT_FALSE(CheckMac1(m, p.res.mac1Key));
    // An initiation for another responder does not open.
    StaticIdentity other;
    other.SetPrivate(K("ephemeral_r"));
    EXPECT_FALSE(CheckMac1(p.init, other.mac1Key));
    EXPECT_FALSE(ConsumeInitiation(other, p.init));
  }
  {
    // A response with a wrong pre-shared key on one side fails, and the
    // initiator keeps its outstanding initiation.
    Pair p;
    p.resPeer.psk[0] ^= 1;
    ASSERT_NO_FATAL_FAILURE(p.Initiate());
    ASSERT_NO_FATAL_FAILURE(p.Respond());
    EXPECT_TRUE(ConsumeResponse(p.ini, p.iniPeer, p.iniHs, p.resp));
    EXPECT_EQ(p.iniHs.state, Handshake::State::kInitiationCreated);
  }
  {
    // A small-order peer key has no static-static secret: no initiation.
    StaticIdentity self;
    self.SetPrivate(K("static_i"));
    PeerKeys bad;
    bad.Set(self, Key{});
    Handshake hs;
    std::array<uint8_t, kInitiationSize> m{};
    EXPECT_TRUE(CreateInitiation(self, bad, hs, K("ephemeral_i"), Tai64n{}, 1, m));
  }
}

TEST(WireGuardVectors, CookieReplyAndMac2) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Initiate());
  Mac16 cookie{};
  std::memcpy(cookie.data(), F("cookie").data(), 16);
  std::array<uint8_t, kCookieReplySize> reply{};
  CreateCookieReply(p.res.cookieKey, Index("index_i"), std::span<const uint8_t, 24>(F("cookie_nonce").data(), 24),
                    cookie, p.mac1, reply);
  EXPECT_EQ(Of(reply), F("cookie_reply"));
  auto got = ConsumeCookieReply(p.iniPeer.cookieKey, p.mac1, reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cookie);
  // Bound to the MAC1 it answers.
  Mac16 otherMac1 = p.mac1;
  otherMac1[0] ^= 1;
  EXPECT_FALSE(ConsumeCookieReply(p.iniPeer.cookieKey, otherMac1, reply));

  auto withMac2 = p.init;
  WriteMacs(withMac2, p.iniPeer.mac1Key, cookie);
  EXPECT_EQ(Of(withMac2), F("initiation_mac2"));
  EXPECT_TRUE(CheckMac2(withMac2, cookie));
  EXPECT_FALSE(CheckMac2(p.init, cookie));
}

TEST(WireGuardVectors, TransportSealOpenAndReplay) {
  const Key iSend = K("key_i_send"), iRecv = K("key_i_recv");
  Keypair ini(iSend, iRecv, Index("index_i"), Index("index_r"));
  Keypair res(iRecv, iSend, Index("index_r"), Index("index_i"));

  std::vector<uint8_t> buf(TransportSize(0));
  auto ka = ini.Seal(buf, 0);
  ASSERT_TRUE(ka);
  EXPECT_EQ(Of(*ka), F("transport_keepalive"));
  EXPECT_EQ(ka->size(), 32u);

  const Bytes& ip = F("transport_payload");
  buf.assign(TransportSize(ip.size()), 0);
  std::memcpy(buf.data() + kTransportHeaderSize, ip.data(), ip.size());
  auto m1 = ini.Seal(buf, ip.size());
  ASSERT_TRUE(m1);
  EXPECT_EQ(Of(*m1), F("transport_1"));
  EXPECT_EQ(m1->size(), 32u + 16u * 2);

  // The responder opens both, in either order, each once.
  Bytes m1copy = F("transport_1"), kacopy = F("transport_keepalive");
  auto o1 = res.Open(m1copy);
  ASSERT_TRUE(o1);
  EXPECT_EQ(Bytes(o1->begin(), o1->begin() + long(ip.size())), ip);
  auto o0 = res.Open(kacopy);
  ASSERT_TRUE(o0);
  EXPECT_TRUE(o0->empty());
  m1copy = F("transport_1");
  EXPECT_FALSE(res.Open(m1copy)) << "replayed";

  // A forged message with a far-ahead counter does not move the window.
  Bytes forged = F("transport_1");
  StoreLE64(forged.data() + 8, 1u << 20);
  EXPECT_FALSE(res.Open(forged));
  // Wrong receiver index.
  Bytes wrongIdx = F("transport_keepalive");
  StoreLE32(wrongIdx.data() + 4, 0);
  EXPECT_FALSE(res.Open(wrongIdx));

  // The responder's eighth message carries counter 7.
  const Bytes payload = Pattern(1400, 5);
  buf.assign(TransportSize(payload.size()), 0);
  for (int i = 0; i < 7; i++) ASSERT_TRUE(res.Seal(buf, 0));
  std::memcpy(buf.data() + kTransportHeaderSize, payload.data(), payload.size());
  auto m7 = res.Seal(buf, payload.size());
  ASSERT_TRUE(m7);
  EXPECT_EQ(Of(*m7), F("transport_r_7"));
  Bytes m7copy = F("transport_r_7");
  auto o7 = ini.Open(m7copy);
  ASSERT_TRUE(o7);
  EXPECT_EQ(Bytes(o7->begin(), o7->begin() + long(payload.size())), payload);
}

// Serves the fixture's random stream in order.
struct Draws {
  const Bytes& data = F("awg_random");
  size_t at = 0;
  RandomSource Source() {
    return [this](std::span<uint8_t> b) {
      ASSERT_LE(at + b.size(), data.size());
      std::memcpy(b.data(), data.data() + at, b.size());
      at += b.size();
    };
  }
};

TEST(WireGuardVectors, AmneziaTransforms) {
  AmneziaConfig c;
  c.s = {17, 9, 5, 3};
  c.h = {HeaderRange{1234567, 1234567}, HeaderRange{100, 200}, HeaderRange{7, 7},
         HeaderRange{4000000000u, 4000000100u}};
  c.jc = 3;
  c.jmin = 10;
  c.jmax = 40;
  ASSERT_FALSE(c.Validate());
  Draws d;
  auto rnd = d.Source();

  const struct {
    int kind;
    const char* plain;
    const char* disguised;
  } cases[] = {
      {0, "initiation", "awg_init_s1_17_h1_1234567"},
      {1, "response", "awg_resp_s2_9_h2_100-200"},
      {2, "cookie_reply", "awg_cookie_s3_5_h3_7"},
      {3, "transport_1", "awg_transport_s4_3_h4_4000000000-4000000100"},
  };
  for (const auto& k : cases) {
    auto out = Encapsulate(c, k.kind, F(k.plain), rnd);
    EXPECT_EQ(out, F(k.disguised)) << k.disguised;
    // And back: the standard message, its type word restored.
    Bytes copy = F(k.disguised);
    auto back = Decapsulate(c, copy);
    ASSERT_TRUE(back) << k.disguised;
    EXPECT_EQ(Of(*back), F(k.plain)) << k.disguised;
  }
  auto junk = Junk(c, rnd);
  ASSERT_EQ(junk.size(), 3u);
  EXPECT_EQ(junk[0], F("awg_junk_0"));
  EXPECT_EQ(junk[1], F("awg_junk_1"));
  EXPECT_EQ(junk[2], F("awg_junk_2"));
  auto t = PacketTemplate::Parse("<b 0xdeadbeef><c><t><r 4><rc 6><rd 5>");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Expand(42, 1700000000, rnd), F("awg_template"));
  EXPECT_EQ(d.at, LoadLE32(F("awg_random_used").data()));

  // A plain message is none of the disguised kinds.
  Bytes plain = F("initiation");
  EXPECT_FALSE(Decapsulate(c, plain));
  Bytes shortMsg(10, 0);
  EXPECT_FALSE(Decapsulate(c, shortMsg));
}

}  // namespace
}  // namespace veltrane::transport::wireguard
