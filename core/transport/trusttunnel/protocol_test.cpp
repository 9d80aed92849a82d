#include "core/transport/trusttunnel/protocol.h"

#include "core/common/crypto/vectors_test.h"
#include "core/constant/version.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::trusttunnel {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
namespace testvec = veltrane::crypto::testvec;

std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }

// An IP destination as written, IPv4-mapped forms kept (ParseSocks would
// unmap them).
net::Address UDPAddr(const std::string& hostport) {
  std::string_view host, port;
  EXPECT_TRUE(netip::SplitHostPort(hostport, host, port));
  auto ip = netip::IPAddr::Parse(host);
  EXPECT_TRUE(ip);
  return net::Address::UDP({ip.value_or(netip::IPAddr()), uint16_t(std::stoi(std::string(port)))});
}

std::shared_ptr<ScriptedConn> Input(asio::io_context& io, std::string wire) {
  ScriptedConn::Options opt;
  opt.chunks = {1, 3, 7, 2, 19, 5, 300, 1};
  return ScriptedConn::Make(io.get_executor(), std::move(wire), opt);
}

// The packets of tests/vectors/trusttunnel/trusttunnel_packets.py: our
// writers give the same bytes, our readers the payload and the address as
// the address field reads back (::2 as 0.0.0.2, ::1 and mapped forms as
// IPv6), delivered in small uneven pieces.
TEST(TrustTunnelPackets, MatchTheFixture) {
  asio::io_context io;
  int packets = 0, auths = 0, errors = 0;
  for (const auto& r : testvec::LoadFile("tests/vectors/trusttunnel/trusttunnel_packets.txt")) {
    const std::string kind = Str(r.Get("kind"));
    if (kind == "auth") {
      auths++;
      EXPECT_EQ(BasicAuth(Str(r.Get("user")), Str(r.Get("password"))), Str(r.Get("header")));
      auto c = parseBasicAuth(Str(r.Get("header")));
      ASSERT_TRUE(c);
      EXPECT_EQ(c->user, Str(r.Get("user")));
      EXPECT_EQ(c->password, Str(r.Get("password")));
      continue;
    }
    if (kind.ends_with("-bad")) {
      errors++;
      auto in = Input(io, Str(r.Get("wire")));
      std::vector<uint8_t> b(64);
      auto got = RunCo(io, kind == "client-bad" ? readPacketFromClient(*in, b) : readPacketFromServer(*in, b));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), Str(r.Get("error")));
      continue;
    }
    packets++;
    SCOPED_TRACE(kind + " " + (r.Count("addr") ? Str(r.Get("addr")) : std::string()));
    const std::string wire = Str(r.Get("wire"));
    const bool fromClient = kind.starts_with("client");
    if (r.Count("addr")) {
      auto to = UDPAddr(Str(r.Get("addr")));
      auto built = fromClient ? BuildClientPacket(r.Get("payload"), to) : BuildServerPacket(r.Get("payload"), to);
      ASSERT_TRUE(built) << built.error().Message();
      EXPECT_EQ(Str(*built), wire);
    }
    auto in = Input(io, wire);
    std::vector<uint8_t> b(2048);
    auto got = RunCo(io, fromClient ? readPacketFromClient(*in, b) : readPacketFromServer(*in, b));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(got->n)), r.Get("payload"));
    const auto& ip = got->address.IP();
    EXPECT_EQ(std::vector<uint8_t>(ip.data(), ip.data() + ip.size()), r.Get("readip"));
    const auto& port = r.Get("port");
    EXPECT_EQ(got->address.Port(), port[0] << 8 | port[1]);
    EXPECT_EQ(in->Consumed(), wire.size());
  }
  EXPECT_EQ(packets, 14);
  EXPECT_EQ(auths, 3);
  EXPECT_EQ(errors, 2);
}

std::string ServerHead(uint32_t length) {
  std::string h(40, '\0');
  h[0] = char(length >> 24);
  h[1] = char(length >> 16);
  h[2] = char(length >> 8);
  h[3] = char(length);
  h[4 + 15] = 9;
  return h;
}

std::string ClientHead(uint32_t length, uint8_t n) {
  std::string h(41, '\0');
  h[0] = char(length >> 24);
  h[1] = char(length >> 16);
  h[2] = char(length >> 8);
  h[3] = char(length);
  h[40] = char(n);
  return h + std::string(n, 'k');
}

TEST(TrustTunnelPackets, BrokenAndShortInput) {
  struct Case {
    const char* name;
    bool fromClient;
    std::string wire;
    size_t buffer;
    std::string want;
    size_t consumed;
  };
  const std::vector<Case> cases = {
      {"server length 35", false, ServerHead(35), 64, "invalid udp length: 35", 40},
      {"client length below 37 + n", true, ClientHead(42, 6), 64, "invalid udp length: 42", 47},
      // Below n itself: no wrap-around into a huge payload.
      {"client length below n", true, ClientHead(3, 6), 64, "invalid udp length: 3", 47},
      {"server payload above the buffer", false, ServerHead(36 + 10) + std::string(10, 'x'), 9, "short buffer", 40},
      {"client payload above the buffer", true, ClientHead(43 + 10, 6) + std::string(10, 'x'), 9, "short buffer",
       47},
      {"server stream ends in the header", false, ServerHead(40).substr(0, 20), 64, "unexpected EOF", 20},
      {"server stream ends in the payload", false, ServerHead(36 + 10) + "abc", 64, "unexpected EOF", 43},
      {"client stream ends in the name", true, ClientHead(50, 6).substr(0, 44), 64, "unexpected EOF", 44},
      {"empty stream", false, "", 64, "EOF", 0},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = ScriptedConn::Make(io.get_executor(), c.wire);
    std::vector<uint8_t> b(c.buffer);
    auto got = RunCo(io, c.fromClient ? readPacketFromClient(*in, b) : readPacketFromServer(*in, b));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(in->Consumed(), c.consumed);
  }
}

TEST(TrustTunnelPackets, NamesAreRefused) {
  auto to = net::Address::ParseSocks("example.com:53");
  std::vector<uint8_t> p{1, 2, 3};
  EXPECT_EQ(BuildClientPacket(p, to).error().Message(), "only support IP");
  EXPECT_EQ(BuildServerPacket(p, to).error().Message(), "only support IP");
}

TEST(TrustTunnelAuth, ParseBasicAuth) {
  struct Case {
    std::string value;
    bool ok;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BasicdXNlcjpwYXNz", false, "", ""},    // no blank after the scheme
      {"Basic", false, "", ""},                // five bytes
      {"Basic ", false, "", ""},               // decodes to an empty text without a colon
      {"Basic dXNlcg==", false, "", ""},       // "user": no colon
      {"Basic dXNlcjo=", true, "user", ""},    // "user:"
      {"Basic dTpwOnE6cg==", true, "u", "p:q:r"},
      {"Basic !!!!", false, "", ""},           // not Base64
      {"Basic dXNlcjpwYXNz=", false, "", ""},  // broken padding
      {"Bearer dXNlcjpwYXNz", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseBasicAuth(c.value);
    ASSERT_EQ(bool(got), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(TrustTunnelConventions, UserAgents) {
  EXPECT_EQ(TCPUserAgent(), "linux kelvan/" + std::string(constant::EngineVersion));
  EXPECT_EQ(UDPUserAgent(), "linux _udp2");
  EXPECT_EQ(HealthCheckUserAgent(), "linux");
}

}  // namespace
}  // namespace veltrane::transport::trusttunnel
