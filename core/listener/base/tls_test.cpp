// The TLS layer of the proxy ports: which engine answers, and ECH keys.
#include "core/listener/base/tls.h"

#include "core/common/base64/base64.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/own_conn.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace veltrane::listener {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Pki {
  tls::testcerts::Issued root = tls::testcerts::MakeCA("Listener Root");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("port.example", {"port.example", "cover.example"}, &root);
  std::shared_ptr<tls::Config> Client() const {
    auto c = std::make_shared<tls::Config>();
    c->ServerName = "port.example";
    c->RootCAs = std::make_shared<tls::CertPool>();
    c->RootCAs->AddCert(root.Cert);
    return c;
  }
  AuthServer Server() const {
    AuthServer a;
    a.Certificate = leaf.CertPEM;
    a.PrivateKey = leaf.KeyPEM;
    return a;
  }
};
const Pki& P() {
  static const Pki p;
  return p;
}

struct Accepted {
  net::ConnPtr server;
  tls::ConnectionState client_state;
  Error client_err, server_err;
};

asio::awaitable<Result<net::ConnPtr>> AcceptOne(net::ListenerPtr l) {
  auto c = co_await l->Accept();
  if (!c) co_return c;
  auto t = std::dynamic_pointer_cast<tls::TLSConn>(*c);
  if (!t) co_return Error::New("not a TLS connection");
  if (auto err = co_await t->HandshakeContext(Context::Background())) co_return err;
  co_return *c;
}

asio::awaitable<Result<tls::ConnectionState>> DialOne(uint16_t port, std::shared_ptr<tls::Config> cfg, bool own) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return raw.error();
  if (own) {
    auto c = co_await tls::own::DialContext(Context::Background(), *raw, cfg);
    if (!c) co_return c.error();
    co_return (*c)->State();
  }
  auto c = co_await tls::DialContext(Context::Background(), *raw, cfg);
  if (!c) co_return c.error();
  co_return (*c)->State();
}

asio::awaitable<Accepted> Both(net::ListenerPtr l, uint16_t port, std::shared_ptr<tls::Config> cfg, bool own) {
  auto [s, c] = co_await (AcceptOne(l) && DialOne(port, cfg, own));
  Accepted out;
  if (s) out.server = *s; else out.server_err = s.error();
  if (c) out.client_state = *c; else out.client_err = c.error();
  co_return out;
}

Accepted Serve(asio::io_context& io, const AuthServer& a, std::shared_ptr<tls::Config> client, bool own_client) {
  auto tcp = net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!tcp) throw std::runtime_error(tcp.error().Message());
  std::vector<net::ListenerPtr> ls = {*tcp};
  const uint16_t port = (*tcp)->Addr().Port();
  if (auto err = WrapTLS(ls, a)) throw std::runtime_error(err.Message());
  auto out = testing::RunCo(io, Both(ls[0], port, std::move(client), own_client));
  ls[0]->Close();
  return out;
}

TEST(ListenerTLS, EchKeysBringTheOwnServer) {
  auto gen = ech::GenECHConfig("cover.example");
  ASSERT_TRUE(gen.ok());
  AuthServer a = P().Server();
  a.EchKey = gen->KeysPEM;
  auto list = base64::Decode(gen->ConfigList);
  ASSERT_TRUE(list.ok());

  asio::io_context io;
  auto ech_client = P().Client();
  ech_client->EncryptedClientHelloConfigList.assign(list->begin(), list->end());
  auto e = Serve(io, a, ech_client, true);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  ASSERT_FALSE(e.server_err) << e.server_err.Message();
  EXPECT_TRUE(e.client_state.ECHAccepted);
  auto own = std::dynamic_pointer_cast<tls::own::Conn>(e.server);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->State().ECHAccepted);
  EXPECT_EQ(own->State().ServerName, "port.example");

  // A client without ECH still gets the same server, in TLS 1.3.
  asio::io_context io2;
  auto plain = Serve(io2, a, P().Client(), false);
  ASSERT_FALSE(plain.client_err) << plain.client_err.Message();
  EXPECT_EQ(plain.client_state.Version, tls::VersionTLS13);
  EXPECT_FALSE(std::dynamic_pointer_cast<tls::own::Conn>(plain.server)->State().ECHAccepted);
}

TEST(ListenerTLS, WithoutEchKeysOpenSSLAnswers) {
  asio::io_context io;
  auto e = Serve(io, P().Server(), P().Client(), false);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<tls::Conn>(e.server));
}

TEST(ListenerTLS, BadEchKeyIsRefusedWithoutQuotingIt) {
  auto tcp = net::TcpListener::Listen(asio::system_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(tcp.ok());
  std::vector<net::ListenerPtr> ls = {*tcp};
  AuthServer a = P().Server();
  a.EchKey = "-----BEGIN ECH KEYS-----\nc2VjcmV0LWtleS1tYXRlcmlhbA==\n-----END ECH KEYS-----\nextra";
  Error err = WrapTLS(ls, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ECH key text is not a file "
            "path");
  EXPECT_EQ(ls[0], *tcp);  // nothing wrapped
  (*tcp)->Close();
}

}  // namespace
}  // namespace veltrane::listener
