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

}  // namespace
}  // namespace veltrane::process
