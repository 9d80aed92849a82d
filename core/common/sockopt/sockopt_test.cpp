#include "core/common/sockopt/sockopt.h"

#include "core/common/net/packet.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace veltrane::sockopt {
namespace {

int GetInt(int fd, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0);
  return v;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr uint32_t kMarkRights = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);

// Whether the calling thread has a right that lets it set a routing mark.
bool CanMark() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[0].effective & kMarkRights) != 0;
}

// Drops the mark rights from the calling thread only.
void DropMarkRights() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
  data[0].effective &= ~kMarkRights;
  ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
}

TEST(RawConnReuseaddr, SetsTheOption) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    Fd s(::socket(AF_INET6, type, 0));
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(GetInt(s.fd, SO_REUSEADDR), 0);
    EXPECT_FALSE(RawConnReuseaddr(s.fd));
    EXPECT_EQ(GetInt(s.fd, SO_REUSEADDR), 1);
  }
}

TEST(RawConnReuseaddr, UnreachableSockets) {
  EXPECT_TRUE(RawConnReuseaddr(-1).Is(NetErrc::closed));
  int gone = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::close(gone);
  EXPECT_TRUE(RawConnReuseaddr(gone).Code() == std::errc::bad_file_descriptor);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_TRUE(RawConnReuseaddr(r.fd).Code() == std::errc::not_a_socket);
}

TEST(RawConnMark, ZeroMarkChangesNothing) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  bool applied = true;
  EXPECT_FALSE(RawConnMark(s.fd, 0, &applied));
  EXPECT_FALSE(applied);
  EXPECT_EQ(GetInt(s.fd, SO_MARK), 0);
  EXPECT_TRUE(RawConnMark(-1, 0).Is(NetErrc::closed));
  EXPECT_TRUE(RawConnMark(-1, 7).Is(NetErrc::closed));
}

TEST(RawConnMark, SetsTheMarkWithTheRight) {
  if (!CanMark()) GTEST_SKIP() << "needs CAP_NET_ADMIN or CAP_NET_RAW";
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  bool applied = false;
  EXPECT_FALSE(RawConnMark(s.fd, 0x1234, &applied));
  EXPECT_TRUE(applied);
  EXPECT_EQ(GetInt(s.fd, SO_MARK), 0x1234);
}

TEST(RawConnMark, WithoutTheRightNothingChangesAndNoError) {
  // Capabilities belong to a thread: the test's other threads keep theirs.
  std::thread([] {
    DropMarkRights();
    ASSERT_FALSE(CanMark());
    Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    bool applied = true;
    EXPECT_FALSE(RawConnMark(s.fd, 0x1234, &applied));
    EXPECT_FALSE(applied);
    EXPECT_EQ(GetInt(s.fd, SO_MARK), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    EXPECT_TRUE(RawConnMark(r.fd, 5).Code() == std::errc::not_a_socket);
  }).join();
}

class NoSocket final : public net::PacketConn {
 public:
  asio::any_io_executor GetExecutor() const override { return {}; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t>) override { co_return net::PacketResult{}; }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t>, const net::Address&) override {
    co_return std::error_code{};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
};

TEST(UDPReuseaddr, RealSocketAndOthers) {
  asio::io_context io;
  auto c = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(c) << c.error().Message();
  auto& udp = **c;
  ASSERT_EQ(GetInt(udp.NativeHandle(), SO_REUSEADDR), 0);
  EXPECT_FALSE(UDPReuseaddr(udp));
  EXPECT_EQ(GetInt(udp.NativeHandle(), SO_REUSEADDR), 1);

  NoSocket none;
  EXPECT_FALSE(UDPReuseaddr(none));

  udp.Close();
  io.poll();  // the socket itself is closed on its executor
  EXPECT_TRUE(UDPReuseaddr(udp).Is(NetErrc::closed));
}

// A layer over another packet connection, as a proxy's or a cipher's is.
class Layer final : public net::PacketConn {
 public:
  explicit Layer(net::PacketConnPtr up) : up_(std::move(up)) {}
  net::PacketConnPtr Upstream() const override { return up_; }
  asio::any_io_executor GetExecutor() const override { return {}; }
  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t>) override { co_return net::PacketResult{}; }
  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t>, const net::Address&) override {
    co_return std::error_code{};
  }
  std::error_code Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  net::PacketConnPtr up_;
};

TEST(WidenUDPBuffers, ReachesTheSocketUnderLayers) {
  asio::io_context io;
  auto c = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(c) << c.error().Message();
  net::PacketConnPtr udp = *c;
  auto layered = std::make_shared<Layer>(std::make_shared<Layer>(udp));
  const int fd = (*c)->NativeHandle();
  EXPECT_EQ(UDPSocketOf(layered), fd);
  // Below the system's limit the kernel keeps twice the size asked for.
  WidenUDPBuffers(layered, 96 << 10);
  EXPECT_EQ(GetInt(fd, SO_RCVBUF), 2 * (96 << 10));
  EXPECT_EQ(GetInt(fd, SO_SNDBUF), 2 * (96 << 10));

  // A chain without a socket of its own is left alone.
  auto none = std::make_shared<Layer>(std::make_shared<NoSocket>());
  EXPECT_EQ(UDPSocketOf(none), -1);
  WidenUDPBuffers(none, 96 << 10);
  udp->Close();
  io.poll();
}

}  // namespace
}  // namespace veltrane::sockopt
