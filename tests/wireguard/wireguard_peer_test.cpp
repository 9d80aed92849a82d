// Our WireGuard device against wireguard-go on a TUN, in a network
// namespace of this test: the handshake both ways, and ICMP echoes (IPv4
// and IPv6) through the tunnel answered by the kernel behind wireguard-go. Needs root (the
// TUN); skipped otherwise.
#include "core/common/base64/base64.h"
#include "core/testing/process.h"
#include "core/transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace veltrane::transport::wireguard {
namespace {

using testing::Process;


// Entered before main, while the process has a single thread.
const bool g_inNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

Key Fixed(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(seed + i * 3);
  return k;
}
std::string B64(const Key& k) { return base64::Encode(std::span<const uint8_t>(k)); }
std::string Hex(const Key& k) {
  std::string s;
  for (uint8_t c : k) s += fmt::format("{:02x}", c);
  return s;
}
Key Pub(const Key& priv) {
  StaticIdentity s;
  s.SetPrivate(priv);
  return s.pub;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An ICMP echo (type 8) or echo reply (type 0) with 16 bytes of data.
std::vector<uint8_t> Echo(const char* src, const char* dst, uint8_t type, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> p(20 + 8 + 16, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  inet_pton(AF_INET, src, p.data() + 12);
  inet_pton(AF_INET, dst, p.data() + 16);
  const uint16_t hc = Checksum(p.data(), 20);
  p[10] = uint8_t(hc >> 8);
  p[11] = uint8_t(hc);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = type;
  icmp[4] = uint8_t(id >> 8);
  icmp[5] = uint8_t(id);
  icmp[6] = uint8_t(seq >> 8);
  icmp[7] = uint8_t(seq);
  for (int i = 0; i < 16; i++) icmp[8 + i] = uint8_t(i);
  const uint16_t c = Checksum(icmp, 24);
  icmp[2] = uint8_t(c >> 8);
  icmp[3] = uint8_t(c);
  return p;
}

// An ICMPv6 echo request (type 128) with 16 bytes of data; its checksum
// covers the pseudo-header.
std::vector<uint8_t> Echo6(const char* src, const char* dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> p(40 + 8 + 16, 0);
  p[0] = 0x60;
  p[5] = 24;
  p[6] = 58;
  p[7] = 64;
  inet_pton(AF_INET6, src, p.data() + 8);
  inet_pton(AF_INET6, dst, p.data() + 24);
  uint8_t* icmp = p.data() + 40;
  icmp[0] = 128;
  icmp[4] = uint8_t(id >> 8);
  icmp[5] = uint8_t(id);
  icmp[6] = uint8_t(seq >> 8);
  icmp[7] = uint8_t(seq);
  for (int i = 0; i < 16; i++) icmp[8 + i] = uint8_t(i);
  std::vector<uint8_t> pseudo(p.begin() + 8, p.begin() + 40);
  const uint8_t tail[8] = {0, 0, 0, 24, 0, 0, 0, 58};
  pseudo.insert(pseudo.end(), tail, tail + 8);
  pseudo.insert(pseudo.end(), icmp, icmp + 24);
  const uint16_t c = Checksum(pseudo.data(), pseudo.size());
  icmp[2] = uint8_t(c >> 8);
  icmp[3] = uint8_t(c);
  return p;
}

class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void Send(std::span<const uint8_t> d, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram and its source port; nothing after the limit.
  std::optional<std::pair<std::vector<uint8_t>, uint16_t>> Recv(int limitMs = 15000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) return std::nullopt;
    std::vector<uint8_t> b(65536);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    const ssize_t r = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
    if (r < 0) return std::nullopt;
    b.resize(size_t(r));
    return std::pair{std::move(b), ntohs(a.sin_port)};
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One wireguard-go for the whole binary, with two peers: 10.0.0.2 (we
// dial it) and 10.0.0.3 (it dials us).
class WireGuardGo : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Process> wg;
  static inline std::string ifname, why;
  static inline Key wgPriv = Fixed(7), ourA = Fixed(50), ourB = Fixed(90);
  static inline std::unique_ptr<Udp> sockA, sockB;
  static constexpr uint16_t kWgPort = 51820;

  static void SetUpTestSuite() {
    if (!g_inNamespace) {
      why = "needs root for its own network namespace and a TUN";
      return;
    }
    if (!testing::HaveProgram("wireguard-go") || !testing::HaveProgram("wg")) {
      why = "wireguard-go and wg (wireguard-tools) are not installed";
      return;
    }
    testing::Run({"ip", "link", "set", "lo", "up"});
    // The control socket's directory is shared with the host: a name of our own.
    ifname = fmt::format("wgt{}", ::getpid() % 100000);
    std::filesystem::remove(SocketPath());  // left by a killed run with our pid
    wg = std::make_unique<Process>(std::vector<std::string>{
        "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", ifname});
    const auto sock = SocketPath();
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) ::usleep(20000);
    if (!std::filesystem::exists(sock)) {
      why = "wireguard-go did not start: " + wg->Errors();
      return;
    }
    sockA = std::make_unique<Udp>();
    sockB = std::make_unique<Udp>();
    testing::TempDir dir;
    dir.Write("key", B64(wgPriv) + "\n");
    auto r = testing::Run({"wg", "set", ifname, "listen-port", std::to_string(kWgPort), "private-key", dir.File("key"), "peer",
                  B64(Pub(ourA)), "allowed-ips", "10.0.0.2/32,fd00::2/128", "peer", B64(Pub(ourB)), "allowed-ips", "10.0.0.3/32",
                  "endpoint", fmt::format("127.0.0.1:{}", sockB->Port())});
    if (r.status != 0) {
      why = "wg set failed: " + r.err;
      return;
    }
    testing::Run({"ip", "addr", "add", "10.0.0.1/24", "dev", ifname});
    testing::Run({"ip", "-6", "addr", "add", "fd00::1/64", "dev", ifname, "nodad"});
    testing::Run({"ip", "link", "set", ifname, "up"});
  }
  static void TearDownTestSuite() {
    if (!wg) return;
    wg.reset();
    std::error_code ec;
    std::filesystem::remove(SocketPath(), ec);
  }
  static std::string SocketPath() { return "/var/run/wireguard/" + ifname + ".sock"; }
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
  }

  static std::unique_ptr<Device> Ours(const Key& priv) {
    auto d = std::make_unique<Device>(Generation::kPlain);
    EXPECT_FALSE(d->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.0.0.0/24\n"
                                       "allowed_ip=fd00::/64\n",
                                       Hex(priv), Hex(Pub(wgPriv)), kWgPort)));
    return d;
  }
  // The transport packets received until one carries an IP packet.
  static std::optional<std::vector<uint8_t>> NextPacket(Device& d, Udp& s) {
    for (int i = 0; i < 20; i++) {
      auto got = s.Recv();
      if (!got) return std::nullopt;
      auto in = d.Receive(got->first, *ParseEndpoint(fmt::format("127.0.0.1:{}", got->second)));
      if (in && !in->packet.empty()) return std::vector<uint8_t>(in->packet.begin(), in->packet.end());
    }
    return std::nullopt;
  }
  static std::string Show(const char* what) { return testing::Run({"wg", "show", ifname, what}).out; }
};

TEST_F(WireGuardGo, WeInitiateAndPingThroughTheTunnel) {
  auto d = Ours(ourA);
  auto peer = d->Route(*netip::IPAddr::Parse("10.0.0.1"));
  ASSERT_TRUE(peer);
  auto init = d->Initiate(*peer, std::chrono::system_clock::now());
  ASSERT_TRUE(init);
  ASSERT_EQ(init->size(), 1u);
  ASSERT_EQ(init->back().size(), kInitiationSize);
  sockA->Send(init->back(), kWgPort);
  auto resp = sockA->Recv();
  ASSERT_TRUE(resp) << "no response from wireguard-go";
  ASSERT_EQ(resp->first.size(), kResponseSize);
  auto in = d->Receive(resp->first, *ParseEndpoint(fmt::format("127.0.0.1:{}", resp->second)));
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_TRUE(in->handshakeDone);

  for (uint16_t seq = 1; seq <= 3; seq++) {
    auto m = d->Seal(*peer, Echo("10.0.0.2", "10.0.0.1", 8, 0x1234, seq));
    ASSERT_TRUE(m);
    sockA->Send(*m, kWgPort);
    auto reply = NextPacket(*d, *sockA);
    ASSERT_TRUE(reply) << "no echo reply through the tunnel";
    ASSERT_GE(reply->size(), 28u);
    EXPECT_EQ((*reply)[20], 0) << "an echo reply";
    EXPECT_EQ(Echo("10.0.0.1", "10.0.0.2", 0, 0x1234, seq).size(), reply->size());
    EXPECT_EQ((*reply)[27], seq);
  }
  // IPv6 inside the same tunnel.
  auto m6 = d->Seal(*peer, Echo6("fd00::2", "fd00::1", 0x4321, 9));
  ASSERT_TRUE(m6);
  sockA->Send(*m6, kWgPort);
  auto reply6 = NextPacket(*d, *sockA);
  ASSERT_TRUE(reply6) << "no ICMPv6 echo reply through the tunnel";
  ASSERT_EQ(reply6->size(), 64u);
  EXPECT_EQ((*reply6)[0] >> 4, 6);
  EXPECT_EQ((*reply6)[40], 129) << "an echo reply";
  EXPECT_EQ((*reply6)[47], 9);

  const std::string hs = Show("latest-handshakes");
  const auto line = hs.find(B64(Pub(ourA)));
  ASSERT_NE(line, std::string::npos) << hs;
  EXPECT_GT(std::stoll(hs.substr(line + 45)), 0) << hs;
  EXPECT_NE(Show("transfer").find(B64(Pub(ourA))), std::string::npos);
}

TEST_F(WireGuardGo, TheyInitiateAndWeAnswer) {
  auto d = Ours(ourB);
  // The namespace pings our tunnel address: wireguard-go starts the handshake.
  Process ping({"ping", "-c", "1", "-W", "15", "10.0.0.3"});
  auto init = sockB->Recv();
  ASSERT_TRUE(init) << "no initiation from wireguard-go";
  ASSERT_EQ(init->first.size(), kInitiationSize);
  auto in = d->Receive(init->first, *ParseEndpoint(fmt::format("127.0.0.1:{}", init->second)));
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_EQ(in->replies.size(), 1u);
  EXPECT_EQ(in->peer->endpoint->port, kWgPort);
  sockB->Send(in->replies[0], init->second);

  auto echo = NextPacket(*d, *sockB);
  ASSERT_TRUE(echo) << "no echo request through the tunnel";
  ASSERT_GE(echo->size(), 28u);
  EXPECT_EQ((*echo)[20], 8) << "an echo request";
  // Our answer, under the keypair the echo confirmed.
  std::vector<uint8_t> reply = *echo;
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  reply[20] = 0;
  reply[22] = reply[23] = 0;
  const uint16_t c = Checksum(reply.data() + 20, reply.size() - 20);
  reply[22] = uint8_t(c >> 8);
  reply[23] = uint8_t(c);
  auto m = d->Seal(*in->peer, reply);
  ASSERT_TRUE(m);
  sockB->Send(*m, kWgPort);
  EXPECT_EQ(ping.Wait(std::chrono::seconds(20)), 0) << ping.Output();
}

}  // namespace
}  // namespace veltrane::transport::wireguard
