// The owner of a socket opened by a socat child, over TCP and UDP.
#include "core/component/process/process.h"
#include "core/testing/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace veltrane::process {
namespace {

std::string Which(const std::string& prog) {
  auto r = testing::Run({"sh", "-c", "command -v " + prog});
  std::string p = r.out.substr(0, r.out.find('\n'));
  return std::filesystem::canonical(p).string();
}

TEST(ProcessPeer, SocatChildOwnsItsSockets) {
  ASSERT_TRUE(testing::HaveProgram("socat")) << "socat is missing: install the Debian package socat";
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    const uint16_t port = testing::FreePort();
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (!udp) {
      ASSERT_EQ(::listen(fd, 1), 0);
    }
    // Over UDP, -t keeps socat (and its socket) alive after its input ends;
    // over TCP it only reads the connection, so it never half-closes it and
    // the socket stays established.
    // socat's end has an address of its own (127.0.0.7): another program's
    // connection from 127.0.0.1 may share its port number.
    const std::string target = "127.0.0.1:" + std::to_string(port) + ",bind=127.0.0.7";
    std::vector<std::string> argv = udp ? std::vector<std::string>{"socat", "-t", "30", "-", "UDP:" + target}
                                        : std::vector<std::string>{"socat", "-u", "TCP:" + target, "STDOUT"};
    testing::Process child(argv, "hello\n");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "socat did not reach us";
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int conn = -1;
    if (udp) {
      char b[64];
      ASSERT_GT(::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    } else {
      conn = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(conn, 0);
    }
    ASSERT_EQ(peer.sin_addr.s_addr, htonl(0x7f000007));
    auto o = FindProcess(udp ? "udp" : "tcp", netip::IPAddr::V4(127, 0, 0, 7), ntohs(peer.sin_port));
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->pid, child.Pid());
    EXPECT_EQ(o->uid, ::getuid());
    EXPECT_EQ(o->path, Which("socat"));
    EXPECT_EQ(std::filesystem::path(o->path).filename(), "socat");
    if (conn >= 0) ::close(conn);
    ::close(fd);
  }
}

}  // namespace
}  // namespace veltrane::process
