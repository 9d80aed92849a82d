#include "core/adapter/outbound/zerotier/zerotier.h"

#include "core/adapter/outbound/test_util.h"
#include "core/adapter/outbound/vpn/frame.h"
#include "core/common/utils/uuid.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/testing/log_capture.h"
#include "core/testing/async.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace veltrane::adapter::outbound::zerotier {
namespace {

using veltrane::testing::RunCo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kNet = 0x8056c2e21c000001ULL;
const char* const kNetText = "8056c2e21c000001";

// What the fake library knows and what the test tells it. Identities of
// the fake are "id:<10 hex>:<secret>", planets the bytes "planet:<hex id>".
struct World {
  std::mutex mu;
  std::condition_variable cv;
  int wires = 0, wiresClosed = 0, nodes = 0, nodesClosed = 0, joins = 0, refreshes = 0, retired = 0;
  uint64_t nextAddress = 0x1111111111;
  uint64_t lastJoin = 0;  // the node that joined last
  std::vector<uint64_t> addresses;
  zt::NetworkState net;  // what every node reports for the network
  std::vector<zt::NetworkConfig> applied;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<zt::WireTransportConfig> wireConfigs;
  zt::NodeSettings current;  // the last node's settings (its handlers)
  bool gateApply = false;    // Apply waits while set
  bool applyEntered = false;

  template <typename Pred>
  bool WaitFor(Pred p, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return p(*this); });
  }
  void Bump() { cv.notify_all(); }
};

void WaitCtx(World* w, const Context::Ptr& ctx) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto h = ctx->AfterFunc(runtime::BackgroundExecutor(), [w, done] {
    std::lock_guard lk(w->mu);
    *done = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return done->load() || ctx->Done(); });
}

class FakeWire final : public zt::WireTransport {
 public:
  explicit FakeWire(World* w) : w_(w) {}
  Error Start(Context::Ptr, zt::NodePtr) override { return {}; }
  void Close() override {
    std::lock_guard lk(w_->mu);
    if (!closed_) w_->wiresClosed++;
    closed_ = true;
    w_->Bump();
  }
  void Wait() override {}
  std::vector<netip::AddrPort> DirectPaths() override { return {}; }

 private:
  World* w_;
  bool closed_ = false;
};

class FakeNode final : public zt::Node {
 public:
  FakeNode(World* w, zt::NodeSettings s, uint64_t addr) : w_(w), s_(std::move(s)), addr_(addr) {}
  uint64_t Address() const override { return addr_; }
  Error Orbit(uint64_t, uint64_t) override { return {}; }
  Error Join(uint64_t) override {
    std::lock_guard lk(w_->mu);
    w_->joins++;
    w_->lastJoin = addr_;
    w_->Bump();
    return {};
  }
  // A network the node is refused keeps being refused: the report comes again.
  Error Refresh(uint64_t id) override {
    bool denied = false;
    {
      std::lock_guard lk(w_->mu);
      w_->refreshes++;
      denied = w_->net.Status == zt::NetworkStatus::kAccessDenied;
    }
    if (denied) {
      zt::Event e;
      e.Kind = zt::EventKind::kNetworkAccessDenied;
      e.NetworkID = id;
      s_.OnEvent(e);
    }
    return {};
  }
  zt::NetworkState Network(uint64_t) override {
    std::lock_guard lk(w_->mu);
    return w_->net;
  }
  bool EventCurrent(const zt::Event& e) override {
    std::lock_guard lk(w_->mu);
    using K = zt::EventKind;
    using S = zt::NetworkStatus;
    switch (e.Kind) {
      case K::kNetworkConfigReady:
      case K::kNetworkConfigChanged:
        return w_->net.Known && w_->net.Status == S::kOK;
      case K::kNetworkAccessDenied:
        return w_->net.Status == S::kAccessDenied;
      case K::kNetworkNotFound:
        return w_->net.Status == S::kNotFound;
      case K::kNetworkAuthRequired:
        return w_->net.Status == S::kAuthenticationRequired && w_->net.Auth == e.Auth;
      case K::kNetworkLeft:
        return !w_->net.Known;
      default:
        return true;
    }
  }
  void RunBackground(Context::Ptr ctx) override { WaitCtx(w_, ctx); }
  void Close() override {
    {
      std::lock_guard lk(w_->mu);
      w_->nodesClosed++;
      w_->Bump();
    }
    zt::Event e;
    e.Kind = zt::EventKind::kNodeDown;
    e.Node = addr_;
    s_.OnEvent(e);
  }

 private:
  World* w_;
  zt::NodeSettings s_;
  uint64_t addr_;
};

// IPv4 and IPv6 frames carry their payload as the packet; the link sends
// what the stack writes into the world.
class FakeLink final : public zt::IPLink {
 public:
  explicit FakeLink(World* w) : w_(w) {}
  Error Apply(const zt::NetworkConfig& c) override {
    std::unique_lock lk(w_->mu);
    w_->applyEntered = true;
    w_->Bump();
    w_->cv.wait(lk, [&] { return !w_->gateApply; });
    w_->applied.push_back(c);
    w_->Bump();
    return {};
  }
  Error ValidateDestination(const netip::IPAddr&) override { return {}; }
  Error SendPacket(std::span<const uint8_t> p) override {
    std::lock_guard lk(w_->mu);
    w_->sent.emplace_back(p.begin(), p.end());
    w_->Bump();
    return {};
  }
  Result<std::vector<uint8_t>> HandleFrame(zt::EthernetFrame& f) override {
    if (f.EtherType != 0x0800 && f.EtherType != 0x86DD) return Error::Format("ethertype {:04x}", f.EtherType);
    return std::move(f.Payload);
  }
  void RunBackground(Context::Ptr ctx) override { WaitCtx(w_, ctx); }

 private:
  World* w_;
};

class FakeLibrary final : public zt::Library {
 public:
  explicit FakeLibrary(World* w) : w_(w) {}
  Result<zt::Identity> ParseIdentity(std::string_view text) override {
    if (!text.starts_with("id:") || text.size() < 13) return Error::New("fake identity: bad text");
    auto a = zt::ParseNodeAddress(text.substr(3, 10));
    if (!a) return a.error();
    zt::Identity id;
    id.Address = *a;
    id.Public = "pub";
    if (text.size() > 14) id.Private = std::string(text.substr(14));
    return id;
  }
  Error ValidateIdentity(const zt::Identity& id) override {
    return id.Private == "bad" ? Error::New("fake identity: keys do not match") : Error{};
  }
  Result<zt::Planet> ParsePlanet(std::span<const uint8_t> b) override {
    std::string t(b.begin(), b.end());
    if (!t.starts_with("planet:")) return Error::New("fake planet: bad file");
    return zt::Planet{std::stoull(t.substr(7), nullptr, 16), {b.begin(), b.end()}};
  }
  Result<zt::WireTransportPtr> NewWireTransport(const zt::WireTransportConfig& c) override {
    if (Error e = zt::CheckWireTransportConfig(c)) return e;
    std::lock_guard lk(w_->mu);
    w_->wires++;
    w_->wireConfigs.push_back(c);
    return zt::WireTransportPtr(std::make_shared<FakeWire>(w_));
  }
  Result<zt::NodePtr> NewNode(zt::NodeSettings s) override {
    uint64_t addr;
    {
      std::lock_guard lk(w_->mu);
      addr = s.ID.Address ? s.ID.Address : w_->nextAddress;
      w_->nodes++;
      w_->addresses.push_back(addr);
      w_->current = s;
      w_->Bump();
    }
    // The identity lands in the state store like the library's would.
    if (!s.ID.Address) (void)s.State->WriteFile("identity.public", zt::FormatNodeAddress(addr), 0644);
    return zt::NodePtr(std::make_shared<FakeNode>(w_, std::move(s), addr));
  }
  zt::IPLinkPtr NewIPLink(uint64_t, zt::NodePtr, zt::Clock) override { return std::make_shared<FakeLink>(w_); }
  Result<std::string> LoginAddress(const zt::AuthInfo& a) override {
    if (a.URL.empty()) return Error::New("no login address");
    return a.URL;
  }
  Error RetireIdentity(zt::StateFS&) override {
    std::lock_guard lk(w_->mu);
    w_->retired++;
    w_->nextAddress++;
    return {};
  }

 private:
  World* w_;
};

// A UDP datagram in IPv4 (checksum 0: none).
std::vector<uint8_t> UDP4(netip::AddrPort from, netip::AddrPort to, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  auto a = from.addr.As4(), b = to.addr.As4();
  std::copy(a.begin(), a.end(), p.begin() + 12);
  std::copy(b.begin(), b.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  p[20] = uint8_t(from.port >> 8);
  p[21] = uint8_t(from.port);
  p[22] = uint8_t(to.port >> 8);
  p[23] = uint8_t(to.port);
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

asio::io_context& SharedIO() {
  static auto* io = new asio::io_context;
  return *io;
}

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

class ZeroTierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("zerotier-" + utils::NewUUIDV4().String());
    fs::create_directories(home);
    oldHome = constant::Path().HomeDir();
    constant::SetHomeDir(home.string());
    lib = std::make_shared<FakeLibrary>(&world);
  }
  void TearDown() override {
    for (auto& o : made) o->Close();
    made.clear();
    constant::SetHomeDir(oldHome);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  static yaml::Mapping Rec(std::initializer_list<yaml::Mapping::Entry> extra = {}) {
    yaml::Mapping m{{"name", "zt"}, {"network", kNetText}, {"tcp-fallback-mode", "disable"}};
    for (const auto& e : extra) m.Set(e.first, e.second);
    return m;
  }
  Result<std::shared_ptr<ZeroTier>> Make(const yaml::Mapping& rec, bool shipped = false) {
    ZeroTierOption o;
    if (Error e = RecordDecoder().Decode(rec, &o)) return e;
    auto z = shipped ? NewZeroTier(o) : NewZeroTierWithLibrary(o, lib);
    if (z) {
      (*z)->SetClockForTest([this] {
        std::lock_guard lk(clockMu);
        return now;
      });
      made.push_back(*z);
    }
    return z;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(clockMu);
    now += d;
  }

  static constant::MetadataPtr Meta(const char* ip, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::IPAddr::Parse(ip);
    m->DstPort = port;
    m->NetWork = constant::NetWork::kUDP;
    return m;
  }
  // A dial that goes as far as the readiness wait lets it.
  Error Listen(const std::shared_ptr<ZeroTier>& z, std::chrono::milliseconds limit = 10s,
               constant::PacketConnPtr* out = nullptr) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    auto r = RunCo(io, z->ListenPacketContext(ctx, Meta("10.147.17.9", 5300)));
    cancel();
    if (!r) return r.error();
    if (out)
      *out = *r;
    else
      (*r)->Close();
    return {};
  }
  // The node reports cfg as current and hands it over.
  void Deliver(const zt::NetworkConfig& cfg, bool current = true) {
    std::function<void(const zt::NetworkConfig&)> h;
    {
      std::lock_guard lk(world.mu);
      world.net.Known = true;
      world.net.Status = zt::NetworkStatus::kOK;
      if (current) world.net.Config = cfg;
      h = world.current.OnNetworkConfig;
    }
    h(cfg);
  }
  void Raise(zt::Event e) {
    std::function<void(const zt::Event&)> h;
    {
      std::lock_guard lk(world.mu);
      h = world.current.OnEvent;
    }
    h(e);
  }
  size_t Applied() {
    std::lock_guard lk(world.mu);
    return world.applied.size();
  }
  static zt::NetworkConfig Cfg(std::vector<netip::Prefix> addrs, uint32_t mtu = 0) {
    zt::NetworkConfig c;
    c.NetworkID = kNet;
    c.Name = "lab";
    c.MTU = mtu;
    c.Addresses = std::move(addrs);
    c.Routes = {"10.147.17.0/24"};
    return c;
  }
  // Starts the node with a first dial that waits, then delivers cfg and
  // waits for the stack.
  void Ready(const std::shared_ptr<ZeroTier>& z, const zt::NetworkConfig& cfg) {
    (void)Listen(z, 50ms);
    ASSERT_TRUE(world.WaitFor([](World& w) { return w.nodes > 0; }));
    const size_t before = Applied();
    Deliver(cfg);
    ASSERT_TRUE(Eventually([&] { return Applied() > before && z->StackForTest(); }));
  }
  template <typename Pred>
  static bool Eventually(Pred p) {
    for (int i = 0; i < 2000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  fs::path home;
  std::string oldHome;
  World world;
  zt::LibraryPtr lib;
  // Sockets of a closed stack may let go of their timers after a test
  // ends: the context outlives every test.
  asio::io_context& io = SharedIO();
  std::vector<std::shared_ptr<ZeroTier>> made;
  std::mutex clockMu;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now() - 1h;
};

TEST_F(ZeroTierTest, ConstructionChecks) {
  std::ofstream(home / "planet") << "planet:abc";
  std::ofstream(home / "junk") << "nonsense";
  struct Case {
    yaml::Mapping rec;
    std::string err;  // empty: accepted
  } cases[] = {
      {Rec({{"mtu", 1280}}), ""},
      {Rec({{"mtu", 10000}}), ""},
      {Rec({{"mtu", 1279}}), "ZeroTier MTU must be between 1280 and 10000"},
      {Rec({{"mtu", 10001}}), "ZeroTier MTU must be between 1280 and 10000"},
      {Rec({{"physical-mtu", 510}}), ""},
      {Rec({{"physical-mtu", 10324}}), ""},
      {Rec({{"physical-mtu", 509}}), "ZeroTier physical MTU must be between 510 and 10324"},
      {Rec({{"physical-mtu", 10325}}), "ZeroTier physical MTU must be between 510 and 10324"},
      {Rec({{"remote-trace-level", 30}}), ""},
      {Rec({{"remote-trace-level", 31}}), "ZeroTier remote trace level must be between 0 and 30"},
      {Rec({{"remote-trace-target", "abcdef0123"}}), ""},
      {Rec({{"remote-trace-target", "0000000000"}}), "ZeroTier remote trace target must be a 10-digit node ID"},
      {Rec({{"remote-trace-target", "ff01234567"}}), "ZeroTier remote trace target must be a 10-digit node ID"},
      {Rec({{"remote-trace-target", "abc"}}), "ZeroTier remote trace target must be a 10-digit node ID"},
      {Rec({{"orbit", yaml::Sequence{yaml::Mapping{{"world", "000000deadbeef00"}, {"seed", "abcdef0123"}},
                                     yaml::Mapping{{"world", "000000deadbeef00"}, {"seed", "abcdef0124"}}}}}),
       "duplicate ZeroTier orbit world 000000deadbeef00"},
      {Rec({{"network", "0000000000000000"}}), "invalid ZeroTier network ID \"0000000000000000\": zero"},
      {Rec({{"identity-secret", "id:abcdef0123"}}),
       "ZeroTier identity-secret must contain private keys: ZeroTier identity has no private key"},
      {Rec({{"identity-secret", "garbage"}}), "parse ZeroTier identity-secret: fake identity: bad text"},
      {Rec({{"identity-secret", "id:abcdef0123:bad"}}),
       "validate ZeroTier identity-secret: fake identity: keys do not match"},
      {Rec({{"planet", "planet"}}), ""},
      {Rec({{"planet", "junk"}}), "parse ZeroTier planet: fake planet: bad file"},
      {Rec({{"planet", "missing"}}), "read ZeroTier planet: No such file or directory"},
      {Rec({{"tcp-fallback-mode", "sometimes"}}),
       "invalid ZeroTier TCP fallback mode \"sometimes\"; expected auto, force, or disable"},
      {Rec({{"secondary-port", -1}}), ""},
      {Rec({{"primary-port", 9993}, {"secondary-port", 9993}}), "ZeroTier secondary port 9993 equals the primary port"},
      {Rec({{"ip-stack", yaml::Mapping{{"mode", "kernel"}}}}),
       "invalid IP stack mode \"kernel\"; expected auto, gvisor, or mips"},
      // The list is read only when remote-dns-resolve is on.
      {Rec({{"dns", yaml::Sequence{"not a server ::"}}}), ""},
  };
  for (auto& c : cases) {
    auto z = Make(c.rec);
    EXPECT_EQ(z ? "" : z.error().Message(), c.err) << c.err;
  }
  // Secrets stay out of errors.
  auto bad = Make(Rec({{"identity-secret", "id:abcdef0123:bad"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find(":bad"), std::string::npos);

  auto paths = Make(Rec({{"state-dir", "/etc/zt-state"}}));
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().Is(constant::ErrNotSafePathKind));
  auto planet = Make(Rec({{"planet", "/etc/hostname"}}));
  ASSERT_FALSE(planet);
  EXPECT_TRUE(planet.error().Is(constant::ErrNotSafePathKind));
}

TEST_F(ZeroTierTest, StateDirectoryAppearsAtFirstUse) {
  auto a = Make(Rec());
  auto b = Make(Rec({{"name", "zt2"}}));
  ASSERT_TRUE(a && b);
  const std::string dirA = (*a)->Option().StateDir, dirB = (*b)->Option().StateDir;
  EXPECT_EQ(fs::path(dirA).parent_path(), home / "zerotier");
  const std::string leaf = fs::path(dirA).filename();
  EXPECT_EQ(leaf.size(), std::string(kNetText).size() + 1 + 12);
  EXPECT_TRUE(leaf.starts_with(std::string(kNetText) + "-"));
  EXPECT_NE(dirA, dirB);
  EXPECT_EQ((*a)->Option().TCPFallbackMode, "disable");
  auto z3 = Make(Rec({{"name", "zt3"}, {"tcp-fallback-mode", ""}}));
  ASSERT_TRUE(z3);
  EXPECT_EQ((*z3)->Option().TCPFallbackMode, "auto");
  EXPECT_FALSE(fs::exists(home / "zerotier"));

  EXPECT_TRUE(Listen(*a, 50ms));  // waits for a configuration
  struct stat st{};
  ASSERT_EQ(::stat(dirA.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(fs::path(dirA) / "identity.public"));
  EXPECT_FALSE(fs::exists(dirB));
  std::lock_guard lk(world.mu);
  ASSERT_EQ(world.wireConfigs.size(), 1u);
  EXPECT_TRUE(world.wireConfigs[0].SharedUDPAllowed);
  EXPECT_EQ(world.wireConfigs[0].Mode, zt::FallbackMode::kDisable);
  EXPECT_EQ(world.wireConfigs[0].Relay, kDefaultTCPFallbackRelay);
  EXPECT_EQ(world.wireConfigs[0].Dialer, (*a)->GetDialer());
}

TEST_F(ZeroTierTest, WireTransportSettings) {
  auto z = Make(Rec({{"dialer-proxy", "upstream"}, {"interface-name", "eth9"}, {"primary-port", 9993},
                     {"secondary-port", -1}, {"tcp-fallback-relay", "relay.lab:4443"}}));
  ASSERT_TRUE(z);
  auto c = (*z)->wireTransportConfig();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->SharedUDPAllowed);  // shared sockets only without a dialer proxy
  EXPECT_FALSE(c->SharedUDPRequired);
  EXPECT_EQ(c->InterfaceName, "eth9");
  EXPECT_EQ(c->PrimaryPort, 9993);
  EXPECT_EQ(c->SecondaryPort, -1);
  EXPECT_EQ(c->Relay, "relay.lab:4443");
  EXPECT_EQ(c->Mode, zt::FallbackMode::kDisable);
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  c->Log(1, "path learned");
  c->Log(2, "keepalive");
  EXPECT_EQ(logs.Count("level=info msg=\"[ZeroTier](zt) path learned\""), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("level=debug msg=\"[ZeroTier](zt) keepalive\""), 1u) << logs.Text();
}

TEST_F(ZeroTierTest, ShippedLibraryRefusesEveryStart) {
  // The record type the proxy parser knows.
  auto registered = testutil::BuildOutbound("zerotier", Rec(), {});
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_EQ((*registered)->Type(), constant::AdapterType::kZeroTier);
  EXPECT_EQ((*registered)->Addr(), kNetText);
  (*registered)->Close();

  auto z = Make(Rec(), true);
  ASSERT_TRUE(z);
  for (int i = 0; i < 2; i++) {
    Error e = Listen(*z);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "ZeroTier client library is not available in this build");
  }
  auto id = Make(Rec({{"identity-secret", "id:abcdef0123:secret"}}), true);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "parse ZeroTier identity-secret: ZeroTier client library is not available in this build");
}

TEST_F(ZeroTierTest, EffectiveMTU) {
  struct Case {
    uint32_t config;
    int64_t limit;
    int want;
  } cases[] = {{0, 0, 2800}, {500, 0, 1280}, {20000, 0, 10000}, {1500, 0, 1500},
               {0, 1400, 1400}, {20000, 1400, 1400}, {1300, 1400, 1300}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveMTU(c.config, c.limit), c.want) << c.config << " " << c.limit;

  // What the IP link is given, through a real application.
  auto z = Make(Rec({{"mtu", 1400}}));
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}, 20000));
  std::lock_guard lk(world.mu);
  EXPECT_EQ(world.applied.back().MTU, 1400u);
}

TEST_F(ZeroTierTest, PacketsCrossTheStackBothWays) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec({{"udp", true}}));
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}));
  // The line follows the commit that installs the stack.
  EXPECT_TRUE(Eventually([&] {
    return logs.Count("[ZeroTier](zt) joined network 8056c2e21c000001 (lab), addresses=[10.147.17.5/24] "
                      "routes=[10.147.17.0/24] mtu=2800") == 1;
  })) << logs.Text();
  constant::PacketConnPtr pc;
  ASSERT_FALSE(Listen(*z, 10s, &pc));
  const auto to = netip::AddrPort{*netip::IPAddr::Parse("10.147.17.9"), 5300};
  auto ec = RunCo(io, pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>("ping"), 4), net::Address::UDP(to)));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(world.WaitFor([](World& w) { return !w.sent.empty(); }));
  std::vector<uint8_t> out;
  {
    std::lock_guard lk(world.mu);
    out = world.sent.back();
  }
  ASSERT_GE(out.size(), 32u);
  EXPECT_EQ(out[9], 17);
  const uint16_t localPort = uint16_t(out[20] << 8 | out[21]);
  EXPECT_EQ(std::string(out.begin() + 28, out.end()), "ping");

  // A burst the outbound-packet task takes several at a time reaches the
  // IP link whole and in order.
  const size_t first = [&] {
    std::lock_guard lk(world.mu);
    return world.sent.size();
  }();
  constexpr int kBurst = 300;
  ec = RunCo(io, [](constant::PacketConnPtr pc, net::Address to) -> asio::awaitable<std::error_code> {
    for (int i = 0; i < kBurst; i++) {
      const std::string m = fmt::format("p{:03}", i);
      const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(m.data()), m.size());
      auto e = co_await pc->WriteTo(b, to);
      if (e) co_return e;
    }
    co_return std::error_code{};
  }(pc, net::Address::UDP(to)));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(world.WaitFor([&](World& w) { return w.sent.size() >= first + kBurst; }));
  {
    std::lock_guard lk(world.mu);
    ASSERT_EQ(world.sent.size(), first + kBurst);
    for (int i = 0; i < kBurst; i++) {
      const auto& p = world.sent[first + size_t(i)];
      ASSERT_GE(p.size(), 28u);
      EXPECT_EQ(std::string(p.begin() + 28, p.end()), fmt::format("p{:03}", i));
    }
  }

  // The answer comes back as a frame of the network; a frame of another
  // kind is dropped with a debug line.
  zt::EthernetFrame arp;
  arp.NetworkID = kNet;
  arp.EtherType = 0x0806;
  world.current.OnFrame(std::move(arp));
  zt::EthernetFrame f;
  f.NetworkID = kNet;
  f.EtherType = 0x0800;
  f.Payload = UDP4(to, {*netip::IPAddr::Parse("10.147.17.5"), localPort}, "pong");
  world.current.OnFrame(std::move(f));
  std::array<uint8_t, 64> buf{};
  auto r = RunCo(io, [](constant::PacketConnPtr pc, std::span<uint8_t> b) -> asio::awaitable<net::PacketResult> {
    pc->SetReadDeadline(net::Clock::now() + 10s);
    co_return co_await pc->ReadFrom(b);
  }(pc, buf));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "pong");
  EXPECT_TRUE(Eventually([&] { return logs.Text().find("process inbound frame: ethertype 0806") != std::string::npos; }));

  // A host name is no UDP destination.
  auto bad = RunCo(io, pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>("x"), 1),
                                   net::Address::Socks({}, "web.lab", 53)));
  EXPECT_TRUE(bad);
  pc->Close();
}

TEST_F(ZeroTierTest, AddressSetChanges) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec({{"udp", true}}));
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24"), P("fd00::5/64")}));
  ASSERT_TRUE(Eventually([&] { return logs.Count("joined network 8056c2e21c000001 (lab)") == 1; }));
  auto first = (*z)->StackForTest();
  constant::PacketConnPtr pc;
  ASSERT_FALSE(Listen(*z, 10s, &pc));

  // The same addresses reordered (new routes): the stack stays, nothing logged.
  auto reordered = Cfg({P("fd00::5/64"), P("10.147.17.5/24")});
  reordered.Routes = {"10.147.0.0/16"};
  Deliver(reordered);
  ASSERT_TRUE(Eventually([&] { return Applied() == 2; }));
  EXPECT_EQ((*z)->StackForTest(), first);
  EXPECT_EQ(logs.Count("network 8056c2e21c000001 (lab)"), 1u);
  const auto to = net::Address::UDP(netip::AddrPort{*netip::IPAddr::Parse("10.147.17.9"), 5300});
  const std::span<const uint8_t> one(reinterpret_cast<const uint8_t*>("a"), 1);
  EXPECT_FALSE(RunCo(io, pc->WriteTo(one, to)));

  // New addresses: a new stack; the old socket's writes are refused.
  Deliver(Cfg({P("10.147.17.6/24")}));
  ASSERT_TRUE(Eventually([&] { return (*z)->StackForTest() && (*z)->StackForTest() != first; }));
  EXPECT_TRUE(Eventually([&] { return logs.Count("updated network 8056c2e21c000001 (lab), addresses=[10.147.17.6/24]"); }));
  EXPECT_TRUE(RunCo(io, pc->WriteTo(one, to)));
  pc->Close();
  // The replaced stack's packet task ended without a line.
  EXPECT_EQ(logs.Count("stack read"), 0u);
}

// Names inside the network: the outbound's own list, else the controller's
// servers (a server without a port as its bare address); none at all: no
// resolver, and names go to the engine's.
TEST_F(ZeroTierTest, NameServersOfTheNetwork) {
  std::mutex mu;
  std::vector<std::vector<std::string>> parsed;
  bool refuse = false;
  vpn::SetNameServerParser([&](const std::vector<std::string>& texts) -> Result<std::vector<dns::NameServer>> {
    std::lock_guard lk(mu);
    parsed.push_back(texts);
    if (refuse) return Error::New("bad server");
    std::vector<dns::NameServer> out;
    for (const auto& t : texts) {
      dns::NameServer ns;
      ns.Net = "udp";
      ns.Addr = t;
      out.push_back(ns);
    }
    return out;
  });
  struct Reset {
    ~Reset() { vpn::SetNameServerParser({}); }
  } reset;
  auto Parsed = [&] {
    std::lock_guard lk(mu);
    return parsed;
  };

  auto z = Make(Rec({{"remote-dns-resolve", true}}));
  ASSERT_TRUE(z);
  auto cfg = Cfg({P("10.147.17.5/24")});
  Ready(*z, cfg);
  EXPECT_TRUE(Parsed().empty());  // no servers anywhere: no resolver

  cfg.DNS = {{*netip::IPAddr::Parse("10.147.17.1"), 0}, {*netip::IPAddr::Parse("10.147.17.2"), 5353}};
  Deliver(cfg);
  ASSERT_TRUE(Eventually([&] { return Applied() == 2; }));
  ASSERT_EQ(Parsed().size(), 1u);
  EXPECT_EQ(Parsed()[0], (std::vector<std::string>{"10.147.17.1", "10.147.17.2:5353"}));

  // A controller list the parser refuses is recorded; the stack stays.
  {
    std::lock_guard lk(mu);
    refuse = true;
  }
  cfg.DNS = {{*netip::IPAddr::Parse("10.147.17.3"), 0}};
  Deliver(cfg);
  EXPECT_TRUE(Eventually([&] { return Parsed().size() == 2; }));
  EXPECT_EQ(Listen(*z).Message(), "parse ZeroTier controller DNS servers: bad server");
  EXPECT_TRUE((*z)->StackForTest());

  // The outbound's own list wins over the controller's.
  {
    std::lock_guard lk(mu);
    refuse = false;
    parsed.clear();
  }
  auto own = Make(Rec({{"name", "zt-own"}, {"remote-dns-resolve", true}, {"dns", yaml::Sequence{"10.0.0.53"}}}));
  ASSERT_TRUE(own);
  Ready(*own, cfg);
  EXPECT_EQ(Parsed().size(), 2u);  // at construction and at the application
  for (const auto& texts : Parsed()) EXPECT_EQ(texts, std::vector<std::string>{"10.0.0.53"});
}

TEST_F(ZeroTierTest, ConfigurationsTheNodeNoLongerHoldsAreDropped) {
  auto z = Make(Rec());
  ASSERT_TRUE(z);
  (void)Listen(*z, 50ms);
  ASSERT_TRUE(world.WaitFor([](World& w) { return w.nodes > 0; }));
  // Differs from what the node holds now: ignored.
  Deliver(Cfg({P("10.147.17.5/24")}), false);
  {
    std::lock_guard lk(world.mu);
    world.net.Status = zt::NetworkStatus::kRequestingConfiguration;
    world.net.Config = Cfg({P("10.147.17.7/24")});
  }
  // Status not ok: ignored too.
  world.current.OnNetworkConfig(Cfg({P("10.147.17.7/24")}));
  EXPECT_TRUE(Listen(*z, 100ms).Is(ErrDeadlineExceeded));
  EXPECT_EQ(Applied(), 0u);
  // Without addresses the waiting dial gets the failure.
  Deliver(Cfg({}));
  Error e = Listen(*z, 10s);
  EXPECT_EQ(e.Message(), "ZeroTier controller assigned no managed addresses");
}

TEST_F(ZeroTierTest, FailuresAreLoggedOncePerText) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec());
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}));
  {
    std::lock_guard lk(world.mu);
    world.net.Status = zt::NetworkStatus::kAccessDenied;
  }
  zt::Event denied;
  denied.Kind = zt::EventKind::kNetworkAccessDenied;
  denied.NetworkID = kNet;
  Raise(denied);
  Raise(denied);
  const std::string line = "[ZeroTier](zt) network 8056c2e21c000001 access denied";
  EXPECT_EQ(logs.Count(line), 1u);
  EXPECT_EQ((*z)->StackForTest(), nullptr);
  EXPECT_EQ(Listen(*z).Message(), "ZeroTier network access denied");
  // A denial the node no longer reports is not acted on.
  {
    std::lock_guard lk(world.mu);
    world.net.Status = zt::NetworkStatus::kOK;
  }
  zt::Event ready;
  ready.Kind = zt::EventKind::kNetworkConfigReady;
  ready.NetworkID = kNet;
  Raise(ready);
  Raise(denied);
  EXPECT_EQ(logs.Count(line), 1u);
  EXPECT_EQ(logs.Count("network 8056c2e21c000001 controller configuration accepted"), 1u);
  {
    std::lock_guard lk(world.mu);
    world.net.Status = zt::NetworkStatus::kAccessDenied;
  }
  Raise(denied);
  EXPECT_EQ(logs.Count(line), 2u);
  // Every use retried the network.
  std::lock_guard lk(world.mu);
  EXPECT_GE(world.refreshes, 1);
}

TEST_F(ZeroTierTest, PendingLoginMakesDialsWait) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec());
  ASSERT_TRUE(z);
  (void)Listen(*z, 50ms);
  ASSERT_TRUE(world.WaitFor([](World& w) { return w.nodes > 0; }));
  zt::Event auth;
  auth.Kind = zt::EventKind::kNetworkAuthRequired;
  auth.NetworkID = kNet;
  auth.Auth.URL = "https://login.lab/zt";
  {
    std::lock_guard lk(world.mu);
    world.net.Known = true;
    world.net.Status = zt::NetworkStatus::kAuthenticationRequired;
    world.net.Auth = auth.Auth;
  }
  Raise(auth);
  EXPECT_EQ(logs.Count("network 8056c2e21c000001 authentication required; complete login at https://login.lab/zt"), 1u);
  EXPECT_TRUE(Listen(*z, 200ms).Is(ErrDeadlineExceeded));
  // Logged in: the configuration arrives and the waiting dial goes on.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto fut = veltrane::testing::StartCo(io, (*z)->ListenPacketContext(ctx, Meta("10.147.17.9", 53)));
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(50ms);
  Deliver(Cfg({P("10.147.17.5/24")}));
  auto r = fut.get();
  cancel();
  runner.join();
  io.restart();
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Message() : "");
  (**r)->Close();
}

TEST_F(ZeroTierTest, ConfiguredIdentityCollisionHoldsOff) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec({{"identity-secret", "id:abcdef0123:topsecret"}}));
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}));
  zt::Event col;
  col.Kind = zt::EventKind::kNodeIdentityCollision;
  col.Node = 0xabcdef0123;
  Raise(col);
  ASSERT_TRUE(world.WaitFor([](World& w) { return w.nodesClosed == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return logs.Count("[ZeroTier](zt) configured ZeroTier identity abcdef0123: ZeroTier identity collision; the next "
                      "use can retry in 30s");
  }));
  Advance(10s);
  Error e = Listen(*z);
  EXPECT_EQ(e.Message(), "configured ZeroTier identity abcdef0123 can retry in 20s: ZeroTier identity collision");
  EXPECT_TRUE(e.Is(zt::ErrIdentityCollision));
  Advance(19700ms);
  EXPECT_EQ(Listen(*z).Message(), "configured ZeroTier identity abcdef0123 can retry in 1s: ZeroTier identity collision");
  Advance(400ms);
  (void)Listen(*z, 50ms);
  std::lock_guard lk(world.mu);
  EXPECT_EQ(world.nodes, 2);
  EXPECT_EQ(world.addresses.back(), 0xabcdef0123u);
  EXPECT_EQ(world.retired, 0);
  EXPECT_EQ(logs.Text().find("topsecret"), std::string::npos);
}

TEST_F(ZeroTierTest, GeneratedIdentityCollisionRetiresAndRestarts) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec());
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}));
  zt::Event col;
  col.Kind = zt::EventKind::kNodeIdentityCollision;
  col.Node = 0x1111111111;
  // A report about another address changes nothing.
  zt::Event other = col;
  other.Node = 0x2222222222;
  Raise(other);
  Raise(col);
  ASSERT_TRUE(world.WaitFor([](World& w) { return w.lastJoin == 0x1111111112; }));
  EXPECT_TRUE(Eventually(
      [&] { return logs.Count("node 1111111111 has an identity collision; generating a new identity"); }));
  {
    std::lock_guard lk(world.mu);
    EXPECT_EQ(world.retired, 1);
    EXPECT_EQ(world.addresses.back(), 0x1111111112u);
    EXPECT_EQ(world.nodesClosed, 1);
  }
  // The new node gets the network afresh.
  Deliver(Cfg({P("10.147.17.5/24")}));
  EXPECT_FALSE(Listen(*z));
  EXPECT_TRUE(Eventually([&] { return logs.Count("node 1111111111 shut down"); }));
}

TEST_F(ZeroTierTest, FullQueueIsReportedOncePerWindow) {
  veltrane::testing::LogLines logs(log::LogLevel::kDebug);
  auto z = Make(Rec());
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}));
  // An application in progress holds the packet paths.
  {
    std::lock_guard lk(world.mu);
    world.gateApply = true;
    world.applyEntered = false;
  }
  Deliver(Cfg({P("10.147.17.6/24")}));
  ASSERT_TRUE(world.WaitFor([](World& w) { return w.applyEntered; }));
  auto push = [&] {
    zt::EthernetFrame f;
    f.NetworkID = kNet;
    f.EtherType = 0x0800;
    world.current.OnFrame(std::move(f));
  };
  // The task takes the first frame and then waits for the application.
  push();
  ASSERT_TRUE(Eventually([&] { return (*z)->QueuedFramesForTest() == 0; }));
  for (int i = 0; i < 2048; i++) push();
  EXPECT_EQ(logs.Count("because the bridge queue is full"), 0u);
  push();
  EXPECT_EQ(logs.Count("dropped 1 inbound frames because the bridge queue is full"), 1u);
  for (int i = 0; i < 5; i++) push();
  Advance(9s);
  push();
  EXPECT_EQ(logs.Count("inbound frames because the bridge queue is full"), 1u);
  Advance(1s);
  push();
  EXPECT_EQ(logs.Count("dropped 7 inbound frames because the bridge queue is full"), 1u) << logs.Text();
  EXPECT_EQ((*z)->QueuedFramesForTest(), 2048u);
  {
    std::lock_guard lk(world.mu);
    world.gateApply = false;
    world.Bump();
  }
  EXPECT_TRUE(Eventually([&] { return Applied() == 2; }));
}

TEST_F(ZeroTierTest, CloseEndsEverythingOnce) {
  auto z = Make(Rec());
  ASSERT_TRUE(z);
  Ready(*z, Cfg({P("10.147.17.5/24")}));
  EXPECT_FALSE((*z)->Close());
  EXPECT_FALSE((*z)->Close());
  EXPECT_EQ(Listen(*z).Message(), "ZeroTier outbound closed");
  std::lock_guard lk(world.mu);
  EXPECT_EQ(world.nodesClosed, 1);
  EXPECT_EQ(world.wiresClosed, 1);
}

}  // namespace
}  // namespace veltrane::adapter::outbound::zerotier
