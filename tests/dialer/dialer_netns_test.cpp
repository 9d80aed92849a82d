// The dialer against the kernel in network namespaces of its own: the test
// process enters a fresh namespace before main (a user namespace too when it
// is not root), and a helper thread holds a second one for the servers. Two
// veth pairs join them:
//
//   test side  a0 192.0.2.1/24    2001:db8:a::1/64  <->  a1 192.0.2.2/24    2001:db8:a::2/64  server side
//              b0 198.51.100.1/24 2001:db8:b::1/64  <->  b1 198.51.100.2/24 2001:db8:b::2/64
//
// The test side routes by default through b0. Servers listen bound to a1
// and to b1 separately, so the listener that accepts tells by which
// interface a connection left. Both namespaces vanish with the process.
#include "core/component/resolver/resolver.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/component/keepalive/keepalive.h"
#include "core/testing/async.h"
#include "core/testing/ns_thread.h"
#include "core/testing/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif


// The configuration's default (ipv6: true) leaves IPv6 lookups enabled.
class IPv6Enabled : public ::testing::Environment {
 public:
  void SetUp() override { veltrane::resolver::GlobalDisableIPv6.Store(false); }
};
const auto* const kIPv6Enabled = ::testing::AddGlobalTestEnvironment(new IPv6Enabled);

namespace veltrane::dialer {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  return f.good();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Entered before main, while the process has a single thread.
const testing::NamespaceState g_ns = testing::EnterOwnNetworkNamespace();

using testing::NsThread;

bool Must(std::vector<std::string> argv) {
  auto r = testing::Run(argv);
  if (r.status == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  ADD_FAILURE() << cmd << "\n" << r.out << r.err;
  return false;
}

// The TcpExt counter of /proc/net/netstat as the calling thread sees it.
long TcpExt(const std::string& name) {
  std::istringstream in(ReadFile("/proc/thread-self/net/netstat"));
  std::string head, values;
  while (std::getline(in, head) && std::getline(in, values)) {
    if (!head.starts_with("TcpExt:")) continue;
    std::istringstream h(head), v(values);
    std::string key, val;
    while (h >> key && v >> val) {
      if (key == name) return std::stol(val);
    }
  }
  return -1;
}

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return -1;
  return v;
}

int FdOf(const net::ConnPtr& c) {
  auto t = net::FindUpstream<net::TcpConn>(c);
  return t ? t->NativeHandle() : -1;
}

// Gives up making a server socket (from a function returning a port).
#define RETURN_ON_BAD_FD(fd)                                      \
  do {                                                            \
    if ((fd) < 0) {                                               \
      ADD_FAILURE() << "server socket: " << std::strerror(errno); \
      return 0;                                                   \
    }                                                             \
  } while (0)

// What a server saw of one connection.
struct Seen {
  std::string device;  // the listener's interface: where the connection arrived
  std::string from;    // the client's address
  std::string data;    // the first bytes, when the client sent any
  net::ConnPtr conn;   // kept open until the test ends
};

class DialerNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_ns.ok) return;
    server_ = new NsThread();
    if (!server_->Error().empty()) return;
    auto tid = std::to_string(server_->Tid());
    auto there = [](std::vector<std::string> argv) { return server_->Do([&] { return Must(argv); }); };
    bool ok = Must({"ip", "link", "set", "lo", "up"}) && there({"ip", "link", "set", "lo", "up"}) &&
              Must({"ip", "link", "add", "a0", "type", "veth", "peer", "name", "a1", "netns", tid}) &&
              Must({"ip", "link", "add", "b0", "type", "veth", "peer", "name", "b1", "netns", tid}) &&
              Must({"ip", "addr", "add", "192.0.2.1/24", "dev", "a0"}) &&
              Must({"ip", "addr", "add", "198.51.100.1/24", "dev", "b0"}) &&
              there({"ip", "addr", "add", "192.0.2.2/24", "dev", "a1"}) &&
              there({"ip", "addr", "add", "198.51.100.2/24", "dev", "b1"});
    have_v6_ = ok && testing::Run({"ip", "-6", "addr", "add", "2001:db8:a::1/64", "dev", "a0", "nodad"}).status == 0;
    if (have_v6_) {
      ok = ok && Must({"ip", "-6", "addr", "add", "2001:db8:b::1/64", "dev", "b0", "nodad"}) &&
           there({"ip", "-6", "addr", "add", "2001:db8:a::2/64", "dev", "a1", "nodad"}) &&
           there({"ip", "-6", "addr", "add", "2001:db8:b::2/64", "dev", "b1", "nodad"});
    }
    ok = ok && Must({"ip", "link", "set", "a0", "up"}) && Must({"ip", "link", "set", "b0", "up"}) &&
         there({"ip", "link", "set", "a1", "up"}) && there({"ip", "link", "set", "b1", "up"}) &&
         Must({"ip", "route", "add", "default", "via", "198.51.100.2", "dev", "b0"});
    if (ok && have_v6_) ok = Must({"ip", "-6", "route", "add", "default", "via", "2001:db8:b::2", "dev", "b0"});
    // Replies of the servers, bound to a1 or b1, leave by that interface
    // whatever their destination.
    ok = ok && there({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "a1"}) &&
         there({"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "b1", "metric", "10"});
    if (ok && have_v6_) {
      ok = there({"ip", "-6", "route", "add", "default", "via", "2001:db8:a::1", "dev", "a1"}) &&
           there({"ip", "-6", "route", "add", "default", "via", "2001:db8:b::1", "dev", "b1", "metric", "10"});
    }
    // Server-side fast open; the client side keeps the default (client on).
    ok = ok && server_->Do([] { return WriteFile("/proc/sys/net/ipv4/tcp_fastopen", "2"); });
    ready_ = ok;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!g_ns.ok) GTEST_SKIP() << "network namespaces are not available here: " << g_ns.why;
    if (!testing::HaveProgram("ip")) GTEST_SKIP() << "iproute2 (ip) is not installed";
    if (server_ == nullptr || !server_->Error().empty()) {
      GTEST_SKIP() << "cannot make the server namespace: " << (server_ ? server_->Error() : "");
    }
    ASSERT_TRUE(ready_) << "the namespace topology could not be built";
    iface::FlushInterfaceTable();
  }
  void TearDown() override {
    for (auto& l : listeners_) l->Close();
    for (auto& u : udp_) u->Close();
    for (auto& s : seen_) {
      if (s.conn) s.conn->Close();
    }
    keepalive::GlobalKeepAliveIdle.Store(0s);
    keepalive::GlobalKeepAliveInterval.Store(0s);
    keepalive::GlobalDisableKeepAlive.Store(false);
    GlobalInterface.Store("");
    io_.restart();
    io_.poll();
  }

  // TCP listeners on [::]:port in the server namespace, one bound to each
  // of a1 and b1, with fast open; accepted connections are recorded.
  uint16_t Serve() {
    uint16_t port = 0;
    for (const char* dev : {"a1", "b1"}) {
      int fd = server_->Do([&] { return ListenOn(dev, SOCK_STREAM, port); });
      RETURN_ON_BAD_FD(fd);
      if (port == 0) port = LocalPort(fd);
      asio::ip::tcp::acceptor a(io_);
      a.assign(asio::ip::tcp::v6(), fd);
      auto l = std::make_shared<net::TcpListener>(std::move(a), net::TcpListener::Picker{});
      listeners_.push_back(l);
      runtime::Spawn(io_.get_executor(), AcceptLoop(l, dev, &seen_), "accept");
    }
    return port;
  }

  // UDP sockets on [::]:port in the server namespace, bound to a1 and b1.
  uint16_t ServeUdp() {
    uint16_t port = 0;
    for (const char* dev : {"a1", "b1"}) {
      int fd = server_->Do([&] { return ListenOn(dev, SOCK_DGRAM, port); });
      RETURN_ON_BAD_FD(fd);
      if (port == 0) port = LocalPort(fd);
      asio::ip::udp::socket s(io_);
      s.assign(asio::ip::udp::v6(), fd);
      auto u = std::make_shared<net::UdpConn>(std::move(s));
      udp_.push_back(u);
      runtime::Spawn(io_.get_executor(), ReadLoop(u, dev, &seen_), "udp read");
    }
    return port;
  }

  // Runs the loop until a server has seen n connections or datagrams.
  std::vector<Seen> WaitSeen(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    io_.restart();
    while (seen_.size() < n && std::chrono::steady_clock::now() < until) io_.run_one_for(20ms);
    return seen_;
  }

  Result<net::ConnPtr> Dial(std::string network, std::string address, std::vector<Option> opts = {}) {
    return RunCo(io_, DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts)));
  }

  // Writes data and waits for the server to record the connection.
  Seen Exchange(const net::ConnPtr& c, std::string_view data) {
    size_t before = seen_.size();
    auto w = RunCo(io_, [](net::ConnPtr c, std::string d) -> asio::awaitable<net::IoResult> {
      co_return co_await c->Write(Bytes(d));
    }(c, std::string(data)));
    EXPECT_FALSE(w.ec) << w.ec.message();
    auto s = WaitSeen(before + 1);
    if (s.size() <= before) {
      ADD_FAILURE() << "no server saw the connection";
      return {};
    }
    return s[before];
  }

  static int ListenOn(const char* dev, int type, uint16_t port) {
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int zero = 0, one = 1, qlen = 16;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, static_cast<socklen_t>(std::strlen(dev))) != 0) return -1;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    if (type == SOCK_STREAM) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
      if (::listen(fd, 16) != 0) return -1;
    }
    return fd;
  }
  static uint16_t LocalPort(int fd) {
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin6_port);
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, std::string dev,
                                          std::vector<Seen>* seen) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      uint8_t b[256];
      (*c)->SetReadDeadline(net::Clock::now() + 5s);
      auto r = co_await (*c)->Read(b);
      seen->push_back({dev, (*c)->RemoteAddr().IP().String(), std::string(reinterpret_cast<char*>(b), r.n), *c});
      co_await (*c)->Write(Bytes("ok"));
    }
  }
  static asio::awaitable<void> ReadLoop(std::shared_ptr<net::UdpConn> u, std::string dev, std::vector<Seen>* seen) {
    for (;;) {
      uint8_t b[256];
      auto r = co_await u->ReadFrom(b);
      if (r.ec) co_return;
      seen->push_back({dev, r.from.IP().String(), std::string(reinterpret_cast<char*>(b), r.n), nullptr});
    }
  }

  static inline NsThread* server_ = nullptr;
  static inline bool have_v6_ = false;
  static inline bool ready_ = false;
  asio::io_context io_;
  std::vector<std::shared_ptr<net::TcpListener>> listeners_;
  std::vector<std::shared_ptr<net::UdpConn>> udp_;
  std::vector<Seen> seen_;
};

std::string BoundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

TEST_F(DialerNetns, BoundDialLeavesByTheNamedInterface) {
  auto port = std::to_string(Serve());
  struct Case {
    const char* name;
    std::string address;
    std::vector<Option> opts;
    std::string global;
    const char* device;  // where the connection arrived
    const char* from;
    const char* bound;   // SO_BINDTODEVICE of the client socket
    bool v6;
  };
  const std::vector<Case> cases = {
      {"no interface: the connected route", "192.0.2.2:" + port, {}, "", "a1", "192.0.2.1", "", false},
      {"bound to b0", "192.0.2.2:" + port, {WithInterface("b0")}, "", "b1", "198.51.100.1", "b0", false},
      {"bound to a0", "192.0.2.2:" + port, {WithInterface("a0")}, "", "a1", "192.0.2.1", "a0", false},
      {"process-wide interface", "192.0.2.2:" + port, {}, "b0", "b1", "198.51.100.1", "b0", false},
      {"option over process-wide", "192.0.2.2:" + port, {WithInterface("a0")}, "b0", "a1", "192.0.2.1", "a0", false},
      // A source address of the interface, without binding: the route still decides.
      {"fallback bind", "192.0.2.2:" + port, {WithInterface("b0"), WithFallbackBind(true)}, "", "a1", "198.51.100.1",
       "", false},
      {"IPv6 no interface", "[2001:db8:a::2]:" + port, {}, "", "a1", "2001:db8:a::1", "", true},
      {"IPv6 bound to b0", "[2001:db8:a::2]:" + port, {WithInterface("b0")}, "", "b1", "2001:db8:b::1", "b0", true},
      {"IPv6 fallback bind", "[2001:db8:a::2]:" + port, {WithInterface("b0"), WithFallbackBind(true)}, "", "a1",
       "2001:db8:b::1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.v6 && !have_v6_) continue;
    GlobalInterface.Store(c.global);
    auto conn = Dial("tcp", c.address, c.opts);
    GlobalInterface.Store("");
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(BoundDevice(FdOf(*conn)), c.bound);
    auto seen = Exchange(*conn, c.name);
    EXPECT_EQ(seen.device, c.device);
    EXPECT_EQ(seen.from, c.from);
    EXPECT_EQ(seen.data, c.name);
    (*conn)->Close();
  }
}

TEST_F(DialerNetns, BoundPacketSocketSendsByTheInterface) {
  auto port = ServeUdp();
  struct Case {
    const char* name;
    const char* network;
    const char* local;
    std::vector<Option> opts;
    const char* device;
    const char* from;
  };
  const std::vector<Case> cases = {
      {"wildcard, no interface", "udp", "", {}, "a1", "192.0.2.1"},
      {"wildcard of both families bound to b0", "udp", "", {WithInterface("b0")}, "b1", "198.51.100.1"},
      {"udp4 bound to b0", "udp4", ":0", {WithInterface("b0")}, "b1", "198.51.100.1"},
      // A source address of b0 replaces the listen address.
      {"fallback bind", "udp", "", {WithInterface("b0"), WithFallbackBind(true)}, "a1", "198.51.100.1"},
  };
  netip::AddrPort remote{netip::IPAddr::V4(192, 0, 2, 2), port};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = RunCo(io_, ListenPacket(Context::Background(), c.network, c.local, remote, c.opts));
    ASSERT_TRUE(pc) << pc.error().Message();
    size_t before = seen_.size();
    auto ec = RunCo(io_, [](net::PacketConnPtr pc, netip::AddrPort to, std::string d) -> asio::awaitable<std::error_code> {
      co_return co_await pc->WriteTo(Bytes(d), net::Address::UDP(to));
    }(*pc, remote, c.name));
    ASSERT_FALSE(ec) << ec.message();
    auto seen = WaitSeen(before + 1);
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].device, c.device);
    EXPECT_EQ(seen[before].from, c.from);
    (*pc)->Close();
  }
}

TEST_F(DialerNetns, BindErrorsAfterTheInterfaceIsGone) {
  auto port = std::to_string(Serve());
  // The table still lists an interface that has just been removed.
  Must({"ip", "link", "add", "gone0", "type", "veth", "peer", "name", "gone1"});
  iface::FlushInterfaceTable();
  ASSERT_TRUE(iface::ResolveInterface("gone0"));
  Must({"ip", "link", "del", "gone0"});

  auto c = Dial("tcp", "192.0.2.2:" + port, {WithInterface("gone0")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp 192.0.2.2:" + port + ": bind4: No such device");
  if (have_v6_) {
    c = Dial("tcp6", "[2001:db8:a::2]:" + port, {WithInterface("gone0")});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "dial tcp6 [2001:db8:a::2]:" + port + ": bind6: No such device");
  }
  // A wildcard socket of both families meant for an IPv4 peer reports both.
  auto pc = RunCo(io_, ListenPacket(Context::Background(), "udp", "", {netip::IPAddr::V4(192, 0, 2, 2), 53},
                                    {WithInterface("gone0")}));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "listen udp :0: bind6: No such device (bind4: No such device)");

  iface::FlushInterfaceTable();
  c = Dial("tcp", "192.0.2.2:" + port, {WithInterface("gone0")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "interface not found");
}

TEST_F(DialerNetns, InterfaceTableSnapshots) {
  ASSERT_TRUE(iface::getCache());
  Must({"ip", "link", "add", "late0", "type", "veth", "peer", "name", "late1"});
  Must({"ip", "addr", "add", "198.51.100.200/32", "dev", "late0"});
  // Within 20 s of the last build the new interface is not seen ...
  EXPECT_TRUE(iface::ResolveInterface("late0").error().Is(iface::ErrIfaceNotFound));
  // ... after a flush it is, by name, while it is down not by its address.
  iface::FlushInterfaceTable();
  auto late = iface::ResolveInterface("late0");
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_FALSE((*late)->Up());
  EXPECT_EQ((*late)->Index, static_cast<int>(::if_nametoindex("late0")));
  EXPECT_EQ((*late)->HardwareAddr.size(), 6u);
  EXPECT_EQ((*late)->MTU, 1500);
  auto ip = netip::IPAddr::V4(198, 51, 100, 200);
  EXPECT_FALSE(iface::IsLocalIp(ip));
  auto owner = iface::ResolveInterfaceByAddr(ip);
  ASSERT_TRUE(owner);
  EXPECT_EQ((*owner)->Name, "b0");  // through b0's prefix
  Must({"ip", "link", "set", "late0", "up"});
  iface::FlushInterfaceTable();
  EXPECT_TRUE(iface::IsLocalIp(ip));
  owner = iface::ResolveInterfaceByAddr(ip);
  ASSERT_TRUE(owner);
  EXPECT_EQ((*owner)->Name, "late0");
  auto b0 = iface::ResolveInterface("b0");
  ASSERT_TRUE(b0);
  auto pick = (*b0)->PickIPv4Addr({});
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->String(), "198.51.100.1/24");
  Must({"ip", "link", "del", "late0"});
  iface::FlushInterfaceTable();
}

// The keep-alive timer of a socket as ss shows it ("timer:(keepalive,29sec,0)",
// "1min5sec", "29.5sec"), in whole seconds; -1 for none.
int KeepAliveTimer(uint16_t local_port) {
  auto r = testing::Run({"ss", "-tioHn", "state", "established", "sport", "=", fmt::format(":{}", local_port)});
  const std::string key = "timer:(keepalive,";
  auto at = r.out.find(key);
  if (at == std::string::npos) return -1;
  std::istringstream in(r.out.substr(at + key.size()));
  int total = 0, n = 0;
  std::string unit;
  while (in >> n) {
    unit.clear();
    while (std::isalpha(in.peek()) || in.peek() == '.') {
      char ch = static_cast<char>(in.get());
      if (ch == '.') {
        while (std::isdigit(in.peek())) in.get();
        continue;
      }
      unit += ch;
    }
    if (unit == "min") {
      total += 60 * n;
    } else if (unit == "sec") {
      return total + n;
    } else {
      break;
    }
  }
  return -1;
}

TEST_F(DialerNetns, KeepAliveIsVisibleToSs) {
  if (!testing::HaveProgram("ss")) GTEST_SKIP() << "ss is not installed";
  auto port = std::to_string(Serve());
  keepalive::GlobalKeepAliveIdle.Store(30s);
  auto c = Dial("tcp", "192.0.2.2:" + port);
  ASSERT_TRUE(c) << c.error().Message();
  Exchange(*c, "keep");
  int fd = FdOf(*c);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  int timer = KeepAliveTimer((*c)->LocalAddr().Port());
  EXPECT_GT(timer, 15);
  EXPECT_LE(timer, 30);

  keepalive::GlobalDisableKeepAlive.Store(true);
  auto off = Dial("tcp", "192.0.2.2:" + port);
  ASSERT_TRUE(off);
  Exchange(*off, "off");
  EXPECT_EQ(GetInt(FdOf(*off), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(KeepAliveTimer((*off)->LocalAddr().Port()), -1);
}

TEST_F(DialerNetns, FastOpenCarriesDataInTheSyn) {
  if (!FastOpenAvailable()) GTEST_SKIP() << "client fast open is off in this namespace";
  auto port = std::to_string(Serve());
  auto passive = [] { return server_->Do([] { return TcpExt("TCPFastOpenPassive"); }); };
  // The first connection fetches the server's cookie; the second uses it.
  auto first = Dial("tcp", "192.0.2.2:" + port, {WithTFO(true)});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Exchange(*first, "cookie please").data, "cookie please");
  long active_before = TcpExt("TCPFastOpenActive"), passive_before = passive();
  auto second = Dial("tcp", "192.0.2.2:" + port, {WithTFO(true)});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Upstream(), nullptr);
  EXPECT_EQ(Exchange(*second, "data in the syn").data, "data in the syn");
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(FdOf(*second), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_SYN_DATA) << "the SYN-ACK did not acknowledge data";
  EXPECT_EQ(TcpExt("TCPFastOpenActive"), active_before + 1);
  EXPECT_EQ(passive(), passive_before + 1);

  // Without the option the data waits for the handshake.
  auto plain = Dial("tcp", "192.0.2.2:" + port);
  ASSERT_TRUE(plain);
  Exchange(*plain, "plain");
  EXPECT_EQ(passive(), passive_before + 1);
}

TEST_F(DialerNetns, MultipathFallsBackWhenRefused) {
  const std::string knob = "/proc/sys/net/mptcp/enabled";
  if (ReadFile(knob).empty()) GTEST_SKIP() << "this kernel has no multipath TCP";
  auto port = std::to_string(Serve());
  ASSERT_TRUE(WriteFile(knob, "0"));
  auto c = Dial("tcp", "192.0.2.2:" + port, {WithMPTCP(true)});
  ASSERT_TRUE(WriteFile(knob, "1"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(GetInt(FdOf(*c), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  EXPECT_EQ(Exchange(*c, "tcp").data, "tcp");

  auto m = Dial("tcp", "192.0.2.2:" + port, {WithMPTCP(true)});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(GetInt(FdOf(*m), SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  EXPECT_EQ(Exchange(*m, "mptcp").data, "mptcp");
  if (testing::HaveProgram("ss")) {
    auto r = testing::Run({"ss", "-MnH"});
    EXPECT_NE(r.out.find(fmt::format(":{}", (*m)->LocalAddr().Port())), std::string::npos) << r.out;
  }
}

TEST_F(DialerNetns, RoutingMarkIsSetWherePermitted) {
  auto port = std::to_string(Serve());
  auto c = Dial("tcp", "192.0.2.2:" + port, {WithRoutingMark(0x1234)});
  ASSERT_TRUE(c) << c.error().Message();
  // Root of the namespace may mark its sockets.
  EXPECT_EQ(GetInt(FdOf(*c), SOL_SOCKET, SO_MARK), 0x1234);
  Exchange(*c, "marked");
}

}  // namespace
}  // namespace veltrane::dialer
