// Real sockets on loopback: what a dial or listen sets on them.
#include "core/component/dialer/detail.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/udp_conn.h"
#include "core/component/keepalive/keepalive.h"
#include "core/log/log.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace veltrane::dialer {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, opt, &v, &len) != 0) return -1;
  return v;
}

std::string BoundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

int FdOf(const net::ConnPtr& c) {
  auto t = net::FindUpstream<net::TcpConn>(c);
  return t ? t->NativeHandle() : -1;
}

class SocketDial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = net::TcpListener::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    target_ = "127.0.0.1:" + std::to_string(listener_->Addr().Port());
  }
  void TearDown() override {
    listener_->Close();
    keepalive::GlobalKeepAliveIdle.Store(0s);
    keepalive::GlobalKeepAliveInterval.Store(0s);
    keepalive::GlobalDisableKeepAlive.Store(false);
    GlobalRoutingMark.Store(0);
  }

  Result<net::ConnPtr> Dial(std::string network, std::string address, std::vector<Option> opts = {}) {
    return RunCo(io_, DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts)));
  }
  net::ConnPtr Accept() {
    auto s = RunCo(io_, listener_->Accept());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  asio::io_context io_;
  std::shared_ptr<net::TcpListener> listener_;
  std::string target_;
};

TEST_F(SocketDial, TcpCarriesDataOnTheCallersExecutor) {
  auto c = Dial("tcp", target_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<net::TcpConn>(*c));
  EXPECT_EQ((*c)->GetExecutor(), asio::any_io_executor(io_.get_executor()));
  EXPECT_EQ((*c)->RemoteAddr().String(), target_);
  EXPECT_EQ(GetInt(FdOf(*c), IPPROTO_TCP, TCP_NODELAY), 1);
  auto s = Accept();
  auto echo = RunCo(io_, [](net::ConnPtr c, net::ConnPtr s) -> asio::awaitable<std::string> {
    auto w = co_await c->Write(Bytes("ping"));
    if (w.ec) co_return "write failed";
    uint8_t b[4];
    auto ec = co_await net::ReadFull(*s, b);
    if (ec) co_return "read failed";
    co_return std::string(reinterpret_cast<char*>(b), 4);
  }(*c, s));
  EXPECT_EQ(echo, "ping");

  auto refused = Dial("tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: Connection refused");
}

TEST_F(SocketDial, KeepAliveFollowsTheGlobals) {
  struct Case {
    const char* name;
    std::chrono::seconds idle, interval;
    bool disable;
    int on, want_idle, want_intvl, want_cnt;
  };
  const Case cases[] = {
      {"idle 30, interval default", 30s, 0s, false, 1, 30, 15, 9},
      {"defaults", 0s, 0s, false, 1, 15, 15, 9},
      {"disabled", 30s, 0s, true, 0, -2, -2, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keepalive::GlobalKeepAliveIdle.Store(c.idle);
    keepalive::GlobalKeepAliveInterval.Store(c.interval);
    keepalive::GlobalDisableKeepAlive.Store(c.disable);
    auto conn = Dial("tcp", target_);
    ASSERT_TRUE(conn) << conn.error().Message();
    int fd = FdOf(*conn);
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), c.on);
    if (c.on == 1) {
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_intvl);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), c.want_cnt);
    }
    Accept();
  }
}

TEST_F(SocketDial, InterfaceBinding) {
  // Loopback is not global unicast: the interface is resolved but not bound.
  auto c = Dial("tcp", target_, {WithInterface("lo")});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(BoundDevice(FdOf(*c)), "");
  Accept();

  auto missing = Dial("tcp", target_, {WithInterface("no-such-if7")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface not found");

  // The process-wide interface and the finder stand in for an empty option.
  GlobalInterface.Store("no-such-if7");
  missing = Dial("tcp", target_);
  GlobalInterface.Store("");
  EXPECT_FALSE(missing);
  struct Finder : InterfaceFinder {
    std::string FindInterfaceName(const netip::IPAddr& a) override {
      asked = a;
      return "no-such-if8";
    }
    netip::IPAddr asked;
  };
  auto f = std::make_shared<Finder>();
  ASSERT_TRUE(GlobalInterfaceFinder.CompareAndSwap(nullptr, f));
  EXPECT_FALSE(GlobalInterfaceFinder.CompareAndSwap(nullptr, std::make_shared<Finder>()));
  missing = Dial("tcp", target_);
  ASSERT_TRUE(GlobalInterfaceFinder.CompareAndSwap(f, nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface not found");
  EXPECT_EQ(f->asked, netip::IPAddr::V4(127, 0, 0, 1));
  // An option overrides both.
  GlobalInterface.Store("no-such-if7");
  c = Dial("tcp", target_, {WithInterface("lo")});
  GlobalInterface.Store("");
  EXPECT_TRUE(c) << c.error().Message();
  Accept();
}

TEST_F(SocketDial, SystemDialerSettingsAreKept) {
  // A system dialer given as the net dialer keeps its own hooks and source,
  // and the dialer's hooks run after them.
  auto sys = std::make_shared<SystemDialer>();
  sys->LocalAddr = net::Address::TCP({netip::IPAddr::V4(127, 0, 0, 2), 0});
  std::vector<std::string> seen;
  sys->Controls.push_back([&seen](std::string_view network, std::string_view address, int) -> Error {
    seen.push_back(std::string(network) + " " + std::string(address));
    return {};
  });
  auto c = Dial("tcp", target_, {WithNetDialer(sys)});
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Accept();
  EXPECT_EQ(s->RemoteAddr().IP(), netip::IPAddr::V4(127, 0, 0, 2));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tcp4 " + target_);
  // The caller's record is untouched by the dial.
  EXPECT_EQ(sys->Controls.size(), 1u);

  sys->Controls.push_back([](std::string_view, std::string_view, int) -> Error { return Error::New("hook says no"); });
  auto refused = Dial("tcp", target_, {WithNetDialer(sys)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp " + target_ + ": hook says no");
}

TEST_F(SocketDial, MultipathAsksAndFallsBack) {
  auto c = Dial("tcp", target_, {WithMPTCP(true)});
  ASSERT_TRUE(c) << c.error().Message();
  int proto = GetInt(FdOf(*c), SOL_SOCKET, SO_PROTOCOL);
  EXPECT_TRUE(proto == IPPROTO_MPTCP || proto == IPPROTO_TCP) << proto;
  Accept();
  auto plain = Dial("tcp", target_, {WithMPTCP(false)});
  ASSERT_TRUE(plain);
  EXPECT_EQ(GetInt(FdOf(*plain), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  Accept();
}

TEST_F(SocketDial, UdpDialIsAConnectedDatagramSocket) {
  auto peer = net::UdpConn::Listen(io_.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(peer);
  auto address = "127.0.0.1:" + std::to_string((*peer)->LocalAddr().Port());
  auto c = Dial("udp", address);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<ConnectedUdpConn>(*c));
  EXPECT_EQ((*c)->RemoteAddr().String(), address);
  auto got = RunCo(io_, [](net::ConnPtr c, std::shared_ptr<net::UdpConn> p) -> asio::awaitable<std::string> {
    auto w = co_await c->Write(Bytes("query"));
    if (w.ec) co_return "write failed";
    uint8_t b[64];
    auto r = co_await p->ReadFrom(b);
    if (r.ec) co_return "readfrom failed";
    std::string in(reinterpret_cast<char*>(b), r.n);
    auto ec = co_await p->WriteTo(Bytes("answer"), r.from);
    if (ec) co_return "writeto failed";
    c->SetReadDeadline(net::Clock::now() + 5s);
    auto rr = co_await c->Read(b);
    if (rr.ec) co_return "read failed";
    co_return in + "/" + std::string(reinterpret_cast<char*>(b), rr.n);
  }(*c, *peer));
  EXPECT_EQ(got, "query/answer");
  // A read deadline ends a read that gets nothing.
  auto timed = RunCo(io_, [](net::ConnPtr c) -> asio::awaitable<std::error_code> {
    c->SetReadDeadline(net::Clock::now() + 20ms);
    uint8_t b[8];
    auto r = co_await c->Read(b);
    co_return r.ec;
  }(*c));
  EXPECT_EQ(timed, NetErrc::timeout);
  (*peer)->Close();
}

TEST_F(SocketDial, FastOpenConnectsOnFirstWrite) {
  if (!FastOpenAvailable()) GTEST_SKIP() << "client fast open is switched off (net.ipv4.tcp_fastopen)";
  auto c = Dial("tcp", target_, {WithTFO(true)});
  ASSERT_TRUE(c) << c.error().Message();
  // Nothing is connected before the first write.
  EXPECT_EQ((*c)->RemoteAddr().kind(), net::Address::Kind::kTCP);
  EXPECT_FALSE((*c)->RemoteAddr().IP().IsValid());
  EXPECT_EQ((*c)->Upstream(), nullptr);
  EXPECT_FALSE((*c)->ReaderReplaceable());
  auto w = RunCo(io_, [](net::ConnPtr c) -> asio::awaitable<net::IoResult> {
    co_return co_await c->Write(Bytes("0123456789"));
  }(*c));
  EXPECT_FALSE(w.ec) << w.ec.message();
  EXPECT_EQ(w.n, 10u);
  EXPECT_EQ((*c)->RemoteAddr().String(), target_);
  EXPECT_NE((*c)->Upstream(), nullptr);
  EXPECT_TRUE((*c)->WriterReplaceable());
  auto s = Accept();
  auto got = RunCo(io_, [](net::ConnPtr s, net::ConnPtr c) -> asio::awaitable<std::string> {
    uint8_t b[10];
    if (auto awaited = co_await net::ReadFull(*s, b)) co_return "read failed";
    auto w = co_await s->Write(Bytes("ok"));
    if (w.ec) co_return "write failed";
    uint8_t r[2];
    if (auto awaited = co_await net::ReadFull(*c, r)) co_return "client read failed";
    co_return std::string(reinterpret_cast<char*>(b), 10) + std::string(reinterpret_cast<char*>(r), 2);
  }(s, *c));
  EXPECT_EQ(got, "0123456789ok");
}

TEST_F(SocketDial, FastOpenFailuresAndClose) {
  if (!FastOpenAvailable()) GTEST_SKIP() << "client fast open is switched off (net.ipv4.tcp_fastopen)";
  // A refused first write leaves the connection unconnected.
  auto c = Dial("tcp", "127.0.0.1:1", {WithTFO(true)});
  ASSERT_TRUE(c) << c.error().Message();
  auto w = RunCo(io_, [](net::ConnPtr c) -> asio::awaitable<net::IoResult> {
    co_return co_await c->Write(Bytes("x"));
  }(*c));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.ec, std::errc::connection_refused);
  EXPECT_EQ((*c)->Upstream(), nullptr);

  // After Close both directions fail as a closed pipe.
  auto d = Dial("tcp", target_, {WithTFO(true)});
  ASSERT_TRUE(d);
  (*d)->Close();
  auto after = RunCo(io_, [](net::ConnPtr c) -> asio::awaitable<std::pair<std::error_code, std::error_code>> {
    auto w = co_await c->Write(Bytes("x"));
    uint8_t b[1];
    auto r = co_await c->Read(b);
    co_return std::pair(w.ec, r.ec);
  }(*d));
  EXPECT_EQ(after.first, NetErrc::closed_pipe);
  EXPECT_EQ(after.second, NetErrc::closed_pipe);
}

TEST_F(SocketDial, FastOpenMustConnectWithinItsTime) {
  if (!FastOpenAvailable()) GTEST_SKIP() << "client fast open is switched off (net.ipv4.tcp_fastopen)";
  auto c = Dial("tcp", target_, {WithTFO(true)});
  ASSERT_TRUE(c);
  // A reader waiting for the connect gets "unexpected EOF" when the time is up.
  auto r = RunCo(io_, [](net::ConnPtr c) -> asio::awaitable<std::error_code> {
    uint8_t b[1];
    auto r = co_await c->Read(b);
    co_return r.ec;
  }(*c));
  EXPECT_EQ(r, NetErrc::unexpected_eof);
  // And a write after it cannot connect any more.
  auto w = RunCo(io_, [](net::ConnPtr c) -> asio::awaitable<net::IoResult> {
    co_return co_await c->Write(Bytes("late"));
  }(*c));
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(Error(w.ec).IsTimeout()) << w.ec.message();
}

// Runs fn on a thread whose effective capabilities lack CAP_NET_ADMIN and
// CAP_NET_RAW, so that socket marks are refused there.
template <typename Fn>
void WithoutNetCaps(Fn fn) {
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW}) data[cap / 32].effective &= ~(1u << (cap % 32));
      ::syscall(SYS_capset, &hdr, data);
    }
    fn();
  });
  t.join();
}

TEST_F(SocketDial, RoutingMark) {
  std::mutex mu;
  int warnings = 0;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    if (line.find("Routing mark on socket is not supported on current platform") != std::string_view::npos) {
      ++warnings;
    }
  });
  // Where marking is allowed, the socket carries the mark.
  auto c = Dial("tcp", target_, {WithRoutingMark(0x42)});
  ASSERT_TRUE(c) << c.error().Message();
  int mark = GetInt(FdOf(*c), SOL_SOCKET, SO_MARK);
  Accept();
  bool privileged = mark == 0x42;
  if (!privileged) {
    EXPECT_EQ(mark, 0);
  }
  // Where it is refused, dials still succeed and warn once per process.
  WithoutNetCaps([&] {
    for (int i = 0; i < 3; ++i) {
      GlobalRoutingMark.Store(7);
      auto d = Dial("tcp", target_);
      EXPECT_TRUE(d) << d.error().Message();
      if (d) {
        EXPECT_EQ(GetInt(FdOf(*d), SOL_SOCKET, SO_MARK), 0);
      }
      Accept();
    }
  });
  log::SetOutput({});
  EXPECT_EQ(warnings, 1);
}

TEST(Listen, PacketSockets) {
  asio::io_context io;
  auto run = [&io](std::string network, std::string address, std::vector<Option> opts = {}) {
    return RunCo(io, ListenPacket(Context::Background(), std::move(network), std::move(address), {}, std::move(opts)));
  };
  auto p = run("udp", "127.0.0.1:0", {WithAddrReuse(true)});
  ASSERT_TRUE(p) << p.error().Message();
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(*p);
  ASSERT_TRUE(udp);
  EXPECT_EQ(GetInt(udp->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ((*p)->LocalAddr().IP(), netip::IPAddr::V4(127, 0, 0, 1));
  auto plain = run("udp4", "127.0.0.1:0");
  ASSERT_TRUE(plain);
  EXPECT_EQ(GetInt(std::dynamic_pointer_cast<net::UdpConn>(*plain)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 0);

  // The wildcard of both families is one IPv6 socket that takes IPv4 too.
  auto any = run("udp", "");
  ASSERT_TRUE(any) << any.error().Message();
  auto any_fd = std::dynamic_pointer_cast<net::UdpConn>(*any)->NativeHandle();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(any_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) {
    EXPECT_EQ(GetInt(any_fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  }
  auto got = RunCo(io, [](net::PacketConnPtr a, net::PacketConnPtr b) -> asio::awaitable<std::string> {
    auto to = net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), a->LocalAddr().Port()});
    if (auto awaited = co_await b->WriteTo(Bytes("v4 into v6"), to)) co_return "write failed";
    uint8_t buf[32];
    a->SetReadDeadline(net::Clock::now() + 5s);
    auto r = co_await a->ReadFrom(buf);
    if (r.ec) co_return "read failed";
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  }(*any, *plain));
  EXPECT_EQ(got, "v4 into v6");

  struct Bad {
    const char* network;
    const char* address;
    const char* want;
  };
  const Bad bad[] = {
      {"tcp", ":0", "listen tcp: unknown network tcp"},
      {"udp", "localhost:53", "listen udp localhost:53: not an IP address"},
      {"udp4", "[::1]:0", "listen udp4 [::1]:0: no suitable address"},
      {"udp", "127.0.0.1:x", "listen udp 127.0.0.1:x: invalid port"},
  };
  for (const auto& b : bad) {
    auto r = run(b.network, b.address);
    ASSERT_FALSE(r) << b.address;
    EXPECT_EQ(r.error().Message(), b.want);
  }
  auto missing = run("udp", "", {WithInterface("no-such-if7")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface not found");
  // A loopback listen address or remote skips the binding altogether.
  EXPECT_TRUE(run("udp", "127.0.0.1:0", {WithInterface("no-such-if7")}));
  auto to_loop = RunCo(io, ListenPacket(Context::Background(), "udp", "", {netip::IPAddr::V4(127, 0, 0, 1), 53},
                                        {WithInterface("no-such-if7")}));
  EXPECT_TRUE(to_loop) << to_loop.error().Message();
}

// The descriptors this process's epoll sets watch, as the kernel lists them.
std::set<int> WatchedDescriptors() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != "anon_inode:[eventpoll]" || ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    int fd = -1;
    while (std::getline(info, line)) {
      if (std::sscanf(line.c_str(), "tfd: %d", &fd) == 1) out.insert(fd);
    }
  }
  return out;
}

// A dialled socket and the socket a listener accepts are made non-blocking
// and handed to Asio as its own (no mode change, no removal of its own at
// close): both must be non-blocking in the system, carry data both ways
// with no delay for small writes (the accepted one inherits it from its
// listener), and leave the reactor's set when closed.
TEST(Listen, StreamListenerAcceptsDials) {
  asio::io_context io;
  auto l = RunCo(io, Listen(Context::Background(), "tcp", "127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().Message();
  auto address = (*l)->Addr().String();
  auto pair = RunCo(io, [](net::ListenerPtr l, std::string address) -> asio::awaitable<std::vector<net::ConnPtr>> {
    auto c = co_await DialContext(Context::Background(), "tcp4", address);
    if (!c) throw std::runtime_error(c.error().Message());
    auto s = co_await l->Accept();
    if (!s) throw std::runtime_error(s.error().Message());
    co_return std::vector<net::ConnPtr>{*c, *s};
  }(*l, address));
  EXPECT_EQ(pair[1]->RemoteAddr().String(), pair[0]->LocalAddr().String());
  const int fds[] = {FdOf(pair[0]), FdOf(pair[1])};
  const auto watched = WatchedDescriptors();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "dialled" : "accepted");
    EXPECT_TRUE(::fcntl(fds[i], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(net::FindUpstream<net::TcpConn>(pair[i])->Socket().non_blocking());
    EXPECT_EQ(GetInt(fds[i], IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(watched.contains(fds[i]));
  }
  auto echoed = RunCo(io, [](net::ConnPtr c, net::ConnPtr s) -> asio::awaitable<std::string> {
    std::string got;
    for (auto [from, to] : {std::pair{c, s}, std::pair{s, c}}) {
      auto w = co_await from->Write(Bytes("ping"));
      if (w.ec) co_return "write failed";
      uint8_t b[4];
      if (co_await net::ReadFull(*to, b)) co_return "read failed";
      got.append(reinterpret_cast<char*>(b), 4);
    }
    co_return got;
  }(pair[0], pair[1]));
  EXPECT_EQ(echoed, "pingping");
  for (auto& c : pair) c->Close();
  pair.clear();
  io.poll();
  const auto after = WatchedDescriptors();
  for (int fd : fds) EXPECT_FALSE(after.contains(fd)) << fd;
  (*l)->Close();
}

TEST(LocalAddr, FromInterface) {
  struct Case {
    const char* network;
    netip::IPAddr dst;
    const char* want;
  };
  const Case cases[] = {
      {"tcp4", {}, "127.0.0.1:8080"},
      {"udp", {}, "127.0.0.1:8080"},
      {"tcp", netip::IPAddr::V4(127, 1, 2, 3), "127.0.0.1:8080"},
      {"ip", {}, "addr not found"},
      {"tcp6", netip::IPAddr::V4(127, 0, 0, 1), nullptr},  // depends on ::1 being present
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    auto r = LookupLocalAddrFromIfaceName("lo", c.network, c.dst, 8080);
    if (c.want == nullptr) {
      if (r) {
        EXPECT_EQ(r->String(), "[::1]:8080");
      }
      continue;
    }
    EXPECT_EQ(r ? r->String() : r.error().Message(), c.want);
    if (r) {
      EXPECT_EQ(r->Network(), std::string_view(c.network).substr(0, 3));
    }
  }
  EXPECT_EQ(LookupLocalAddrFromIfaceName("no-such-if7", "tcp", {}, 1).error().Message(), "interface not found");
}

}  // namespace
}  // namespace veltrane::dialer
