#include "core/component/tun/system.h"

#include "core/common/runtime/runtime.h"
#include "core/component/tun/device.h"
#include "core/component/tun/lwip_stack.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/run_on.h"
#include "core/testing/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace veltrane::tun {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

constexpr uint16_t kFloodPort = 19;
constexpr uint16_t kBufferPort = 7;  // echoed through ReadBuffer, as the relay reads
constexpr size_t kFlood = 8 << 20;
char FloodByte(size_t i) { return static_cast<char>('a' + i % 23); }

// Echoes TCP with a greeting naming the ends it was given (to port
// kFloodPort it writes kFlood bytes, counting them, and closes), answers
// UDP from the address the client sent to, answers pings to 203.0.113.0/24.
class EchoHandler : public StackHandler {
 public:
  asio::awaitable<void> NewConnection(net::ConnPtr conn, netip::AddrPort src, netip::AddrPort dst) override {
    ++active;
    {
      std::lock_guard l(mu);
      ends.push_back(src.String() + " -> " + dst.String());
    }
    std::vector<uint8_t> b(65536);
    if (dst.port == kFloodPort) {
      for (size_t at = 0; at < kFlood; at += b.size()) {
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(FloodByte(at + i));
        auto w = co_await conn->Write(b);
        if (w.ec) break;
        flooded += w.n;
      }
      conn->Close();
      --active;
      co_return;
    }
    while (dst.port == kBufferPort) {
      // An empty buffer each time: a stack may hand over its own in its place.
      buf::Buffer in = buf::Buffer::NewSize(buf::StreamBufferSize);
      auto ec = co_await conn->ReadBuffer(in);
      if (!in.IsEmpty() && (co_await conn->Write(in.Bytes())).ec) break;
      if (ec) break;
    }
    for (;;) {
      auto r = co_await conn->Read(b);
      if (r.ec || r.n == 0) break;
      auto w = co_await conn->Write(std::span<const uint8_t>(b.data(), r.n));
      if (w.ec) break;
    }
    conn->Close();
    --active;
  }
  void NewPacket(netip::AddrPort src, netip::AddrPort dst, buf::Buffer payload, PacketWriterPtr writer) override {
    {
      std::lock_guard l(mu);
      udpThreads[src.String()].insert(std::this_thread::get_id());
    }
    std::string answer = "re:" + std::string(payload.Bytes().begin(), payload.Bytes().end());
    (void)writer->WriteUDP(dst, src, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  Ping PingRoute(const netip::IPAddr&, const netip::IPAddr& dst) override {
    return P("203.0.113.0/24").Contains(dst) || P("2001:db8::/32").Contains(dst) ? Ping::kInside : Ping::kDirect;
  }
  Error ControlPing(const netip::IPAddr&, int) override { return {}; }
  std::mutex mu;
  std::vector<std::string> ends;
  std::map<std::string, std::set<std::thread::id>> udpThreads;  // by the datagrams' source
  std::atomic<int> active{0};
  std::atomic<size_t> flooded{0};
};

// Each stack behind the same handler: "system", lwIP ("lwip") and both
// together ("mixed": TCP in the kernel, the rest in lwIP). The kernel's
// stack opens the device with checksum offloads as the listener does, so
// packets come with partial checksums and a flow's go back joined; "-gso"
// adds segments of up to 64 KiB, "-plain" has no offloads (an adopted
// device). lwIP's has none but with "-gso", as the listener opens it.
class SystemStackTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN to make a network namespace";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun and CAP_NET_ADMIN";
    DeviceOptions o;
    o.name = "vt0";
    o.queues = 2;
    const std::string kind = GetParam();
    o.gso = kind.ends_with("-gso");
    o.vnetHdr = o.gso || (!kind.starts_with("lwip") && !kind.ends_with("-plain"));
    o.inet4Address = {P("198.18.0.1/30")};
    o.inet6Address = {P("fdfe:dcba:9876::1/126")};
    auto d = Device::Open(o);
    ASSERT_TRUE(d) << d.error().Message();
    dev = std::move(*d);
    testing::Run({"ip", "route", "add", "203.0.113.0/24", "dev", "vt0"});
    testing::Run({"ip", "-6", "route", "add", "2001:db8::/32", "dev", "vt0"});
    workers.Start();
    handler = std::make_shared<EchoHandler>();
    StackOptions so{dev.get(), {workers.At(0), workers.At(1)}, handler, o.inet4Address, o.inet6Address};
    so.loopback = {*netip::IPAddr::Parse("203.0.113.100"), *netip::IPAddr::Parse("2001:db8::100")};
    if (!kind.starts_with("system")) {
      auto l = LwipStack::Start(so, kind.starts_with("lwip"));
      ASSERT_TRUE(l) << l.error().Message();
      lwip = std::move(*l);
      so.nonTCP = [lw = lwip.get()](size_t q, std::span<const uint8_t> pkt) { lw->Input(q, pkt); };
    }
    if (!kind.starts_with("lwip")) {
      auto s = SystemStack::Start(so);
      ASSERT_TRUE(s) << s.error().Message();
      stack = std::move(*s);
    }
  }
  void TearDown() override {
    // The clients are gone: their connections end before the stacks close.
    for (int i = 0; i < 500 && handler && handler->active.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stack) stack->Close();
    if (lwip) lwip->Close();
    // What Close woke resumes on its worker: let it finish before the
    // workers stop, or a loop of the stack is destroyed with its io_context.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < 2; ++i) RunOn(workers.At(i), [] {});
    }
    workers.Stop();
    workers.Join();
  }

  static int Socket(int family, int type) {
    int fd = ::socket(family, type, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static sockaddr_storage Addr(const char* ip, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (std::strchr(ip, ':')) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &s6->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &s4->sin_addr);
      len = sizeof(sockaddr_in);
    }
    return ss;
  }

  // Sends out whole while reading what comes back, until as much came back
  // or the connection ended; what came back.
  static std::string Exchange(int fd, const std::string& out) {
    size_t sent = 0;
    std::string in;
    while (in.size() < out.size()) {
      if (sent < out.size()) {
        ssize_t n = ::send(fd, out.data() + sent, std::min<size_t>(65536, out.size() - sent), MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      char b[65536];
      const bool wait = sent == out.size();
      ssize_t n = ::recv(fd, b, sizeof b, wait ? 0 : MSG_DONTWAIT);
      // A wait that timed out ends it too: what is missing never comes.
      if (n == 0 || (n < 0 && (errno != EAGAIN || wait))) break;
      if (n > 0) in.append(b, static_cast<size_t>(n));
    }
    return in;
  }
  static std::string Text(const sockaddr_storage& a) {
    char text[64];
    const void* at = a.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr)
                                            : &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    ::inet_ntop(a.ss_family, at, text, sizeof text);
    return text;
  }
  static uint16_t PortOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }

  runtime::Workers workers{2};
  std::unique_ptr<Device> dev;
  std::shared_ptr<EchoHandler> handler;
  std::unique_ptr<SystemStack> stack;
  std::unique_ptr<LwipStack> lwip;
};

TEST_P(SystemStackTest, TcpReachesTheHandlerWithItsOriginalEnds) {
  for (const char* dst : {"203.0.113.9", "2001:db8::9"}) {
    int fd = Socket(std::strchr(dst, ':') ? AF_INET6 : AF_INET, SOCK_STREAM);
    socklen_t len;
    auto sa = Addr(dst, 8080, len);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << dst << ": " << std::strerror(errno);
    // A megabyte both ways: many segments rewritten in each direction.
    std::string out(1 << 20, 'x');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 23);
    std::string in = Exchange(fd, out);
    EXPECT_TRUE(in == out) << dst << ": " << in.size() << " bytes back";
    ::close(fd);
    std::lock_guard l(handler->mu);
    ASSERT_FALSE(handler->ends.empty());
    EXPECT_NE(handler->ends.back().find(std::string(" -> ") + (std::strchr(dst, ':') ? "[2001:db8::9]:8080" : "203.0.113.9:8080")),
              std::string::npos)
        << handler->ends.back();
  }
}

TEST_P(SystemStackTest, UdpAnswersComeFromTheQueriedAddress) {
  for (const char* dst : {"203.0.113.53", "2001:db8::53"}) {
    int fd = Socket(std::strchr(dst, ':') ? AF_INET6 : AF_INET, SOCK_DGRAM);
    socklen_t len;
    auto sa = Addr(dst, 53, len);
    ASSERT_EQ(::sendto(fd, "query", 5, 0, reinterpret_cast<sockaddr*>(&sa), len), 5);
    char b[64];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_EQ(n, 8) << dst << ": " << std::strerror(errno);
    EXPECT_EQ(std::string(b, 8), "re:query");
    EXPECT_EQ(Text(from), dst);
    ::close(fd);
  }
}

// A UDP flow is handled on one worker, before its first answer and after
// (an answer steers where the kernel queues the flow's next datagrams), as
// the tunnel's NAT wants it.
TEST_P(SystemStackTest, UdpFlowStaysOnOneWorkerAcrossItsAnswers) {
  constexpr int kFlows = 8, kRounds = 10;
  std::vector<int> fds;
  for (int k = 0; k < kFlows; ++k) fds.push_back(Socket(k % 2 ? AF_INET6 : AF_INET, SOCK_DGRAM));
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kFlows; ++k) {
      const char* dst = k % 2 ? "2001:db8::53" : "203.0.113.53";
      socklen_t len;
      auto sa = Addr(dst, 53, len);
      ASSERT_EQ(::sendto(fds[k], "q", 1, 0, reinterpret_cast<sockaddr*>(&sa), len), 1);
      char b[16];
      ASSERT_EQ(::recv(fds[k], b, sizeof b, 0), 4) << dst << " round " << r << ": " << std::strerror(errno);
    }
  }
  for (int fd : fds) ::close(fd);
  std::lock_guard l(handler->mu);
  EXPECT_EQ(handler->udpThreads.size(), static_cast<size_t>(kFlows));
  for (const auto& [src, threads] : handler->udpThreads) EXPECT_EQ(threads.size(), 1u) << src;
}

TEST_P(SystemStackTest, PingsAnsweredInside) {
  if (!testing::HaveProgram("ping")) GTEST_SKIP() << "needs ping (iputils-ping)";
  EXPECT_EQ(testing::Run({"ping", "-c", "1", "-W", "5", "203.0.113.7"}).status, 0);
  EXPECT_EQ(testing::Run({"ping", "-6", "-c", "1", "-W", "5", "2001:db8::7"}).status, 0);
}

// Many connections at once, each with its own data, all echoed whole.
TEST_P(SystemStackTest, ManyConnectionsAtOnce) {
  constexpr int kFlows = 300;
  std::vector<int> fds;
  for (int i = 0; i < kFlows; ++i) {
    int fd = Socket(AF_INET, SOCK_STREAM);
    socklen_t len;
    auto sa = Addr("203.0.113.10", static_cast<uint16_t>(1000 + i), len);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  for (int i = 0; i < kFlows; ++i) {
    std::string msg = "flow " + std::to_string(i) + std::string(static_cast<size_t>(100 + i * 7), 'z');
    ASSERT_EQ(::send(fds[static_cast<size_t>(i)], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  }
  for (int i = 0; i < kFlows; ++i) {
    std::string want = "flow " + std::to_string(i) + std::string(static_cast<size_t>(100 + i * 7), 'z'), got;
    char b[4096];
    while (got.size() < want.size()) {
      ssize_t n = ::recv(fds[static_cast<size_t>(i)], b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, want) << i;
    ::close(fds[static_cast<size_t>(i)]);
  }
}

// Flows side by side on both workers and queues, each read through
// ReadBuffer, all echoed whole and in order.
TEST_P(SystemStackTest, ParallelFlowsThroughBufferReadsComeBackWhole) {
  constexpr size_t kFlows = 4;
  std::array<std::string, kFlows> got, want;
  std::vector<std::thread> clients;
  for (size_t k = 0; k < kFlows; ++k) {
    want[k].resize(4 << 20);
    for (size_t i = 0; i < want[k].size(); ++i) want[k][i] = static_cast<char>('a' + (i / 1000 + k * 5) % 26);
    clients.emplace_back([&, k] {
      const char* dst = k % 2 ? "2001:db8::11" : "203.0.113.11";
      int fd = Socket(std::strchr(dst, ':') ? AF_INET6 : AF_INET, SOCK_STREAM);
      socklen_t len;
      auto sa = Addr(dst, kBufferPort, len);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) got[k] = Exchange(fd, want[k]);
      ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  for (size_t k = 0; k < kFlows; ++k) EXPECT_TRUE(got[k] == want[k]) << k << ": " << got[k].size() << " bytes back";
}

// A loopback address reaches this machine's own sockets, from that
// address, in every stack; the handler never sees it.
TEST_P(SystemStackTest, LoopbackAddressReachesThisMachine) {
  for (const char* to : {"203.0.113.100", "2001:db8::100"}) {
    const int family = std::strchr(to, ':') ? AF_INET6 : AF_INET;
    const char* any = family == AF_INET ? "0.0.0.0" : "::";
    int server = Socket(family, SOCK_STREAM);
    socklen_t len;
    auto sa = Addr(any, 0, len);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    int client = Socket(family, SOCK_STREAM);
    sa = Addr(to, PortOf(server), len);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), len), 0) << to << ": " << std::strerror(errno);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int conn = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_GE(conn, 0) << to;
    EXPECT_EQ(Text(peer), to);
    std::thread echo([conn] {
      char b[65536];
      for (;;) {
        ssize_t n = ::recv(conn, b, sizeof b, 0);
        if (n <= 0 || ::send(conn, b, static_cast<size_t>(n), 0) != n) break;
      }
    });
    // 256 KiB each way, in segments as large as the device takes.
    std::string out(256 << 10, 'l');
    for (size_t i = 0; i < out.size(); i += 1000) out[i] = static_cast<char>('a' + i % 26);
    std::string in = Exchange(client, out);
    EXPECT_TRUE(in == out) << to << ": " << in.size() << " bytes back";
    ::shutdown(conn, SHUT_RDWR);
    echo.join();
    for (int fd : {conn, client, server}) ::close(fd);

    // A datagram too, answered from the port it was sent to.
    int us = Socket(family, SOCK_DGRAM), them = Socket(family, SOCK_DGRAM);
    sa = Addr(any, 0, len);
    ASSERT_EQ(::bind(them, reinterpret_cast<sockaddr*>(&sa), len), 0);
    sa = Addr(to, PortOf(them), len);
    ASSERT_EQ(::sendto(us, "ping", 4, 0, reinterpret_cast<sockaddr*>(&sa), len), 4);
    char b[16];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ASSERT_EQ(::recvfrom(them, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen), 4) << to;
    EXPECT_EQ(Text(from), to);
    ASSERT_EQ(::sendto(them, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), flen), 4);
    flen = sizeof from;
    ASSERT_EQ(::recvfrom(us, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen), 4) << to;
    EXPECT_EQ(std::string(b, 4), "pong");
    EXPECT_EQ(Text(from), to);
    ::close(us);
    ::close(them);
  }
  std::lock_guard l(handler->mu);
  EXPECT_TRUE(handler->ends.empty()) << handler->ends.front();
}

// A datagram larger than the device's MTU goes in as fragments and its
// answer comes back whole.
TEST_P(SystemStackTest, LargeDatagramBothWays) {
  if (std::string(GetParam()).starts_with("system")) GTEST_SKIP() << "the system stack reads no fragments";
  ASSERT_EQ(testing::Run({"ip", "link", "set", "vt0", "mtu", "1500"}).status, 0);
  int fd = Socket(AF_INET, SOCK_DGRAM);
  int off = IP_PMTUDISC_DONT;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
  socklen_t len;
  auto sa = Addr("203.0.113.53", 5353, len);
  std::string q(20000, 'q');
  ASSERT_EQ(::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), len), static_cast<ssize_t>(q.size()));
  std::vector<char> b(65536);
  ssize_t n = ::recv(fd, b.data(), b.size(), 0);
  EXPECT_EQ(n, static_cast<ssize_t>(q.size() + 3)) << std::strerror(errno);
  ::close(fd);
}

// A reader that stops reading holds the writer back: lwIP keeps a bounded
// queue of unsent bytes and what waits beyond stays with the connection
// (before, lwIP took 4 MiB). Then all of it arrives in order, and the end.
TEST_P(SystemStackTest, SlowReaderHoldsTheWriterBackAndGetsEverything) {
  if (!std::string(GetParam()).starts_with("lwip")) GTEST_SKIP() << "the kernel's TCP bounds its own buffers";
  int fd = Socket(AF_INET, SOCK_STREAM);
  int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socklen_t len;
  auto sa = Addr("203.0.113.19", kFloodPort, len);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  // Until the writer stops: its count stays the same for half a second.
  size_t last = 0;
  for (int still = 0, i = 0; still < 10 && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = handler->flooded.load();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  // What the writer got rid of: the connection's write credit (1 MiB),
  // lwIP's unsent bound, what is in flight and the reader's buffer.
  EXPECT_GT(last, 0u);
  EXPECT_LT(last, size_t{2} << 20) << "bytes the writer got rid of";
  std::string in;
  char b[65536];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << std::strerror(errno);
      break;
    }
    in.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(in.size(), kFlood);
  size_t wrong = 0;
  while (wrong < in.size() && in[wrong] == FloodByte(wrong)) ++wrong;
  EXPECT_EQ(wrong, in.size()) << "first wrong byte";
}

// lwIP skips its sums only for segments the kernel left unsummed: a SYN
// sent whole (a raw socket's, as one from the wire) with a wrong TCP sum
// draws no SYN-ACK, the same SYN with the right sum does, with and
// without offloads.
TEST_P(SystemStackTest, LwipDropsAWholeSegmentWithAWrongSum) {
  if (!std::string(GetParam()).starts_with("lwip")) GTEST_SKIP() << "the kernel's TCP checks its own sums";
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  int cap = Socket(AF_PACKET, SOCK_DGRAM);
  ASSERT_GE(cap, 0) << std::strerror(errno);
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = static_cast<int>(::if_nametoindex("vt0"));
  ASSERT_EQ(::bind(cap, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0) << std::strerror(errno);
  timeval tv{1, 0};
  ::setsockopt(cap, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const uint8_t src[4] = {198, 18, 0, 1}, dst[4] = {203, 0, 113, 9};
  auto syn = [&](uint16_t sport, bool rightSum) {
    std::array<uint8_t, 40> p{};
    p[0] = 0x45;
    p[3] = 40;
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    uint8_t* t = &p[20];
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = 8080 >> 8, t[3] = 8080 & 0xff;
    t[7] = 1;        // sequence number
    t[12] = 5 << 4;  // no options
    t[13] = 0x02;    // SYN
    t[14] = 0xff, t[15] = 0xff;
    std::array<uint8_t, 32> sum{};  // pseudo-header, then the TCP header
    std::memcpy(&sum[0], src, 4);
    std::memcpy(&sum[4], dst, 4);
    sum[9] = 6;
    sum[11] = 20;
    std::memcpy(&sum[12], t, 20);
    uint16_t c = static_cast<uint16_t>(~Checksum(sum, 0));
    if (!rightSum) c ^= 0x0101;
    t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, dst, 4);
    return ::sendto(raw, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 40;
  };
  // Whether a SYN-ACK to sport comes out of the device within a second or so.
  auto answered = [&](uint16_t sport) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    uint8_t b[2048];
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(cap, b, sizeof b, 0);
      if (n < 40 || b[9] != 6 || std::memcmp(b + 12, dst, 4) != 0) continue;
      const uint8_t* t = b + (b[0] & 0x0f) * 4;
      if ((t[2] << 8 | t[3]) == sport && (t[13] & 0x12) == 0x12) return true;
    }
    return false;
  };
  ASSERT_TRUE(syn(40001, false));
  EXPECT_FALSE(answered(40001)) << "a SYN with a wrong sum was taken";
  ASSERT_TRUE(syn(40002, true));
  EXPECT_TRUE(answered(40002)) << "the same SYN with the right sum was not answered";
  ::close(raw);
  ::close(cap);
}

INSTANTIATE_TEST_SUITE_P(Stacks, SystemStackTest,
                         ::testing::Values("system", "lwip", "mixed", "system-gso", "lwip-gso", "mixed-gso",
                                           "system-plain"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace veltrane::tun
