// The REALITY client: the session ID's plaintext vector, the sealing and
// opening of the session ID, and a real site (nghttpd, trusted as a system
// root for this process) that fails the handshake at once while it logs the
// fall-back GET of the browser that asked.
#include "core/component/tls/reality.h"

#include "core/common/crypto/x25519.h"
#include "core/common/netip/netip.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace veltrane::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// This process's "system" roots: a test CA, set before anything reads them.
struct TrustedCA {
  testing::TempDir dir;
  testcerts::Issued ca = testcerts::MakeCA("Reality Test Root");
  TrustedCA() {
    dir.Write("ca.pem", ca.CertPEM);
    setenv("SSL_CERT_FILE", dir.File("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
  }
};
const TrustedCA& CA() {
  static const TrustedCA ca;
  return ca;
}
const bool kTrusted = (CA(), true);

TEST(Reality, SessionIDPlaintextVector) {
  auto p = RealitySessionPlaintext(1700000000, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::array<uint8_t, 16> want = {0x01, 0x08, 0x02, 0x00, 0x65, 0x53, 0xF1, 0x00,
                                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(p, want);
  // Past 2106 the fourth byte carries bits 32 to 39.
  EXPECT_EQ(RealitySessionPlaintext(uint64_t(1) << 32, {})[3], 1);
}

TEST(Reality, SealedSessionIDOpensOnlyUnderItsKeyAndHello) {
  auto [id, ok] = GetFingerprint("chrome");
  ASSERT_TRUE(ok);
  auto layout = HelloLayout(id);
  ASSERT_TRUE(layout.ok());
  std::array<uint8_t, 32> random{}, sid{};
  for (size_t i = 0; i < 32; ++i) random[i] = uint8_t(i * 7);
  own::hello::Inputs in;
  in.random = random;
  in.session_id = sid;
  in.server_name = "www.example.com";
  in.shares = {{X25519, Bytes(32, 9)}, {X25519MLKEM768, Bytes(1216, 3)}};
  Bytes hello = own::hello::Encode(*layout, in);

  auto server = crypto::x25519::GeneratePrivate();
  auto client = crypto::x25519::GeneratePrivate();
  auto shared = crypto::x25519::Shared(client, crypto::x25519::PublicFromPrivate(server));
  ASSERT_TRUE(shared.ok());
  auto key = RealityAuthKey(*shared, std::span<const uint8_t>(hello).subspan(6, 32));
  ASSERT_TRUE(key.ok());
  auto plain = RealitySessionPlaintext(1700000000, {0xab});
  ASSERT_FALSE(RealitySealSessionID(*key, plain, hello));
  // The server's side of the same agreement opens it.
  auto shared2 = crypto::x25519::Shared(server, crypto::x25519::PublicFromPrivate(client));
  auto key2 = RealityAuthKey(*shared2, std::span<const uint8_t>(hello).subspan(6, 32));
  auto opened = RealityOpenSessionID(*key2, hello);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Any other byte of the hello is associated data.
  Bytes changed = hello;
  changed.back() ^= 1;
  EXPECT_FALSE(RealityOpenSessionID(*key2, changed));
  std::array<uint8_t, 32> other = *key2;
  other[0] ^= 1;
  EXPECT_FALSE(RealityOpenSessionID(other, hello));
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(RealityAuthKey(zero, random).error().Message(), "nil auth_key");
}

TEST(Reality, RealSiteFailsAtOnceAndGetsTheBrowsersRequest) {
  if (!testing::HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd missing";
  ASSERT_TRUE(kTrusted);
  testing::TempDir dir;
  auto leaf = testcerts::MakeLeaf("site.test", {"site.test"}, &CA().ca);
  dir.Write("c.pem", leaf.CertPEM);
  dir.Write("k.pem", leaf.KeyPEM);
  const uint16_t port = testing::FreePort();
  testing::Process site({"nghttpd", "-v", "--address=127.0.0.1", std::to_string(port), dir.File("k.pem"),
                         dir.File("c.pem")});
  ASSERT_TRUE(testing::WaitForPort(port));

  asio::io_context io;
  const ClientHelloID id = GetFingerprint("chrome").first;
  RealityConfig rc;
  rc.PublicKey = crypto::x25519::PublicFromPrivate(crypto::x25519::GeneratePrivate());
  auto run = [&]() -> asio::awaitable<Error> {
    auto ex = co_await asio::this_coro::executor;
    const netip::AddrPort to{*netip::IPAddr::Parse("127.0.0.1"), port};
    auto raw = co_await net::DialTCP(ex, to);
    if (!raw) co_return raw.error();
    auto c = co_await GetRealityConn(Context::Background(), *raw, "site.test", rc, id);
    co_return c ? Error{} : c.error();
  };
  auto started = std::chrono::steady_clock::now();
  Error err = testing::RunCo(io, run());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(err.Message(), "REALITY authentication failed");
  // The fall-back runs on: the site answers, and nghttpd shows the request.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    io.run_for(std::chrono::milliseconds(50));
    const std::string log = site.Output();
    seen = log.find("user-agent: Chrome") != std::string::npos && log.find("cookie: padding=000000000000000000000000000000") != std::string::npos;
  }
  EXPECT_TRUE(seen) << site.Output();
  EXPECT_NE(site.Output().find(":method: GET"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::tls
