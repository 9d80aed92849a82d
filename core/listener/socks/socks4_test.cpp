// The SOCKS4/4a server handshake byte for byte.
#include "core/listener/socks/socks4.h"

#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::listener::socks4 {
namespace {

namespace vt = veltrane::testing;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str0(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

struct Outcome {
  HandshakeResult res;
  Bytes reply;   // everything the server wrote
  Bytes rest;    // what the server could still read after the handshake
};

asio::awaitable<Outcome> Handshake(vt::TcpPair pair, Bytes request, const auth::Authenticator* a) {
  Outcome out;
  co_await pair.client->Write(request);
  pair.client->CloseWrite();
  out.res = co_await ServerHandshake(*pair.server, a);
  // Bytes left behind show whether the handshake read past its request.
  std::array<uint8_t, 64> b{};
  for (;;) {
    auto r = co_await pair.server->Read(b);
    if (r.ec) break;
    out.rest.insert(out.rest.end(), b.begin(), b.begin() + r.n);
  }
  pair.server->Close();
  for (;;) {
    auto r = co_await pair.client->Read(b);
    if (r.ec) break;
    out.reply.insert(out.reply.end(), b.begin(), b.begin() + r.n);
  }
  co_return out;
}

struct Case {
  std::string name;
  Bytes request;
  std::string users;  // "" none, else "user:pass"
  std::string addr;
  Error err;          // none for success
  Bytes reply;        // empty: no reply at all
  Bytes rest = {};
};

TEST(Socks4Handshake, ByteTable) {
  const Bytes trailer = {'G', 'E', 'T'};
  const std::string u256(256, 'u'), u257(257, 'u');
  std::vector<Case> cases = {
      {"connect", Cat({{4, 1, 0, 80, 127, 0, 0, 1}, Str0("bob"), trailer}), "", "127.0.0.1:80", {},
       {0, 90, 0, 80, 127, 0, 0, 1}, trailer},
      {"4a host", Cat({{4, 1, 1, 187, 0, 0, 0, 1}, Str0(""), Str0("example.com")}), "", "example.com:443", {},
       {0, 90, 1, 187, 0, 0, 0, 1}},
      {"4a empty host keeps the dotted address", Cat({{4, 1, 0, 80, 0, 0, 0, 7}, Str0(""), Str0("")}), "",
       "0.0.0.7:80", {}, {0, 90, 0, 80, 0, 0, 0, 7}},
      {"0.0.0.0 is plain socks4", Cat({{4, 1, 0, 80, 0, 0, 0, 0}, Str0(""), Str0("x")}), "", "0.0.0.0:80", {},
       {0, 90, 0, 80, 0, 0, 0, 0}, Str0("x")},
      {"4a ipv6 host in brackets", Cat({{4, 1, 0, 80, 0, 0, 0, 255}, Str0(""), Str0("::1")}), "", "[::1]:80", {},
       {0, 90, 0, 80, 0, 0, 0, 255}},
      {"user id of 256 bytes", Cat({{4, 1, 0, 80, 10, 0, 0, 1}, Str0(u256)}), "", "10.0.0.1:80", {},
       {0, 90, 0, 80, 10, 0, 0, 1}},
      {"user id of 257 bytes", Cat({{4, 1, 0, 80, 10, 0, 0, 1}, Str0(u257)}), "", "", ErrDataTooLong, {}, Bytes{0}},
      {"wrong version", {5, 1, 0, 80, 10, 0, 0, 1, 0}, "", "", ErrVersionMismatched, {}, {0}},
      {"bind", {4, 2, 0, 80, 10, 0, 0, 1, 0}, "", "", ErrCommandNotSupported, {}, {0}},
      {"known user, empty password", Cat({{4, 1, 0, 80, 10, 0, 0, 1}, Str0("bob")}), "bob:", "10.0.0.1:80", {},
       {0, 90, 0, 80, 10, 0, 0, 1}},
      {"unknown user", Cat({{4, 1, 0, 80, 10, 0, 0, 1}, Str0("eve")}), "bob:", "10.0.0.1:80", ErrRequestRejected,
       {0, 93, 0, 80, 10, 0, 0, 1}},
      {"user with a password", Cat({{4, 1, 0, 80, 10, 0, 0, 1}, Str0("bob")}), "bob:pw", "10.0.0.1:80",
       ErrRequestRejected, {0, 93, 0, 80, 10, 0, 0, 1}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::AuthenticatorPtr a;
    if (!c.users.empty()) {
      auto colon = c.users.find(':');
      a = auth::NewAuthenticator({{c.users.substr(0, colon), c.users.substr(colon + 1)}});
    }
    auto out = vt::RunCo(io, Handshake(vt::MakeTcpPair(io), c.request, a.get()));
    if (c.err) {
      EXPECT_TRUE(out.res.err.Is(c.err)) << out.res.err.Message();
    } else {
      EXPECT_FALSE(out.res.err) << out.res.err.Message();
    }
    if (!c.addr.empty()) {
      EXPECT_EQ(out.res.addr, c.addr);
    }
    EXPECT_EQ(out.reply, c.reply);
    if (!c.rest.empty()) {
      EXPECT_EQ(out.rest, c.rest);
    }
  }
}

TEST(Socks4Handshake, ShortRequestGetsNoReply) {
  asio::io_context io;
  auto out = vt::RunCo(io, Handshake(vt::MakeTcpPair(io), {4, 1, 0}, nullptr));
  EXPECT_TRUE(out.res.err);
  EXPECT_TRUE(out.reply.empty());
}

}  // namespace
}  // namespace veltrane::listener::socks4
