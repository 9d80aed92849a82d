#include "core/transport/gost/gost.h"

#include "core/testing/async.h"
#include "core/common/net/tcp.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::gost {
namespace {

using testing::RunCo;
using testing::ScriptedConn;

std::string Hex(const std::vector<std::vector<uint8_t>>& pieces) {
  std::string out;
  for (const auto& p : pieces)
    for (auto b : p) out += fmt::format("{:02x}", b);
  return out;
}

TEST(GostRelayRequestTest, FeatureCombinations) {
  struct Case {
    const char* name;
    uint8_t flags;
    std::string target, user, pass;
    uint16_t network;
    std::string hex;  // or the error
  };
  const std::string d255(255, 'd');
  const std::vector<Case> cases = {
      {"tcp to an IPv4 literal", kFlagConnect, "1.2.3.4:80", "", "", kNetworkTCP,
       "0101000f" "02000701010203040050" "0400020000"},
      {"udp, forward", kFlagUDP, "", "", "", kNetworkUDP, "01810005" "0400020001"},
      {"tcp, forward, credentials", kFlagConnect, "", "u", "pw", kNetworkTCP,
       "0101000d" "0100050175027077" "0400020000"},
      {"credentials and a target", kFlagConnect, "example.com:0", "user", "", kNetworkTCP,
       "01010020" "010006047573657200" "02000f030b6578616d706c652e636f6d0000" "0400020000"},
      {"IPv4-mapped IPv6 literal", kFlagConnect, "[::ffff:1.2.3.4]:443", "", "", kNetworkTCP,
       "0101000f" "020007010102030401bb" "0400020000"},
      {"IPv6 literal", kFlagUDP, "[2001:db8::1]:53", "", "", kNetworkUDP,
       "0181001b" "0200130420010db80000000000000000000000010035" "0400020001"},
      {"host of 256 bytes", kFlagConnect, std::string(256, 'h') + ":1", "", "", kNetworkTCP, "relay target host too long"},
      {"port 70000", kFlagConnect, "h:70000", "", "", kNetworkTCP, "invalid relay target port in \"h:70000\""},
      {"negative port", kFlagConnect, "h:-1", "", "", kNetworkTCP, "invalid relay target port in \"h:-1\""},
      {"port not a number", kFlagConnect, "h:x", "", "", kNetworkTCP, "invalid relay target port in \"h:x\""},
      {"no port", kFlagConnect, "h", "", "", kNetworkTCP, "invalid relay target address \"h\": "},
      {"user of 256 bytes", kFlagConnect, "", std::string(256, 'u'), "", kNetworkTCP,
       "gost relay username or password too long"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RelayRequest(tc.flags, tc.target, tc.network, tc.user, tc.pass);
    if (r) {
      EXPECT_EQ(Hex(*r), tc.hex);
      EXPECT_EQ(r->size(), 1 + (tc.user.empty() && tc.pass.empty() ? 0 : 1) + (tc.target.empty() ? 0 : 1) + 1u);
    } else {
      EXPECT_EQ(r.error().Message().substr(0, tc.hex.size()), tc.hex);
    }
  }
  auto ok = EncodeRelayAddr(d255 + ":65535");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1 + 1 + 255 + 2u);
}

TEST(GostRelayResponseTest, Statuses) {
  asio::io_context io;
  struct Case {
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::string("\x01\x00\x00\x03\xaa\xbb\xcc" "data", 11), ""},
      {std::string("\x01\x00\x00\x00" "data", 8), ""},
      {std::string("\x01\x02\x00\x00", 4), "gost relay connect failed with status 0x02 (unauthorized)"},
      {std::string("\x01\x08\x00\x00", 4), "gost relay connect failed with status 0x08 (internal server error)"},
      {std::string("\x01\x09\x00\x00", 4), "gost relay connect failed with status 0x09 (unknown)"},
      {std::string("\x02\x00\x00\x00", 4), "gost relay bad version: 2"},
      {std::string("\x01\x00\x00\x05\x01", 5), "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    auto c = ScriptedConn::Make(io.get_executor(), tc.in, {.chunks = {1, 2}});
    Error e = RunCo(io, ReadRelayConnectResponse(*c));
    EXPECT_EQ(e ? e.Message() : "", tc.err);
    if (tc.err.empty()) {
      std::vector<uint8_t> b(4);
      EXPECT_FALSE(RunCo(io, net::ReadFull(*c, b)));
      EXPECT_EQ(std::string(b.begin(), b.end()), "data");
    }
  }
}

TEST(GostRelayPacketTest, BoundTarget) {
  asio::io_context io;
  std::string in = std::string("\x03\xe8", 2) + std::string(1000, 'a') + std::string("\x00\x02", 2) + "bc";
  auto c = ScriptedConn::Make(io.get_executor(), in, {.chunks = {1, 500, 3}});
  const auto target = net::Address::UDP({netip::IPAddr::V4(1, 2, 3, 4), 53});
  auto pc = std::make_shared<RelayPacketConn>(c, target);
  std::vector<uint8_t> b(600);
  auto r1 = RunCo(io, pc->ReadFrom(b));
  EXPECT_FALSE(r1.ec);
  EXPECT_EQ(r1.n, 600u);
  EXPECT_EQ(r1.from.String(), "1.2.3.4:53");
  auto r2 = RunCo(io, pc->ReadFrom(b));
  EXPECT_EQ(std::string(b.begin(), b.begin() + long(r2.n)), "bc");

  const std::string hi = "hi";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(hi.data()), hi.size());
  const auto other = net::Address::UDP({netip::IPAddr::V4(1, 2, 3, 4), 54});
  EXPECT_EQ(RunCo(io, pc->WriteTo(p, other)), make_error_code(Errc::wrong_destination));
  EXPECT_EQ(pc->CheckWrite(2, other).Message(), "gost relay udp association is bound to 1.2.3.4:53, got 1.2.3.4:54");
  EXPECT_EQ(c->Written(), "");
  EXPECT_FALSE(RunCo(io, pc->WriteTo(p, target)));
  EXPECT_FALSE(RunCo(io, pc->WriteTo(p, net::Address{})));
  EXPECT_EQ(c->Written(), std::string("\x00\x02hi\x00\x02hi", 8));
  std::vector<uint8_t> big(65536);
  EXPECT_EQ(RunCo(io, pc->WriteTo(big, target)), make_error_code(Errc::packet_too_large));
  EXPECT_EQ(pc->CheckWrite(big.size(), target).Message(), "gost relay udp packet too large: 65536");
}

RelayOption Opt(std::string server, int port, std::string sni = {}) {
  RelayOption o;
  o.Server = std::move(server);
  o.Port = port;
  o.SNI = std::move(sni);
  return o;
}

TEST(GostRelayDialerTest, NetworksAndServerName) {
  asio::io_context io;
  RelayDialer d(nullptr, Opt("relay.example", 8080));
  for (std::string n : {"udp", "unix", "tc"}) {
    auto r = RunCo(io, d.DialContext(Context::Background(), n, "a:1"));
    EXPECT_EQ(r.error().Message(), "gost relay only supports tcp dial, got " + n);
  }
  for (std::string n : {"tcp", "ip"}) {
    auto r = RunCo(io, d.ListenPacket(Context::Background(), n, "", {netip::IPAddr::V4(1, 1, 1, 1), 1}));
    EXPECT_EQ(r.error().Message(), "gost relay only supports udp packet dial, got " + n);
  }
  auto none = RunCo(io, d.ListenPacket(Context::Background(), "udp6", "", {}));
  EXPECT_EQ(none.error().Message(), "gost relay udp target address is required");
  EXPECT_EQ(d.ServerName("x:1"), "relay.example");
  RelayDialer sni(nullptr, Opt("relay.example", 1, "front.example"));
  EXPECT_EQ(sni.ServerName("x:1"), "front.example");
  RelayDialer bare(nullptr, RelayOption{});
  EXPECT_EQ(bare.ServerName("host.example:1"), "host.example");
  EXPECT_EQ(bare.ServerName("noport"), "noport");
  auto unset = RunCo(io, bare.DialContext(Context::Background(), "tcp4", "a:1"));
  EXPECT_EQ(unset.error().Message(), "gost relay server and port are required");
}

// A bare smux peer sees frames from the first byte: no session-layer
// preface, a SYN (version 1, command 0, no body), then the data in a PSH
// frame of the same stream.
TEST(GostMuxConnTest, BareSmuxOnTheWire) {
  asio::io_context io;
  auto l = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  const auto at = l->Addr().AddrPort();
  RunCo(io, [](std::shared_ptr<net::TcpListener> l, netip::AddrPort at) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await net::DialTCP(ex, at);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto peer = co_await l->Accept();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    auto m = co_await NewMuxConn(*c);
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) co_return;
    const uint8_t hi[2] = {'h', 'i'};
    EXPECT_FALSE((co_await (*m)->Write(hi)).ec);
    std::vector<uint8_t> wire(8 + 8 + 2);
    EXPECT_FALSE(co_await net::ReadFull(**peer, wire));
    const std::vector<uint8_t> syn(wire.begin(), wire.begin() + 4);
    EXPECT_EQ(syn, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(wire[8], 1);   // version
    EXPECT_EQ(wire[9], 2);   // PSH
    EXPECT_EQ(wire[10], 2);  // length, little-endian
    EXPECT_EQ(wire[11], 0);
    EXPECT_TRUE(std::equal(wire.begin() + 4, wire.begin() + 8, wire.begin() + 12));  // the same stream id
    EXPECT_EQ(wire[16], 'h');
    EXPECT_EQ(wire[17], 'i');
    (*m)->Close();
    (*peer)->Close();
  }(l, at));
  l->Close();
}

}  // namespace
}  // namespace veltrane::transport::gost
