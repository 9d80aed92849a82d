// The device's configuration text, peer table and allowed IPs, and the
// receive window.
#include "core/transport/wireguard/device.h"
#include "core/transport/wireguard/replay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace veltrane::transport::wireguard {
namespace {

const std::string kPriv = "01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da";
const std::string kPeerA = "1252ea72afc0246b0bac7882e13d00aa814e70d3357ae7054b38fd475b9f457b";
const std::string kPeerB = "c8feca81be196cdf2cadeabf13c4903d7632dce4955aa68b6e5d9adef54e2616";
const std::string kPsk = "05182b3e5164778a9db0c3d6e9fc0f2235485b6e8194a7bacde0f306192c3f52";

Key HexKey(const std::string& h) {
  Key k{};
  for (size_t i = 0; i < 32; i++) k[i] = uint8_t(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}
netip::IPAddr Ip(const char* s) { return *netip::IPAddr::Parse(s); }

std::string FullText() {
  return fmt::format(
      "private_key={}\nlisten_port=51820\nreplace_peers=true\n"
      "public_key={}\npreshared_key={}\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
      "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
      "public_key={}\nendpoint=[2001:db8::1]:4500\nallowed_ip=10.9.0.0/16\nallowed_ip=10.9.8.0/24\n",
      kPriv, kPeerA, kPsk, kPeerB);
}

TEST(WireGuardDevice, FullTextBuildsPeersAndRoutes) {
  Device d(Generation::kPlain);
  ASSERT_FALSE(d.IpcSet(FullText()));
  EXPECT_EQ(d.ListenPort(), 51820);
  ASSERT_EQ(d.PeerCount(), 2u);
  auto a = d.PeerByKey(HexKey(kPeerA)), b = d.PeerByKey(HexKey(kPeerB));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->keys.psk, HexKey(kPsk));
  EXPECT_TRUE(a->keys.staticStatic);
  EXPECT_EQ(a->persistentKeepalive, 25);
  EXPECT_EQ(a->endpoint->String(), "192.0.2.1:51820");
  EXPECT_EQ(b->endpoint->String(), "[2001:db8::1]:4500");
  // The longest prefix wins; everything else goes to the default peer.
  EXPECT_EQ(d.Route(Ip("10.9.8.7")), b);
  EXPECT_EQ(d.Route(Ip("10.9.1.1")), b);
  EXPECT_EQ(d.Route(Ip("10.10.0.1")), a);
  EXPECT_EQ(d.Route(Ip("2001:db8::5")), a);
}

TEST(WireGuardDevice, UpdatesRemovalsAndAllowedIPs) {
  Device d(Generation::kPlain);
  ASSERT_FALSE(d.IpcSet(FullText()));
  auto a = d.PeerByKey(HexKey(kPeerA));

  // The refresh text moves only the endpoint; keys, keep-alive and routes stay.
  ASSERT_FALSE(d.IpcSet(fmt::format("public_key={}\nupdate_only=true\nendpoint=198.51.100.7:51821\n", kPeerA)));
  EXPECT_EQ(d.PeerByKey(HexKey(kPeerA)), a);
  EXPECT_EQ(a->endpoint->String(), "198.51.100.7:51821");
  EXPECT_EQ(a->persistentKeepalive, 25);
  EXPECT_EQ(a->keys.psk, HexKey(kPsk));
  EXPECT_EQ(d.Route(Ip("1.1.1.1")), a);
  // An update for an unknown peer creates none; an empty text changes nothing.
  const std::string unknown(64, 'a');
  ASSERT_FALSE(d.IpcSet(fmt::format("public_key={}\nupdate_only=true\nendpoint=192.0.2.9:1\n", unknown)));
  ASSERT_FALSE(d.IpcSet(""));
  EXPECT_EQ(d.PeerCount(), 2u);

  // A prefix set for another peer moves to it.
  ASSERT_FALSE(d.IpcSet(fmt::format("public_key={}\nallowed_ip=0.0.0.0/0\n", kPeerB)));
  EXPECT_EQ(d.Route(Ip("1.1.1.1")), d.PeerByKey(HexKey(kPeerB)));
  EXPECT_EQ(d.Route(Ip("2001:db8::5")), a);
  // Replacing a peer's allowed IPs drops its old ones.
  ASSERT_FALSE(d.IpcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n", kPeerA)));
  EXPECT_EQ(d.Route(Ip("2001:db8::5")), nullptr);
  EXPECT_EQ(d.AllowedIPsOf(*a).size(), 1u);
  // Removal takes its routes along.
  ASSERT_FALSE(d.IpcSet(fmt::format("public_key={}\nremove=true\n", kPeerA)));
  EXPECT_EQ(d.PeerCount(), 1u);
  EXPECT_EQ(d.Route(Ip("10.1.2.3")), d.PeerByKey(HexKey(kPeerB))) << "only the default route is left";
  EXPECT_EQ(d.PeerByKey(HexKey(kPeerA)), nullptr);
}

// Each bad text: the error names the line and key, never the value, and
// nothing of the text is applied.
TEST(WireGuardDevice, IpcErrorsNameLineAndKeyNeverTheValue) {
  const std::string secret = "0badc0de" + std::string(56, '7');
  const struct {
    Generation gen;
    std::string text;
    std::string error;
  } cases[] = {
      {Generation::kPlain, "private_key=" + secret.substr(0, 63) + "\n", "line 1: invalid value for private_key"},
      {Generation::kPlain, "listen_port=1\nprivate_key=" + secret + "Z\n", "line 2: invalid value for private_key"},
      {Generation::kPlain, "private_key=" + std::string(64, 'A') + "\n", "line 1: invalid value for private_key"},
      {Generation::kPlain, "public_key=" + kPeerA + "\npreshared_key=" + secret + "x\n",
       "line 2: invalid value for preshared_key"},
      {Generation::kPlain, "public_key=" + kPeerA + "\nprivate_key=" + secret + "\n",
       "line 2: unknown peer key private_key"},
      {Generation::kPlain, "public_key=" + kPeerA + "\nendpoint=" + secret + "\n", "line 2: invalid value for endpoint"},
      {Generation::kPlain, "public_key=" + kPeerA + "\nallowed_ip=10.0.0.0/33\n", "line 2: invalid value for allowed_ip"},
      {Generation::kPlain, "public_key=" + kPeerA + "\nprotocol_version=2\n", "line 2: invalid value for protocol_version"},
      {Generation::kPlain, "listen_port=65536\n", "line 1: invalid value for listen_port"},
      {Generation::kPlain, "bogus line " + secret + "\n", "line 1: no = in the line"},
      {Generation::kPlain, "jc=4\n", "line 1: key jc is not supported by this device"},
      {Generation::kAmneziaCurrent, "j1=<r 2>\n", "line 1: key j1 is not supported by this device"},
      {Generation::kAmneziaCurrent, "itime=5\n", "line 1: key itime is not supported by this device"},
      {Generation::kAmneziaEarlier, "s3=5\n", "line 1: key s3 is not supported by this device"},
      {Generation::kAmneziaEarlier, "h1=5-9\n", "line 1: invalid value for h1"},
      {Generation::kAmneziaCurrent, "h1=" + secret + "\n", "line 1: invalid value for h1"},
      {Generation::kAmneziaCurrent, "i1=<x " + secret + ">\n", "line 1: invalid value for i1: unknown template tag"},
      {Generation::kAmneziaCurrent, "header_protection_key=" + secret + "\n",
       "line 1: key header_protection_key is not supported by this device"},
      {Generation::kAmneziaEarlier, "random_trailers=1\n", "line 1: key random_trailers is not supported by this device"},
      {Generation::kAmneziaCurrent, "content_padding_addition=8\n",
       "line 1: key content_padding_addition is not supported by this device"},
      {Generation::kAmneziaCurrent, "jmin=50\njmax=10\n", "jmin must not exceed jmax"},
      {Generation::kAmneziaCurrent, "h1=5-9\nh2=9\n", "h1 and h2 overlap"},
      {Generation::kAmneziaCurrent, "rekey_after_time=200\n", "rekey_after_time must be below reject_after_time"},
  };
  for (const auto& c : cases) {
    Device d(c.gen);
    auto e = d.IpcSet(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Message(), c.error) << c.text;
    EXPECT_EQ(e.Message().find(secret.substr(0, 8)), std::string::npos) << e.Message();
    EXPECT_FALSE(d.Identity().set);
    EXPECT_FALSE(d.ListenPort());
    EXPECT_EQ(d.PeerCount(), 0u);
  }
}

TEST(WireGuardDevice, AmneziaKeysPerGeneration) {
  Device cur(Generation::kAmneziaCurrent);
  ASSERT_FALSE(cur.IpcSet("jc=3\njmin=10\njmax=40\ns1=17\ns2=9\ns3=5\ns4=3\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n"
                          "i1=<b 0xc0ffee><r 8>\nrekey_timeout=2\nkeepalive_timeout=3\ndisable_cookies=true\n"));
  const AmneziaConfig& a = cur.Amnezia();
  EXPECT_TRUE(a.Active());
  EXPECT_EQ(a.jc, 3);
  EXPECT_EQ(a.s[3], 3);
  EXPECT_EQ(a.Header(0).hi, 200u);
  EXPECT_FALSE(a.i[0].Empty());
  EXPECT_EQ(cur.GetTimers().rekeyTimeout, std::chrono::seconds(2));
  EXPECT_EQ(cur.GetTimers().keepaliveTimeout, std::chrono::seconds(3));
  EXPECT_EQ(cur.GetTimers().rekeyAfterTime, std::chrono::seconds(120));
  EXPECT_TRUE(cur.CookiesDisabled());
  // Later texts change only what they name.
  ASSERT_FALSE(cur.IpcSet("s1=20\n"));
  EXPECT_EQ(cur.Amnezia().s[0], 20);
  EXPECT_EQ(cur.Amnezia().jc, 3);

  Device early(Generation::kAmneziaEarlier);
  ASSERT_FALSE(early.IpcSet("jc=1\njmin=1\njmax=2\nh1=11\nj1=<b 0x01><t>\nitime=60\n"));
  EXPECT_EQ(early.Amnezia().itime, 60);
  EXPECT_FALSE(early.Amnezia().j[0].Empty());

  Device plain(Generation::kPlain);
  EXPECT_FALSE(plain.Amnezia().Active());
}

TEST(WireGuardDevice, PrivateKeyChangeRederivesPeers) {
  Device d(Generation::kPlain);
  ASSERT_FALSE(d.IpcSet(fmt::format("public_key={}\n", kPeerA)));
  auto a = d.PeerByKey(HexKey(kPeerA));
  EXPECT_FALSE(a->keys.staticStatic) << "no private key yet";
  ASSERT_FALSE(d.IpcSet(fmt::format("private_key={}\n", kPriv)));
  EXPECT_TRUE(a->keys.staticStatic);
}

TEST(WireGuardReplay, Window) {
  constexpr uint64_t W = ReplayFilter::kWindow;
  const struct {
    uint64_t counter;
    bool taken;
  } steps[] = {
      {0, true},        {0, false},          {1, true},      {63, true},          {64, true},
      {5, true},        {5, false},          {W + 64, true}, {64, false},         {65, true},
      {63, false},  // fell out of the window
      {W + 64, false},  {3 * W, true},       {3 * W - W, true}, {3 * W - W - 1, false}, {3 * W + 1, true},
      {kRejectAfterMessages - 1, true},      {kRejectAfterMessages, false}, {kRejectAfterMessages - 2, true},
      {kRejectAfterMessages - 2, false},
  };
  ReplayFilter f;
  for (size_t i = 0; i < std::size(steps); i++)
    EXPECT_EQ(f.ValidateCounter(steps[i].counter), steps[i].taken) << "step " << i << " counter " << steps[i].counter;
}

}  // namespace
}  // namespace veltrane::transport::wireguard

namespace veltrane::transport::wireguard {
namespace {

// Two of our devices back to back: handshake, data both ways, the
// responder's keypair confirmed by the first message, and the packet
// source checked against the sender's allowed IPs.
struct Pair {
  Device a, b;
  netip::AddrPort aAddr = *ParseEndpoint("127.0.0.1:1000"), bAddr = *ParseEndpoint("127.0.0.1:2000");
  explicit Pair(Generation gen, const std::string& extra = "") : a(gen), b(gen) {
    const std::string aPriv(64, '1'), bPriv(64, '2');
    StaticIdentity ai, bi;
    ai.SetPrivate(HexKey(aPriv));
    bi.SetPrivate(HexKey(bPriv));
    auto hex = [](const Key& k) {
      std::string s;
      for (uint8_t c : k) s += fmt::format("{:02x}", c);
      return s;
    };
    EXPECT_FALSE(a.IpcSet(fmt::format("private_key={}\n{}public_key={}\npreshared_key={}\nendpoint=127.0.0.1:2000\n"
                                      "allowed_ip=10.0.0.1/32\n",
                                      aPriv, extra, hex(bi.pub), kPsk)));
    EXPECT_FALSE(b.IpcSet(fmt::format("private_key={}\n{}public_key={}\npreshared_key={}\nallowed_ip=10.0.0.2/32\n",
                                      bPriv, extra, hex(ai.pub), kPsk)));
  }
  std::shared_ptr<Peer> PeerOnA() { return a.Route(Ip("10.0.0.1")); }
};

std::vector<uint8_t> Ipv4(const char* src, const char* dst, size_t payload) {
  std::vector<uint8_t> p(20 + payload, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  auto s = Ip(src).As4(), d = Ip(dst).As4();
  std::memcpy(p.data() + 12, s.data(), 4);
  std::memcpy(p.data() + 16, d.data(), 4);
  return p;
}

void Exchange(Pair& p, bool first = true) {
  auto peer = p.PeerOnA();
  ASSERT_TRUE(peer);
  auto init = p.a.Initiate(*peer, std::chrono::system_clock::now());
  ASSERT_TRUE(init) << init.error().Message();
  ASSERT_FALSE(init->empty());
  Incoming got;
  for (auto& d : *init) {
    auto r = p.b.Receive(d, p.aAddr);
    if (&d != &init->back()) {
      EXPECT_FALSE(r) << "junk is dropped";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    got = std::move(*r);
  }
  ASSERT_EQ(got.replies.size(), 1u);
  EXPECT_EQ(got.peer->endpoint, p.aAddr);
  auto bPeer = got.peer;
  EXPECT_TRUE(bPeer->next);
  // Until confirmed the responder sends with what it had before, if anything.
  if (first) {
    EXPECT_FALSE(p.b.Seal(*bPeer, {})) << "the responder waits for confirmation";
  }
  auto done = p.a.Receive(got.replies[0], p.bAddr);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->handshakeDone);

  const auto pkt = Ipv4("10.0.0.2", "10.0.0.1", 37);
  auto m = p.a.Seal(*peer, pkt);
  ASSERT_TRUE(m);
  auto in = p.b.Receive(*m, p.aAddr);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE(in->handshakeDone);
  EXPECT_EQ(std::vector<uint8_t>(in->packet.begin(), in->packet.end()), pkt);
  auto replay = *p.a.Seal(*peer, pkt);
  auto again = replay;
  ASSERT_TRUE(p.b.Receive(replay, p.aAddr));
  EXPECT_FALSE(p.b.Receive(again, p.aAddr)) << "a repeat";

  const auto back = Ipv4("10.0.0.1", "10.0.0.2", 1300);
  auto r = p.b.Seal(*bPeer, back);
  ASSERT_TRUE(r);
  auto in2 = p.a.Receive(*r, p.bAddr);
  ASSERT_TRUE(in2) << in2.error().Message();
  EXPECT_EQ(in2->peer, peer);
  EXPECT_EQ(std::vector<uint8_t>(in2->packet.begin(), in2->packet.end()), back);

  // A source the sender is not allowed: dropped although it opens.
  auto spoof = *p.a.Seal(*peer, Ipv4("10.0.0.9", "10.0.0.1", 4));
  auto e = p.b.Receive(spoof, p.aAddr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "packet source is not an allowed IP of the peer");
}

TEST(WireGuardDevicePair, PlainHandshakeAndData) {
  Pair p(Generation::kPlain);
  ASSERT_NO_FATAL_FAILURE(Exchange(p));
  // A message sealed before the next handshake still opens after it.
  auto peer = p.PeerOnA();
  auto inFlight = *p.a.Seal(*peer, Ipv4("10.0.0.2", "10.0.0.1", 10));
  // A second handshake replaces the keypairs; traffic goes on.
  ASSERT_NO_FATAL_FAILURE(Exchange(p, false));
  auto late = p.b.Receive(inFlight, p.aAddr);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->packet.size(), 30u);
  // After a third, the first keypair is gone.
  auto older = *p.a.Seal(*peer, Ipv4("10.0.0.2", "10.0.0.1", 10));
  ASSERT_NO_FATAL_FAILURE(Exchange(p, false));
  ASSERT_NO_FATAL_FAILURE(Exchange(p, false));
  EXPECT_FALSE(p.b.Receive(older, p.aAddr));
}

TEST(WireGuardDevicePair, CookieUnderLoad) {
  Pair p(Generation::kPlain);
  p.b.SetUnderLoad(true);
  auto peer = p.PeerOnA();
  auto init = p.a.Initiate(*peer, std::chrono::system_clock::now());
  ASSERT_TRUE(init);
  auto r = p.b.Receive(init->back(), p.aAddr);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->replies.size(), 1u);
  ASSERT_EQ(r->replies[0].size(), kCookieReplySize) << "a cookie reply, not a response";
  EXPECT_EQ(p.b.Route(Ip("10.0.0.2"))->handshake.state, Handshake::State::kZeroed);
  auto c = p.a.Receive(r->replies[0], p.bAddr);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(peer->cookie);
  // The retry carries MAC2 for our source and is answered.
  ASSERT_NO_FATAL_FAILURE(Exchange(p));
  // From another source port the cookie does not fit: another cookie reply.
  auto again = p.a.Initiate(*peer, std::chrono::system_clock::now());
  auto moved = p.b.Receive(again->back(), *ParseEndpoint("127.0.0.1:1001"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->replies.size(), 1u);
  EXPECT_EQ(moved->replies[0].size(), kCookieReplySize);

  // disable_cookies: answered under load all the same.
  Pair q(Generation::kAmneziaCurrent, "disable_cookies=1\n");
  q.b.SetUnderLoad(true);
  ASSERT_NO_FATAL_FAILURE(Exchange(q));
}

TEST(WireGuardDevicePair, AmneziaBothGenerations) {
  const std::string common = "jc=4\njmin=20\njmax=60\ns1=15\ns2=25\nh1=1001\nh2=2002\nh3=3003\nh4=4004\n";
  {
    Pair p(Generation::kAmneziaCurrent, common + "s3=7\ns4=9\nh1=1000-1100\n");
    auto peer = p.PeerOnA();
    auto init = p.a.Initiate(*peer, std::chrono::system_clock::now());
    ASSERT_TRUE(init);
    ASSERT_EQ(init->size(), 5u) << "four junk datagrams, then the initiation";
    for (size_t i = 0; i < 4; i++) EXPECT_TRUE((*init)[i].size() >= 20 && (*init)[i].size() <= 60);
    EXPECT_EQ(init->back().size(), 15u + kInitiationSize);
    const uint32_t h = LoadLE32(init->back().data() + 15);
    EXPECT_TRUE(h >= 1000 && h <= 1100) << h;
    ASSERT_NO_FATAL_FAILURE(Exchange(p));
  }
  {
    Pair p(Generation::kAmneziaEarlier, common);
    ASSERT_NO_FATAL_FAILURE(Exchange(p));
  }
  {
    // Special packets first, in order, then the junk, then the initiation;
    // with itime, one round per interval. The receiver drops all but the last.
    Pair p(Generation::kAmneziaEarlier, "jc=1\njmin=5\njmax=5\ni1=<b 0xc0ffee><c>\ni3=<b 0x01><t>\nj2=<rd 4>\nitime=60\n");
    auto peer = p.PeerOnA();
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    auto first = p.a.Initiate(*peer, t0);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 5u);
    EXPECT_EQ((*first)[0], (std::vector<uint8_t>{0xc0, 0xff, 0xee, 0, 0, 0, 0}));
    EXPECT_EQ((*first)[1], (std::vector<uint8_t>{0x01, 0x65, 0x53, 0xf1, 0x00}));
    EXPECT_EQ((*first)[2].size(), 4u);
    EXPECT_EQ((*first)[3].size(), 5u);
    EXPECT_EQ((*first)[4].size(), kInitiationSize);
    for (size_t i = 0; i + 1 < first->size(); i++) EXPECT_FALSE(p.b.Receive((*first)[i], p.aAddr));
    auto soon = p.a.Initiate(*peer, t0 + std::chrono::seconds(59));
    ASSERT_TRUE(soon);
    EXPECT_EQ(soon->size(), 2u) << "junk and initiation only within itime";
    auto later = p.a.Initiate(*peer, t0 + std::chrono::seconds(60));
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 5u);
    EXPECT_EQ((*later)[0].back(), 3) << "the counter goes on";
  }
  {
    // A plain device does not understand a disguised one.
    Pair p(Generation::kAmneziaEarlier, common);
    Device plain(Generation::kPlain);
    auto init = p.a.Initiate(*p.PeerOnA(), std::chrono::system_clock::now());
    ASSERT_TRUE(init);
    EXPECT_FALSE(plain.Receive(init->back(), p.aAddr));
  }
}

}  // namespace
}  // namespace veltrane::transport::wireguard
