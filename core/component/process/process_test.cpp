#include "core/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace veltrane::process {
namespace {

TEST(FindProcess, InvalidNetworkAndNothingThere) {
  EXPECT_TRUE(FindProcessName("icmp", netip::IPAddr::V4(127, 0, 0, 1), 1).error().Is(ErrInvalidNetwork));
  EXPECT_TRUE(FindProcessName("tcp", netip::IPAddr::V4(127, 0, 0, 1), 1).error().Is(ErrNotFound));
  EXPECT_TRUE(FindPackageName({}).error().Is(ErrPlatformNotSupport));
}

// Our own UDP socket on the unspecified address is found for any address.
TEST(FindProcess, OwnUdpSocketOnTheUnspecifiedAddress) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto o = FindProcess("udp", netip::IPAddr::V4(192, 0, 2, 7), ntohs(sa.sin_port));
  ::close(fd);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->pid, ::getpid());
  EXPECT_EQ(o->uid, ::getuid());
  EXPECT_EQ(o->path, std::filesystem::read_symlink("/proc/self/exe").string());
}

// A client that has already sent its FIN still owns its connection: the
// tunnel's lookup often runs after a short request was written and closed.
TEST(FindProcess, OwnTcpClientOpenAndHalfClosed) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int acc = ::accept(srv, nullptr, nullptr);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(cli, reinterpret_cast<sockaddr*>(&local), &len);
  const auto lo = netip::IPAddr::V4(127, 0, 0, 1);
  const uint16_t port = ntohs(local.sin_port);

  auto open = FindProcess("tcp", lo, port);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_EQ(open->pid, ::getpid());
  ::shutdown(cli, SHUT_WR);  // FIN_WAIT on our side
  auto halfClosed = FindProcess("tcp", lo, port);
  ::close(cli);
  ::close(acc);
  ::close(srv);
  ASSERT_TRUE(halfClosed.ok()) << halfClosed.error().Message();
  EXPECT_EQ(halfClosed->pid, ::getpid());
}

}  // namespace
}  // namespace veltrane::process
