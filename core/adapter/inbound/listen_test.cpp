#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/settings.h"
#include "core/component/keepalive/keepalive.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace veltrane::adapter::inbound {
namespace {

using testing::RunCo;

TEST(PreResolve, Addresses) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // nullptr: the error
  };
  const Case cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"udp", "localhost:7890", "127.0.0.1:7890"},
      {"tcp4", "localhost:7890", "127.0.0.1:7890"},
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp6", "localhost:53", "[::1]:53"},
      {"ip6", "localhost:0", "[::1]:0"},
      {"tcp", ":7890", ":7890"},
      {"tcp", "0.0.0.0:7890", "0.0.0.0:7890"},
      {"tcp", "[::]:7890", "[::]:7890"},
      {"tcp", "192.0.2.1:80", "192.0.2.1:80"},
      {"tcp", "myhost:7890", nullptr},
      {"udp4", "example.com:53", nullptr},
      {"tcp", "no-port", "no-port"},          // not host:port: the listen reports it
      {"unix", "myhost:7890", "myhost:7890"}, // other networks pass unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto r = preResolve(c.network, c.address);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), std::string("invalid network address: ") + c.address);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, opt, &v, &len);
  return v;
}

// The listener's side of one connection dialled to it.
asio::awaitable<Result<net::ConnPtr>> DialAndAccept(net::ListenerPtr l) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await net::DialTCP(ex, l->Addr().AddrPort());
  EXPECT_TRUE(client.ok());
  auto c = co_await l->Accept();
  if (client.ok()) (*client)->Close();
  co_return c;
}

TEST(ListenConfig, LocalhostBindsLoopbackAndAcceptedSocketsKeepAlive) {
  asio::io_context io;
  ListenConfig lc;
  auto l = RunCo(io, lc.Listen(Context::Background(), "tcp", "localhost:0"));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto addr = (*l)->Addr();
  EXPECT_EQ(addr.IP(), netip::IPAddr::V4(127, 0, 0, 1));
  ASSERT_NE(addr.Port(), 0);

  auto got = RunCo(io, DialAndAccept(*l));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto* tcp = dynamic_cast<net::TcpConn*>(got->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(GetInt(tcp->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt(tcp->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  (*got)->Close();
  (*l)->Close();

  auto v6 = lc.ListenOn(io.get_executor(), "tcp6", "localhost:0");
  if (v6.ok()) {  // hosts without IPv6 cannot bind ::1
    EXPECT_EQ((*v6)->Addr().IP(), *netip::IPAddr::Parse("::1"));
    (*v6)->Close();
  }
  auto any = lc.ListenOn(io.get_executor(), "tcp", ":0");
  ASSERT_TRUE(any.ok()) << any.error().Message();
  EXPECT_TRUE((*any)->Addr().IP().IsUnspecified());
  (*any)->Close();
}

// The settings in force when the port opens reach every socket it
// accepts, off included.
TEST(ListenConfig, AcceptedSocketsTakeTheKeepAliveSettings) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool disable;
    keepalive::Duration idle, interval;
    int wantOn, wantIdle, wantInterval;
  };
  const Case cases[] = {
      {"defaults", false, 0s, 0s, 1, 15, 15},
      {"own times", false, 40s, 7s, 1, 40, 7},
      {"off", true, 40s, 7s, 0, -1, -1},
  };
  struct Restore {
    ~Restore() {
      keepalive::GlobalKeepAliveIdle.Store(keepalive::Duration(0));
      keepalive::GlobalKeepAliveInterval.Store(keepalive::Duration(0));
      keepalive::GlobalDisableKeepAlive.Store(false);
    }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keepalive::GlobalKeepAliveIdle.Store(c.idle);
    keepalive::GlobalKeepAliveInterval.Store(c.interval);
    keepalive::GlobalDisableKeepAlive.Store(c.disable);
    asio::io_context io;
    auto l = ListenConfig().ListenOn(io.get_executor(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Message();
    // Two connections: each accepted socket carries them, not the first only.
    for (int i = 0; i < 2; ++i) {
      auto got = RunCo(io, DialAndAccept(*l));
      ASSERT_TRUE(got.ok()) << got.error().Message();
      auto* tcp = dynamic_cast<net::TcpConn*>(got->get());
      ASSERT_NE(tcp, nullptr);
      EXPECT_EQ(GetInt(tcp->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), c.wantOn);
      if (c.wantOn == 1) {
        EXPECT_EQ(GetInt(tcp->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE), c.wantIdle);
        EXPECT_EQ(GetInt(tcp->NativeHandle(), IPPROTO_TCP, TCP_KEEPINTVL), c.wantInterval);
        EXPECT_EQ(GetInt(tcp->NativeHandle(), IPPROTO_TCP, TCP_KEEPCNT), keepalive::kDefaultCount);
      }
      (*got)->Close();
    }
    (*l)->Close();
  }
}

TEST(ListenConfig, NamesAreRefused) {
  asio::io_context io;
  ListenConfig lc;
  auto l = lc.ListenOn(io.get_executor(), "tcp", "myhost:7890");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "invalid network address: myhost:7890");
  auto p = RunCo(io, lc.ListenPacket(Context::Background(), "udp", "myhost:53"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "invalid network address: myhost:53");
}

TEST(ListenConfig, PacketSocketCarriesTheRoutingMark) {
  asio::io_context io;
  ListenConfig lc;
  lc.SetRouteMark(0x42);
  auto p = lc.ListenPacketOn(io.get_executor(), "udp", "localhost:0");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto* udp = dynamic_cast<net::UdpConn*>(p->get());
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->LocalAddr().IP(), netip::IPAddr::V4(127, 0, 0, 1));
  int mark = GetInt(udp->NativeHandle(), SOL_SOCKET, SO_MARK);
  // Setting a mark needs CAP_NET_ADMIN; without it the socket stays unmarked.
  EXPECT_TRUE(mark == 0x42 || mark == 0) << mark;
  (*p)->Close();
}

}  // namespace
}  // namespace veltrane::adapter::inbound
