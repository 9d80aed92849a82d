#include "core/adapter/outbound/wireguard/wireguard.h"

#include "core/adapter/outbound/test_util.h"
#include "core/common/base64/base64.h"
#include "core/component/resolver/resolver.h"
#include "core/testing/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrane::adapter::outbound::wireguard {
namespace {

using veltrane::testing::RunCo;
using namespace std::chrono_literals;

std::string Key(uint8_t seed) {
  std::string k(32, '\0');
  for (size_t i = 0; i < k.size(); i++) k[i] = char(seed + i);
  return base64::Encode(k);
}

yaml::Mapping Rec(std::initializer_list<yaml::Mapping::Entry> extra) {
  yaml::Mapping m{{"name", "wg"},           {"server", "127.0.0.1"}, {"port", 51820}, {"private-key", Key(1)},
                  {"public-key", Key(40)}, {"ip", "10.0.0.2"}};
  for (const auto& [key, v] : extra) m.Set(key, v);
  return m;
}

// Built in place: a push_back of each value draws a false
// maybe-uninitialized warning from g++ 12.
yaml::Sequence Bytes(std::initializer_list<int> b) { return yaml::Sequence(b.begin(), b.end()); }

yaml::Mapping PeerRec(std::initializer_list<yaml::Mapping::Entry> extra) {
  yaml::Mapping m{{"server", "127.0.0.1"}, {"port", 51821}, {"public-key", Key(80)},
                  {"allowed-ips", yaml::Sequence{"10.0.0.0/24"}}};
  for (const auto& [key, v] : extra) m.Set(key, v);
  return m;
}

Result<std::shared_ptr<WireGuard>> Make(const yaml::Mapping& rec) {
  auto a = testutil::BuildOutbound("wireguard", rec, {});
  if (!a) return a.error();
  return std::dynamic_pointer_cast<WireGuard>(*a);
}

std::string Golden(const std::string& name) {
  std::ifstream f(std::string(VELTRANE_TESTDATA) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(WireGuardOutboundTest, ConstructionErrorsInOrder) {
  const std::pair<yaml::Mapping, std::string> cases[] = {
      {Rec({{"reserved", Bytes({1, 2})}}), "invalid reserved value, required 3 bytes, got 2"},
      {Rec({{"ip", ""}}), "missing local address"},
      {Rec({{"ip", "10.0.0.300"}}), "ip address parse error: netip.ParsePrefix(\"10.0.0.300/32\"): invalid prefix"},
      {Rec({{"ipv6", "fd00::zz"}}), "ipv6 address parse error: netip.ParsePrefix(\"fd00::zz/128\"): invalid prefix"},
      {Rec({{"ip", ""}, {"private-key", "!"}}), "missing local address"},
      {Rec({{"private-key", "!!!"}}), "decode private key: illegal base64 data at input byte 0"},
      {Rec({{"public-key", "!!!"}}), "decode peer public key: illegal base64 data at input byte 0"},
      {Rec({{"pre-shared-key", "!!!"}}), "decode pre shared key: illegal base64 data at input byte 0"},
      // The second peer lacks allowed IPs and has a bad reserved: the first fault counts.
      {Rec({{"peers", yaml::Sequence{PeerRec({}), PeerRec({{"allowed-ips", yaml::Sequence{}}, {"reserved", Bytes({1})}})}}}),
       "missing allowed_ips for peer 1"},
      {Rec({{"peers", yaml::Sequence{PeerRec({{"reserved", Bytes({1, 2, 3, 4})}})}}}),
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {Rec({{"peers", yaml::Sequence{PeerRec({{"public-key", "%"}})}}}),
       "decode public key for peer 0: illegal base64 data at input byte 0"},
      {Rec({{"peers", yaml::Sequence{PeerRec({{"pre-shared-key", "%"}})}}}),
       "decode pre shared key for peer 0: illegal base64 data at input byte 0"},
      {Rec({{"amnezia-wg-option", yaml::Mapping{{"header-protection-key", "%"}}}}),
       "decode header protection key: illegal base64 data at input byte 0"},
      {Rec({{"ip-stack", yaml::Mapping{{"mode", " mips"}, {"congestion-controller", "vegas"}}}}),
       "invalid IP stack mode \" mips\"; expected auto, gvisor, or mips"},
      {Rec({{"ip-stack", yaml::Mapping{{"congestion-controller", "vegas"}}}}),
       "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
      // A value copied into the configuration text must not add lines.
      {Rec({{"peers", yaml::Sequence{PeerRec({{"allowed-ips", yaml::Sequence{"10.0.0.0/24\nprivate_key=00"}}})}}}),
       "invalid allowed-ips for peer 0: holds a line break or NUL"},
      {Rec({{"amnezia-wg-option", yaml::Mapping{{"i1", "<b 0x01>\r\npublic_key=aa"}}}}),
       "invalid amnezia-wg-option i1: holds a line break or NUL"},
  };
  for (const auto& [rec, want] : cases) {
    auto a = Make(rec);
    ASSERT_FALSE(a) << want;
    EXPECT_EQ(a.error().Message(), want);
  }
}

TEST(WireGuardOutboundTest, DefaultsAndRewrites) {
  auto a = Make(Rec({{"ip", "10.0.0.2/24"}, {"ipv6", "fd00::2"}, {"ip-stack", yaml::Mapping{{"mode", "GVisor"}}}}));
  ASSERT_TRUE(a) << a.error().Message();
  const auto& o = (*a)->Option();
  EXPECT_EQ(o.MTU, 1408);
  EXPECT_EQ(o.IPStack.Mode, "gvisor");
  EXPECT_EQ(o.PrivateKey, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  ASSERT_EQ((*a)->LocalPrefixes().size(), 2u);
  EXPECT_EQ((*a)->LocalPrefixes()[0].String(), "10.0.0.2/24");
  EXPECT_EQ((*a)->LocalPrefixes()[1].String(), "fd00::2/128");
  EXPECT_EQ((*a)->DeviceGeneration(), transport::wireguard::Generation::kPlain);
  EXPECT_TRUE((*a)->GetBind()->ConnectMode());
  EXPECT_EQ((*a)->GetBind()->ConnectAddr()->String(), "127.0.0.1:51820");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kWireGuard);
  EXPECT_TRUE((*a)->IsL3Protocol(constant::Metadata{}));
  EXPECT_FALSE((*a)->ProxyInfo().TFO);
  // Never came up: Close has nothing to close.
  EXPECT_FALSE((*a)->Close());

  for (auto [version, gen] : {std::pair{0, transport::wireguard::Generation::kAmneziaEarlier},
                              {2, transport::wireguard::Generation::kAmneziaEarlier},
                              {3, transport::wireguard::Generation::kAmneziaCurrent}}) {
    auto w = Make(Rec({{"reserved", Bytes({1, 2, 3})}, {"amnezia-wg-option", yaml::Mapping{{"version", version}, {"jc", 3}}}}));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ((*w)->DeviceGeneration(), gen) << version;
    // AmneziaWG leaves the reserved bytes alone.
    std::vector<uint8_t> d(32, 0xee);
    (*w)->GetBind()->Reserved().Apply(d, netip::AddrPort{*netip::IPAddr::Parse("127.0.0.1"), 51820});
    EXPECT_EQ(d[1], 0xee);
  }
  // Two peers: no connect mode.
  auto two = Make(Rec({{"peers", yaml::Sequence{PeerRec({}), PeerRec({{"port", 51822}})}}}));
  ASSERT_TRUE(two);
  EXPECT_FALSE((*two)->GetBind()->ConnectMode());
}

// Resolves names from a table; a name missing from it fails.
class TableResolver final : public resolver::Resolver {
 public:
  std::map<std::string, std::string> table;
  std::shared_ptr<net::Waker> gate;  // when set, a look-up waits for it
  bool Invalid() const override { return true; }
  asio::awaitable<Result<resolver::IPList>> LookupIP(Context::Ptr, std::string host) override {
    if (auto g = gate) {
      gate.reset();
      co_await g->Wait();
    }
    auto it = table.find(host);
    if (it == table.end()) co_return Error::New("no such host");
    co_return resolver::IPList{*netip::IPAddr::Parse(it->second)};
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv4(Context::Ptr c, std::string host) override {
    return LookupIP(std::move(c), std::move(host));
  }
  asio::awaitable<Result<resolver::IPList>> LookupIPv6(Context::Ptr, std::string) override {
    co_return Error::New("no such host");
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context::Ptr, std::string) override {
    co_return Error::New("none");
  }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr, const dnsmsg::Msg&) override {
    co_return Error::New("none");
  }
  void ClearCache() override {}
  void ResetConnection() override {}
};

class FakeDevice final : public wireguardRunningDevice {
 public:
  std::vector<std::string> texts;
  void Close() override {}
  Error IpcSet(std::string_view t) override {
    texts.emplace_back(t);
    return {};
  }
};

class WireGuardConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    names_ = std::make_shared<TableResolver>();
    saved_ = resolver::GlobalProxyResolver.Load();
    resolver::GlobalProxyResolver.Store(names_);
  }
  void TearDown() override { resolver::GlobalProxyResolver.Store(saved_); }
  std::shared_ptr<TableResolver> names_;
  resolver::ResolverPtr saved_;
  asio::io_context io_;
};

TEST_F(WireGuardConfTest, FullAndUpdateTextsOfOnePeer) {
  auto a = Make(Rec({{"ipv6", "fd00::2"}, {"pre-shared-key", Key(100)}, {"persistent-keepalive", 25}}));
  ASSERT_TRUE(a);
  auto full = RunCo(io_, (*a)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, Golden("single_full.txt"));
  // Nothing moved: an empty update.
  auto up = RunCo(io_, (*a)->genIpcConf(Context::Background(), true));
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, "");
}

TEST_F(WireGuardConfTest, AmneziaRowsAndIPv6OnlyTunnel) {
  auto a = Make(Rec({{"ip", ""},
                     {"ipv6", "fd00::2/64"},
                     {"amnezia-wg-option", yaml::Mapping{{"version", 3},
                                                         {"jc", 0},
                                                         {"jmin", 40},
                                                         {"jmax", 70},
                                                         {"s1", 15},
                                                         {"h1", "100-200"},
                                                         {"i1", "<b 0xf00d>"},
                                                         {"itime", 60},
                                                         {"rekey-timeout", "3"},
                                                         {"random-trailers", true},
                                                         {"disable-cookies", true}}}}));
  ASSERT_TRUE(a) << a.error().Message();
  auto full = RunCo(io_, (*a)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, Golden("amnezia_full.txt"));
}

TEST_F(WireGuardConfTest, PeersByNameMoveAndRefreshOnTheClock) {
  names_->table = {{"one.wg.test", "192.0.2.1"}, {"two.wg.test", "192.0.2.2"}};
  auto a = Make(Rec({{"refresh-server-ip-interval", 60},
                     {"peers", yaml::Sequence{PeerRec({{"server", "one.wg.test"}, {"reserved", Bytes({7, 8, 9})}}),
                                              PeerRec({{"server", "two.wg.test"},
                                                       {"port", 51822},
                                                       {"public-key", Key(120)},
                                                       {"allowed-ips", yaml::Sequence{"10.1.0.0/16", "fd01::/64"}}})}}}));
  ASSERT_TRUE(a) << a.error().Message();
  auto full = RunCo(io_, (*a)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, Golden("peers_full.txt"));
  EXPECT_FALSE((*a)->GetBind()->ConnectMode());
  // The first peer's reserved bytes are kept for its endpoint.
  std::vector<uint8_t> d(32, 0);
  (*a)->GetBind()->Reserved().Apply(d, netip::AddrPort{*netip::IPAddr::Parse("192.0.2.1"), 51821});
  EXPECT_EQ(d[1], 7);
  EXPECT_EQ(d[3], 9);

  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  (*a)->SetClockForTest([clock] { return *clock; });
  auto dev = std::make_shared<FakeDevice>();
  (*a)->SetDeviceForTest(dev);

  names_->table["two.wg.test"] = "192.0.2.22";
  *clock += 30s;
  RunCo(io_, (*a)->updateServerAddr(Context::Background()));
  EXPECT_TRUE(dev->texts.empty()) << "30 s after the start: not due";
  *clock += 31s;
  RunCo(io_, (*a)->updateServerAddr(Context::Background()));
  ASSERT_EQ(dev->texts.size(), 1u);
  EXPECT_EQ(dev->texts[0], Golden("peers_update.txt"));
  // Due again only after another interval; then nothing moved: an empty text.
  RunCo(io_, (*a)->updateServerAddr(Context::Background()));
  EXPECT_EQ(dev->texts.size(), 1u);
  *clock += 61s;
  names_->table.erase("one.wg.test");
  RunCo(io_, (*a)->updateServerAddr(Context::Background()));
  EXPECT_EQ(dev->texts.size(), 1u) << "a failed resolution applies nothing";
  names_->table["one.wg.test"] = "192.0.2.1";
  RunCo(io_, (*a)->updateServerAddr(Context::Background()));
  ASSERT_EQ(dev->texts.size(), 2u) << "retried at the next dial";
  EXPECT_EQ(dev->texts[1], "");
}

TEST_F(WireGuardConfTest, OneRefreshAmongConcurrentDials) {
  names_->table = {{"one.wg.test", "192.0.2.1"}};
  auto a = Make(Rec({{"server", "one.wg.test"}, {"refresh-server-ip-interval", 60}}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(RunCo(io_, (*a)->genIpcConf(Context::Background(), false)));
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  (*a)->SetClockForTest([clock] { return *clock; });
  auto dev = std::make_shared<FakeDevice>();
  (*a)->SetDeviceForTest(dev);
  names_->table["one.wg.test"] = "192.0.2.9";
  *clock += 61s;
  // The first refresh waits inside its look-up; a second dial meanwhile
  // goes on without one.
  auto gate = std::make_shared<net::Waker>(io_.get_executor());
  names_->gate = gate;
  bool firstDone = false;
  asio::co_spawn(
      io_,
      [](std::shared_ptr<WireGuard> a, bool& done) -> asio::awaitable<void> {
        co_await a->updateServerAddr(Context::Background());
        done = true;
      }(*a, firstDone),
      asio::detached);
  io_.poll();
  RunCo(io_, (*a)->updateServerAddr(Context::Background()));
  EXPECT_TRUE(dev->texts.empty());
  EXPECT_FALSE(firstDone);
  gate->Wake();
  for (int i = 0; i < 100 && !firstDone; i++) io_.run_one_for(50ms);
  ASSERT_TRUE(firstDone);
  ASSERT_EQ(dev->texts.size(), 1u);
  EXPECT_NE(dev->texts[0].find("endpoint=192.0.2.9:51820\n"), std::string::npos) << dev->texts[0];
  EXPECT_EQ((*a)->GetBind()->ConnectAddr()->String(), "192.0.2.9:51820");
}

TEST_F(WireGuardConfTest, OnePeerInPeersIsTheConnectAddress) {
  names_->table = {{"one.wg.test", "192.0.2.1"}};
  auto a = Make(Rec({{"peers", yaml::Sequence{PeerRec({{"server", "one.wg.test"}})}}}));
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->GetBind()->ConnectMode());
  EXPECT_FALSE((*a)->GetBind()->ConnectAddr());
  auto full = RunCo(io_, (*a)->genIpcConf(Context::Background(), false));
  ASSERT_TRUE(full);
  EXPECT_EQ((*a)->GetBind()->ConnectAddr()->String(), "192.0.2.1:51821");
  names_->table.clear();
  auto failed = RunCo(io_, (*a)->genIpcConf(Context::Background(), false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("resolve endpoint domain for peer 0: ", 0), 0u) << failed.error().Message();
}

TEST_F(WireGuardConfTest, AnUnresolvedPeerFailsTheDialAndIsRetried) {
  auto a = Make(Rec({{"server", "later.wg.test"}}));
  ASSERT_TRUE(a);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *netip::IPAddr::Parse("10.0.0.1");
  m->DstPort = 80;
  auto c = RunCo(io_, (*a)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("resolve endpoint domain: ", 0), 0u) << c.error().Message();
  // Now it resolves, but the device refuses the key: remembered for good.
  names_->table["later.wg.test"] = "127.0.0.1";
  auto bad = Make(Rec({{"server", "later.wg.test"}, {"private-key", base64::Encode(std::string(16, 'k'))}}));
  ASSERT_TRUE(bad);
  auto c1 = RunCo(io_, (*bad)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error().Message().rfind("setup wireguard: line 1: ", 0), 0u) << c1.error().Message();
  EXPECT_EQ(c1.error().Message().find("6b6b"), std::string::npos) << "no key material in errors";
  auto c2 = RunCo(io_, (*bad)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().Message(), c1.error().Message());
  (*bad)->Close();
}

// Our own server from the same units: a device on a fixed UDP port whose
// stack echoes UDP on 10.0.0.1:7.
class FixedSocketDialer final : public constant::Dialer {
 public:
  explicit FixedSocketDialer(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  asio::awaitable<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string, std::string) override {
    co_return Error::New("not used");
  }
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string, std::string,
                                                          netip::AddrPort) override {
    co_return pc_;
  }

 private:
  net::PacketConnPtr pc_;
};

std::string HexOf(const std::string& b64) {
  auto raw = base64::Decode(b64);
  std::string s;
  for (unsigned char c : *raw) s += fmt::format("{:02x}", c);
  return s;
}

asio::awaitable<void> Echo(net::PacketConnPtr pc) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (r.ec) co_return;
    co_await pc->WriteTo(std::span(b).first(r.n), r.from);
  }
}

// The sizes of the datagrams the server's socket reads, in order.
class CountingConn final : public net::PacketConn {
 public:
  explicit CountingConn(net::PacketConnPtr in) : in_(std::move(in)) {}
  asio::any_io_executor GetExecutor() const override { return in_->GetExecutor(); }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await in_->ReadFrom(b);
    if (!r.ec) {
      std::lock_guard lk(mu);
      sizes.push_back(r.n);
    }
    co_return r;
  }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    return in_->WriteTo(b, to);
  }
  std::error_code Close() override { return in_->Close(); }
  net::Address LocalAddr() const override { return in_->LocalAddr(); }
  void SetReadDeadline(net::TimePoint t) override { in_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { in_->SetWriteDeadline(t); }

  std::mutex mu;
  std::vector<size_t> sizes;

 private:
  net::PacketConnPtr in_;
};

struct OurServer {
  std::shared_ptr<CountingConn> counted;
  std::shared_ptr<Tunnel> tunnel;
  net::PacketConnPtr echo;
  uint16_t port = 0;
  ~OurServer() {
    if (echo) echo->Close();
    if (tunnel) tunnel->Close();
  }
};

// The server's private key is Key(90); its peer is the client of Rec (private key Key(1)).
std::unique_ptr<OurServer> StartServer(asio::io_context& io, transport::wireguard::Generation gen,
                                       const std::string& amnezia) {
  auto srv = std::make_unique<OurServer>();
  auto sock = net::UdpConn::Listen(io.get_executor(), netip::AddrPort{*netip::IPAddr::Parse("127.0.0.1"), 0});
  EXPECT_TRUE(sock);
  srv->port = (*sock)->LocalAddr().Port();
  srv->counted = std::make_shared<CountingConn>(*sock);
  auto bind = std::make_shared<Bind>(Context::Background(), std::make_shared<FixedSocketDialer>(srv->counted),
                                     [](const Error&) {}, false, std::nullopt, transport::wireguard::ReservedBytes::Bytes{},
                                     gen == transport::wireguard::Generation::kPlain);
  auto st = ipstack::newIPStack("auto", "", {*netip::Prefix::Parse("10.0.0.1/32")}, 1408);
  EXPECT_TRUE(st);
  EXPECT_FALSE((*st)->Start());
  srv->tunnel = std::make_shared<Tunnel>(gen, *st, bind, DeviceLogger{}, io.get_executor());
  // The client's public key from its private key Key(1).
  transport::wireguard::StaticIdentity client;
  transport::wireguard::Key k{};
  auto raw = base64::Decode(Key(1));
  std::memcpy(k.data(), raw->data(), 32);
  client.SetPrivate(k);
  std::string pub;
  for (uint8_t c : client.pub) pub += fmt::format("{:02x}", c);
  EXPECT_FALSE(srv->tunnel->IpcSet("private_key=" + HexOf(Key(90)) + "\n" + amnezia + "public_key=" + pub +
                                   "\nallowed_ip=10.0.0.2/32\n"));
  srv->tunnel->Start();
  auto echo = (*st)->ListenUDP(io.get_executor(), netip::AddrPort{*netip::IPAddr::Parse("10.0.0.1"), 7});
  EXPECT_TRUE(echo);
  srv->echo = *echo;
  asio::co_spawn(io, Echo(*echo), asio::detached);
  return srv;
}

std::string PubOf(const std::string& privB64) {
  transport::wireguard::StaticIdentity s;
  transport::wireguard::Key k{};
  auto raw = base64::Decode(privB64);
  std::memcpy(k.data(), raw->data(), 32);
  s.SetPrivate(k);
  return base64::Encode(std::span<const uint8_t>(s.pub));
}

asio::awaitable<std::string> EchoThrough(std::shared_ptr<WireGuard> a) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = *netip::IPAddr::Parse("10.0.0.1");
  m->DstPort = 7;
  auto pc = co_await a->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return "listen: " + pc.error().Message();
  const std::string ping = "through our pair";
  const auto to = net::Address::UDP(netip::AddrPort{m->DstIP, 7});
  std::vector<uint8_t> in(2048);
  // The first datagram waits for the handshake; UDP may still lose one.
  for (int i = 0; i < 20; i++) {
    co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()), to);
    (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    auto r = co_await (*pc)->ReadFrom(in);
    if (!r.ec) {
      (*pc)->Close();
      co_return std::string(in.begin(), in.begin() + long(r.n));
    }
  }
  (*pc)->Close();
  co_return "no echo";
}

TEST(WireGuardPairTest, OurClientAgainstOurServer) {
  struct Case {
    const char* name;
    transport::wireguard::Generation gen;
    std::string serverText;
    yaml::Mapping extra;
    size_t before;  // datagrams before the initiation: special packets, then junk
  };
  const std::string awg = "jc=3\njmin=10\njmax=50\ns1=15\ns2=18\n";
  const Case cases[] = {
      {"plain, reserved bytes zeroed by the server", transport::wireguard::Generation::kPlain, "",
       yaml::Mapping{{"reserved", Bytes({1, 2, 3})}}, 0},
      {"AmneziaWG current", transport::wireguard::Generation::kAmneziaCurrent,
       awg + "s3=20\ns4=8\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n",
       yaml::Mapping{{"amnezia-wg-option", yaml::Mapping{{"version", 3}, {"jc", 3}, {"jmin", 10}, {"jmax", 50}, {"s1", 15},
                                                         {"s2", 18}, {"s3", 20}, {"s4", 8}, {"h1", "100-200"},
                                                         {"h2", "300"}, {"h3", "400"}, {"h4", "500-600"}}}},
       3},
      {"AmneziaWG earlier", transport::wireguard::Generation::kAmneziaEarlier,
       awg + "h1=11\nh2=22\nh3=33\nh4=44\ni1=<b 0xc0ffee><r 8>\n",
       yaml::Mapping{{"amnezia-wg-option", yaml::Mapping{{"jc", 3}, {"jmin", 10}, {"jmax", 50}, {"s1", 15}, {"s2", 18},
                                                         {"h1", "11"}, {"h2", "22"}, {"h3", "33"}, {"h4", "44"},
                                                         {"i1", "<b 0xc0ffee><r 8>"}}}},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto srv = StartServer(io, c.gen, c.serverText);
    auto rec = Rec({{"port", int(srv->port)}, {"public-key", PubOf(Key(90))}});
    for (const auto& [k, v] : c.extra) rec.Set(k, v);
    auto a = Make(rec);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(RunCo(io, EchoThrough(*a)), "through our pair");
    std::vector<size_t> sizes;
    {
      std::lock_guard lk(srv->counted->mu);
      sizes = srv->counted->sizes;
    }
    ASSERT_GT(sizes.size(), c.before);
    const size_t pad = c.gen == transport::wireguard::Generation::kPlain ? 0 : 15;
    EXPECT_EQ(sizes[c.before], transport::wireguard::kInitiationSize + pad);
    for (size_t i = 0; i < c.before; i++) {
      if (c.before == 4 && i == 0) {
        EXPECT_EQ(sizes[i], 11u) << "the i1 packet: 3 bytes and 8 random ones";
        continue;
      }
      EXPECT_GE(sizes[i], 10u);
      EXPECT_LE(sizes[i], 50u) << "junk of jmin to jmax bytes";
    }
    (*a)->Close();
    srv.reset();
    io.run_for(100ms);
  }
}

}  // namespace
}  // namespace veltrane::adapter::outbound::wireguard
