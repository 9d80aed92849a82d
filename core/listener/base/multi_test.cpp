// The protocol listener frame: how Listen is split, what each piece opens
// and in which order, the record text kept for Config, and that a failing
// piece leaves nothing open.
#include "core/listener/base/multi.h"

#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrane::listener {
namespace {

TEST(SplitListen, KeepsEveryPieceAsWritten) {
  struct Case {
    std::string listen;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1:1", {"127.0.0.1:1"}},
      {"a:1,b:2", {"a:1", "b:2"}},
      {"a:1, b:2", {"a:1", " b:2"}},  // not trimmed
      {"a:1,,b:2", {"a:1", "", "b:2"}},
      {"", {""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitListen(c.listen), c.want) << c.listen;
}

// Whether a TCP port of 127.0.0.1 can be bound again.
bool Free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : workers_(2) { workers_.Start(); }
  ~FrameTest() override {
    workers_.Stop();
    workers_.Join();
  }
  Executors Exs() { return Executors(std::vector<asio::any_io_executor>{workers_.At(0), workers_.At(1)}); }
  static ProtocolSockets Both() {
    ProtocolSockets p;
    p.name = "frame test";
    p.stream = [](net::ConnPtr c) -> asio::awaitable<void> {
      c->Close();
      co_return;
    };
    p.datagram = [](const PacketListener::Socket&, net::Datagram) {};
    return p;
  }
  runtime::Workers workers_;
};

TEST_F(FrameTest, OpensEveryPieceAndListsTCPThenUDP) {
  auto l = MultiAddrListener::New(Exs(), nullptr, "127.0.0.1:0,127.0.0.1:0", "{\"secret\":1}", Both());
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 4u);
  for (const auto& a : addrs) EXPECT_NE(a.Port(), 0);
  EXPECT_NE(addrs[0].Port(), addrs[1].Port());  // two TCP listeners first
  EXPECT_EQ((*l)->Config(), "{\"secret\":1}");
  const uint16_t first = addrs[0].Port();
  EXPECT_FALSE(Free(first));
  EXPECT_FALSE((*l)->Close());
  EXPECT_TRUE(Free(first));
}

TEST_F(FrameTest, StreamOnlyOpensNoUDP) {
  auto p = Both();
  p.datagram = nullptr;
  auto l = MultiAddrListener::New(Exs(), nullptr, "127.0.0.1:0", "", p);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->AddrList().size(), 1u);
}

TEST_F(FrameTest, AFailingPieceClosesWhatWasOpened) {
  // Find the port the first piece will take, then make the second fail.
  auto probe = MultiAddrListener::New(Exs(), nullptr, "127.0.0.1:0", "", Both());
  ASSERT_TRUE(probe);
  const uint16_t port = (*probe)->AddrList()[0].Port();
  (*probe)->Close();
  auto l = MultiAddrListener::New(Exs(), nullptr, "127.0.0.1:" + std::to_string(port) + ",no-such-host.invalid:1",
                                  "", Both());
  ASSERT_FALSE(l);
  EXPECT_TRUE(Free(port));
}

TEST_F(FrameTest, WrapFailureClosesAndIsReturned) {
  auto p = Both();
  p.wrap = [](std::vector<net::ListenerPtr>&) { return Error::New("no layer"); };
  auto l = MultiAddrListener::New(Exs(), nullptr, "127.0.0.1:0", "", p);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "no layer");
}

// Listeners a port started itself, handed over: listed in their order, and
// Close returns the last failure (none when every part closes cleanly);
// CloseEach names each part that fails, also on a second call.
TEST_F(FrameTest, AdoptedPartsCloseInOrderWithTheLastFailure) {
  auto tcp1 = std::make_shared<StreamListener>(), tcp2 = std::make_shared<StreamListener>();
  auto handler = Both().stream;
  ASSERT_FALSE(tcp1->Start(Exs(), ListenTCP(Exs(), nullptr, "127.0.0.1:0"), handler, {.name = "a"}));
  ASSERT_FALSE(tcp2->Start(Exs(), ListenTCP(Exs(), nullptr, "127.0.0.1:0"), handler, {.name = "b"}));
  MultiAddrListener clean;
  clean.Add(tcp1);
  EXPECT_EQ(clean.AddrList().size(), 1u);
  EXPECT_FALSE(clean.Close());

  MultiAddrListener both;
  both.Add(tcp2);
  both.Add(tcp1);  // closed already: fails again
  EXPECT_EQ(both.TCP().front(), tcp2);
  auto err = both.Close();
  EXPECT_TRUE(err.Is(NetErrc::closed));
  std::vector<std::string> failed;
  both.CloseEach([&](bool tcp, const std::string& address, const Error&) {
    failed.push_back((tcp ? "tcp " : "udp ") + address);
  });
  EXPECT_EQ(failed, (std::vector<std::string>{"tcp " + tcp2->Address(), "tcp " + tcp1->Address()}));
}

}  // namespace
}  // namespace veltrane::listener
