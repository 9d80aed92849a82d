// The global Shadowsocks and VMess servers of ss-config and vmess-config:
// the Shadowsocks one started from the definition,
// kept while its record is unchanged (its connections with it), replaced
// when it changes, stopped by an empty or unreadable definition.
#include "core/listener/global/global.h"

#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrane::listener {
namespace {

namespace vt = veltrane::testing;

int Connect(uint16_t port) { return vt::ConnectLoopback(port); }

// Whether the peer has closed fd (a read returns 0 at once).
bool ClosedByPeer(int fd) {
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

TEST(GlobalShadowsocks, ReCreate) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  const uint16_t port = vt::FreePort();
  const std::string def = "ss://aes-128-gcm:pw@127.0.0.1:" + std::to_string(port);
  ReCreateShadowSocks(def, tunnel);
  const std::string text = GetPorts().ShadowSocksConfig;
  EXPECT_NE(text.find("\"Listen\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Udp\":true"), std::string::npos);
  int held = Connect(port);
  ASSERT_GE(held, 0);
  // The same definition keeps the server and the connection it accepted
  // (a silent client is only closed by the handshake deadline, 30 s).
  ReCreateShadowSocks(def, tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, text);
  EXPECT_FALSE(ClosedByPeer(held));
  ::close(held);
  // Another cipher replaces it.
  ReCreateShadowSocks("ss://chacha20-ietf-poly1305:pw@127.0.0.1:" + std::to_string(port), tunnel);
  EXPECT_NE(GetPorts().ShadowSocksConfig.find("chacha20-ietf-poly1305"), std::string::npos);
  // A definition that does not read stops it with no message.
  ReCreateShadowSocks("ss://a:b c@127.0.0.1:" + std::to_string(port), tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  EXPECT_LT(Connect(port), 0);
  // A failing start leaves none.
  ReCreateShadowSocks("ss://no-such-cipher:pw@127.0.0.1:" + std::to_string(port), tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  ReCreateShadowSocks(def, tunnel);
  EXPECT_NE(GetPorts().ShadowSocksConfig, "");
  ReCreateShadowSocks("", tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  CloseAll();
}

}  // namespace
}  // namespace veltrane::listener

namespace veltrane::listener {
namespace {

// The global VMess server of vmess-config: one user with alterId 1 on the
// definition's address, kept while unchanged, stopped by an empty or
// unreadable definition.
TEST(GlobalVmess, ReCreate) {
  auto tunnel = std::make_shared<testutil::DirectTunnel>();
  const uint16_t port = veltrane::testing::FreePort();
  const std::string def = "vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(port);
  ReCreateVmess(def, tunnel);
  const std::string text = GetPorts().VmessConfig;
  EXPECT_NE(text.find("\"Listen\":\"127.0.0.1:" + std::to_string(port) + "\",\"Users\":[{\"Username\":\"alice\","
                      "\"UUID\":\"b831381d-6324-4d53-ad4f-8cda48b30811\",\"AlterID\":1}]"),
            std::string::npos)
      << text;
  ReCreateVmess(def, tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, text);
  ReCreateVmess("vmess://a\x01@127.0.0.1:1", tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, "");
  ReCreateVmess(def, tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, text);
  ReCreateVmess("", tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, "");
}

}  // namespace
}  // namespace veltrane::listener
