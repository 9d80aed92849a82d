#include "core/component/quictls/quictls.h"

#include "core/component/ca/ca.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::quictls {
namespace {

using veltrane::testing::RunCo;

TEST(QuicTLS, EchSettingsFail) {
  tls::Config a;
  a.EncryptedClientHelloConfigList = {1, 2, 3};
  tls::Config b;
  b.EncryptedClientHelloKeys.push_back({});
  for (const auto* c : {&a, &b}) {
    auto r = FromTLSConfig(*c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "ECH is not supported over QUIC");
  }
}

// The mapped settings carry a real handshake: the server's chain and key,
// the client's roots, ALPN and name, and the peer-certificate hook.
TEST(QuicTLS, MappedSettingsHandshake) {
  auto ca = tls::testcerts::MakeCA("map CA");
  auto leaf = tls::testcerts::MakeLeaf("svc.test", {"svc.test"}, &ca);
  tls::Config server;
  server.Certificates.push_back({{leaf.Cert}, leaf.Key});
  server.NextProtos = {"x"};
  tls::Config client;
  client.ServerName = "svc.test";
  client.RootCAs = std::make_shared<tls::CertPool>();
  client.RootCAs->AddCert(ca.Cert);
  client.NextProtos = {"x"};
  int hook_calls = 0;
  size_t hook_len = 0;
  client.VerifyPeerCertificate = [&](const std::vector<std::vector<uint8_t>>& raw,
                                     const std::vector<std::vector<tls::X509Certificate>>&) {
    hook_calls++;
    hook_len = raw.size();
    return Error{};
  };
  auto ss = FromTLSConfig(server);
  auto cs = FromTLSConfig(client);
  ASSERT_TRUE(ss.ok() && cs.ok());
  EXPECT_EQ(cs->rootCAs.size(), 1u);
  asio::io_context io;
  auto spc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  auto cpc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(spc.ok() && cpc.ok());
  auto l = quic::Listener::Listen(*spc, *ss, {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = co_await quic::Dial(*cpc, (*l)->Addr(), *cs, {});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c) {
      EXPECT_EQ((*c)->NegotiatedProtocol(), "x");
      (*c)->CloseWithError(0, "");
    }
    // A hook that refuses fails the handshake.
    client.VerifyPeerCertificate = [](const auto&, const auto&) { return Error::New("pinned key differs"); };
    auto refused = FromTLSConfig(client);
    auto cpc2 = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
    auto c2 = co_await quic::Dial(*cpc2, (*l)->Addr(), *refused, {});
    EXPECT_FALSE(c2.ok());
  }());
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_len, 1u);
  (*l)->Close();
  io.run_for(std::chrono::milliseconds(50));
}

// fingerprint and name-cert-verify reach the QUIC handshake: a pin of the
// leaf holds without roots, a name other than the SNI is checked against
// the chain, and a mismatch of either fails.
TEST(QuicTLS, PinsAndTheNameCheckRunOnTheChain) {
  auto ca = tls::testcerts::MakeCA("pin CA");
  auto leaf = tls::testcerts::MakeLeaf("svc.test", {"svc.test"}, &ca);
  auto other = tls::testcerts::MakeLeaf("other.test", {"other.test"}, &ca);
  tls::Config server;
  server.Certificates.push_back({{leaf.Cert}, leaf.Key});
  server.NextProtos = {"x"};
  auto ss = FromTLSConfig(server);
  ASSERT_TRUE(ss.ok());
  ASSERT_FALSE(ca::AddCertificate(ca.CertPEM));
  struct Case {
    const char* name;
    std::string pin, nameCheck;
    bool ok;
  } cases[] = {
      {"pin of the leaf", ca::CalculateFingerprint(leaf.Cert.Raw()), "", true},
      {"pin of another certificate", ca::CalculateFingerprint(other.Cert.Raw()), "", false},
      {"name check of the leaf's name", "", "svc.test", true},
      {"name check of another name", "", "wrong.test", false},
  };
  asio::io_context io;
  auto spc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
  ASSERT_TRUE(spc.ok());
  auto l = quic::Listener::Listen(*spc, *ss, {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = "sni.test";  // never the certificate's name
    cfg->NextProtos = {"x"};
    ca::Option o;
    o.TLSConfig = cfg;
    o.Fingerprint = c.pin;
    o.NameCertVerify = c.nameCheck;
    auto done = ca::GetTLSConfig(o);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    auto cs = FromTLSConfig(**done);
    ASSERT_TRUE(cs.ok()) << cs.error().Message();
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto cpc = net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0});
      auto conn = co_await quic::Dial(*cpc, (*l)->Addr(), *cs, {});
      EXPECT_EQ(conn.ok(), c.ok) << (conn ? "" : conn.error().Message());
      if (conn) (*conn)->CloseWithError(0, "");
    }());
  }
  ca::ResetCertificate();
  (*l)->Close();
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace veltrane::quictls
