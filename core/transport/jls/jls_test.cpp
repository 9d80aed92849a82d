// JLS pieces that need no peer: the authenticator, the configuration
// checks, the ALPN rewrite of a browser hello, the decoy cookie and the
// pacing of the fallback relay.
#include "core/component/tls/fingerprint.h"
#include "core/testing/async.h"
#include "core/transport/jls/internal.h"
#include "core/transport/jls/jls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace veltrane::transport::jls {
namespace {

using namespace std::chrono_literals;
namespace hello = tls::own::hello;

// A handshake message of type t with a body of n bytes, random bytes set.
std::vector<uint8_t> Message(uint8_t t, size_t n, uint8_t fill = 0x5a) {
  std::vector<uint8_t> m(4 + n, fill);
  m[0] = t;
  m[1] = uint8_t(n >> 16);
  m[2] = uint8_t(n >> 8);
  m[3] = uint8_t(n);
  for (size_t i = 6; i < 38 && i < m.size(); ++i) m[i] = uint8_t(i * 13);
  return m;
}

TEST(JLSAuthenticator, AuthDataChecksTheMessage) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    uint8_t want;
    bool ok;
  };
  auto offByOne = Message(1, 100);
  offByOne[3] = 99;
  const Case cases[] = {
      {"client hello", Message(1, 100), 1, true},
      {"server hello", Message(2, 34), 2, true},
      {"37 bytes", Message(1, 33), 1, false},
      {"wrong type", Message(2, 100), 1, false},
      {"length off by one", offByOne, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = authData(c.msg, c.want);
    ASSERT_EQ(d.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(d.error().Message(), "jls: invalid uTLS hello");
      continue;
    }
    ASSERT_EQ(d->size(), c.msg.size());
    EXPECT_TRUE(std::all_of(d->begin() + 6, d->begin() + 38, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(d->begin(), d->begin() + 6, c.msg.begin()));
    EXPECT_TRUE(std::equal(d->begin() + 38, d->end(), c.msg.begin() + 38));
  }
  // The data does not depend on the random.
  auto other = Message(1, 100);
  std::fill(other.begin() + 6, other.begin() + 38, 0xff);
  EXPECT_EQ(*authData(other, 1), *authData(Message(1, 100), 1));
}

Error NoRandom(std::span<uint8_t>) { return Error::New("no fresh seed expected"); }

TEST(JLSAuthenticator, FakeRandomOpensOnlyWithTheSameInputs) {
  const Config user{"alice", "secret"};
  const std::vector<uint8_t> seed(16, 0x42);
  const auto auth = *authData(Message(1, 200), 1);
  auto fake = jlsBuildFakeRandom(user, seed, NoRandom, auth);
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  EXPECT_TRUE(jlsCheckFakeRandom(user, *fake, auth));
  // Sealing is deterministic for the same seed and data.
  EXPECT_EQ(*jlsBuildFakeRandom(user, seed, NoRandom, auth), *fake);

  auto flipped = auth;
  flipped[100] ^= 0x01;
  EXPECT_FALSE(jlsCheckFakeRandom(user, *fake, flipped));
  EXPECT_FALSE(jlsCheckFakeRandom({"alicf", "secret"}, *fake, auth));
  EXPECT_FALSE(jlsCheckFakeRandom({"alice", "secreu"}, *fake, auth));
  auto bad = *fake;
  bad[31] ^= 0x80;
  EXPECT_FALSE(jlsCheckFakeRandom(user, bad, auth));
  EXPECT_FALSE(jlsCheckFakeRandom(user, std::span<const uint8_t>(*fake).first(31), auth));

  auto short_seed = jlsBuildFakeRandom(user, std::span<const uint8_t>(seed).first(15), NoRandom, auth);
  ASSERT_FALSE(short_seed.ok());
  EXPECT_EQ(short_seed.error().Message(), "jls: random seed must be 16 bytes");
}

TEST(JLSAuthenticator, ReservedEndings) {
  auto random = [](std::string_view hexTail) {
    std::array<uint8_t, 32> r{};
    r.fill(0x33);
    for (size_t i = 0; i < hexTail.size() / 2; ++i)
      r[32 - hexTail.size() / 2 + i] = uint8_t(std::stoi(std::string(hexTail.substr(2 * i, 2)), nullptr, 16));
    return r;
  };
  const std::pair<const char*, bool> cases[] = {
      // RFC 8446's HelloRetryRequest random, whole.
      {"CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C", true},
      {"444F574E47524401", true},
      {"444F574E47524400", true},
      {"444F574E47524402", false},
      {"079E09E2C8A8339D", false},
      {"", false},
  };
  for (const auto& [tail, reserved] : cases) EXPECT_EQ(reservedEnding(random(tail)), reserved) << tail;
}

TEST(JLSConfig, ClientChecksInOrder) {
  struct Case {
    std::string host, user, pass, err;
  };
  const Case cases[] = {
      {"", "", "", "jls: server name is required"},
      {"h", "", "", "jls: username is required"},
      {"h", "u", "", "jls: password is required"},
  };
  for (const auto& c : cases) {
    auto r = NewClientConfig(c.host, c.user, c.pass, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  auto absent = NewClientConfig("h", "u", "p", std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE((*absent)->ALPN.has_value());
  auto empty = NewClientConfig("h", "u", "p", std::vector<std::string>{});
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE((*empty)->ALPN.has_value());
  EXPECT_TRUE((*empty)->ALPN->empty());
}

asio::awaitable<Result<net::ConnPtr>> NoDial(Context::Ptr, std::string) { co_return Error::New("no dial"); }

TEST(JLSConfig, ServerChecksInOrder) {
  auto base = [] {
    ServerConfig c;
    c.Dest = "www.example.com:443";
    c.Users = {{"alice", "a"}, {"bob", "b"}};
    c.Dial = NoDial;
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {"no dest", [](ServerConfig& c) { c.Dest.clear(); }, "jls: dest is required"},
      {"dest without port", [](ServerConfig& c) { c.Dest = "www.example.com"; },
       "jls: invalid dest address: address www.example.com: missing port in address"},
      {"no users", [](ServerConfig& c) { c.Users.clear(); }, "jls: at least one user is required"},
      {"second user without name", [](ServerConfig& c) { c.Users[1].Username.clear(); }, "jls: username is required"},
      {"second user without password", [](ServerConfig& c) { c.Users[1].Password.clear(); },
       "jls: password is required"},
      {"no dial", [](ServerConfig& c) { c.Dial = nullptr; }, "jls: dial context is required"},
      // The dest is checked before the users.
      {"dest before users",
       [](ServerConfig& c) {
         c.Dest = "nohost.test";
         c.Users.clear();
       },
       "jls: invalid dest address: address nohost.test: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = base();
    c.edit(cfg);
    auto r = NewServerConfig(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  auto ok = NewServerConfig(base());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->RequiredServerName, "www.example.com");
  ASSERT_NE((*ok)->TLSConfig, nullptr);
  EXPECT_EQ((*ok)->TLSConfig->NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ((*ok)->TLSConfig->MinVersion, tls::VersionTLS13);
  ASSERT_EQ((*ok)->TLSConfig->Certificates.size(), 1u);
  auto named = base();
  named.SNI = "front.example";
  named.ALPN = {"http/1.1"};
  auto r = NewServerConfig(named);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->RequiredServerName, "front.example");
  EXPECT_EQ((*r)->TLSConfig->NextProtos, (std::vector<std::string>{"http/1.1"}));
  // Each configuration makes its own certificate.
  auto der = [](const ServerConfig& c) {
    auto raw = c.TLSConfig->Certificates[0].Leaf().Raw();
    return std::vector<uint8_t>(raw.begin(), raw.end());
  };
  EXPECT_NE(der(**r), der(**ok));
}

std::vector<uint16_t> Types(const hello::Layout& l) {
  std::vector<uint16_t> t;
  for (const auto& e : l.p.extensions) t.push_back(e.type);
  return t;
}
bool Has(const hello::Layout& l, uint16_t type) {
  auto t = Types(l);
  return std::find(t.begin(), t.end(), type) != t.end();
}
bool HasALPS(const hello::Layout& l) {
  return Has(l, hello::kExtApplicationSettings) || Has(l, hello::kExtApplicationSettingsOld);
}

TEST(JLSClient, ALPNRewriteOfABrowserHello) {
  auto [id, found] = tls::GetFingerprint("chrome");
  ASSERT_TRUE(found);
  auto chrome = tls::HelloLayout(id);
  ASSERT_TRUE(chrome.ok()) << chrome.error().Message();
  ASSERT_TRUE(Has(*chrome, hello::kExtALPN));
  ASSERT_TRUE(HasALPS(*chrome));

  {
    auto l = *chrome;
    overrideUTLSALPN(l, {"http/1.1"});
    EXPECT_EQ(l.p.alpn, (std::vector<std::string>{"http/1.1"}));
    EXPECT_TRUE(Has(l, hello::kExtALPN));
    EXPECT_FALSE(HasALPS(l));
    // Everything else keeps its place.
    auto before = Types(*chrome), after = Types(l);
    before.erase(std::remove_if(before.begin(), before.end(),
                                [](uint16_t t) {
                                  return t == hello::kExtApplicationSettings || t == hello::kExtApplicationSettingsOld;
                                }),
                 before.end());
    EXPECT_EQ(after, before);
  }
  {
    auto l = *chrome;
    overrideUTLSALPN(l, {"h2"});
    EXPECT_EQ(l.p.alpn, (std::vector<std::string>{"h2"}));
    EXPECT_EQ(Types(l), Types(*chrome));
  }
  {
    auto l = *chrome;
    overrideUTLSALPN(l, {});
    EXPECT_FALSE(Has(l, hello::kExtALPN));
    EXPECT_FALSE(HasALPS(l));
  }
  {
    // A hello without ALPN gets it appended last.
    auto l = *chrome;
    overrideUTLSALPN(l, {});
    overrideUTLSALPN(l, {"h2", "http/1.1"});
    ASSERT_FALSE(l.p.extensions.empty());
    EXPECT_EQ(l.p.extensions.back().type, hello::kExtALPN);
    EXPECT_EQ(l.p.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  }
}

TEST(JLSClient, PaddingCookieIs30To61Zeros) {
  std::set<size_t> lengths;
  for (int i = 0; i < 2000; ++i) {
    const std::string c = PaddingCookie();
    ASSERT_EQ(c.rfind("padding=", 0), 0u) << c;
    const std::string v = c.substr(8);
    ASSERT_TRUE(std::all_of(v.begin(), v.end(), [](char ch) { return ch == '0'; })) << c;
    lengths.insert(v.size());
  }
  EXPECT_EQ(*lengths.begin(), 30u);
  EXPECT_EQ(*lengths.rbegin(), 61u);
  EXPECT_EQ(lengths.size(), 32u);
}

TEST(JLSFallback, BurstIsTenMillisecondsOfTraffic) {
  const std::pair<uint64_t, size_t> cases[] = {
      {1, 1}, {799, 1}, {800, 1}, {8'000'000, 10'000}, {52'428'799, 65535}, {52'428'800, 65536}, {1'000'000'000, 65536},
  };
  for (const auto& [rate, burst] : cases) EXPECT_EQ(burstFor(rate), burst) << rate;
}

TEST(JLSFallback, ReservationsAreChargedToTheNextOne) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  BitRateLimiter l(8'000'000);
  // 10,000 bytes at 8 Mbit/s cost 10 ms; the first passes at once.
  EXPECT_EQ(l.reserveN(t0, 10'000), 0ns);
  EXPECT_EQ(l.reserveN(t0, 10'000), 10ms);
  EXPECT_EQ(l.reserveN(t0 + 5ms, 10'000), 15ms);
  // After an idle spell the debt is gone.
  EXPECT_EQ(l.reserveN(t0 + 1s, 1'000'000), 0ns);
  EXPECT_EQ(l.reserveN(t0 + 1s, 1), 1s);
}

TEST(JLSFallback, ZeroRateIsNoLimiter) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  net::ConnPtr c = pair.client;
  EXPECT_EQ(newRateLimitedConn(c, 0), c);
  EXPECT_NE(newRateLimitedConn(c, 8000), c);
}

asio::awaitable<net::IoResult> WriteThree(net::ConnPtr c) {
  const uint8_t b[3] = {1, 2, 3};
  co_return co_await c->Write(b);
}
asio::awaitable<void> CloseAfterFirstByte(net::ConnPtr peer, net::ConnPtr limited) {
  uint8_t b[1];
  co_await peer->Read(b);
  limited->Close();
}

TEST(JLSFallback, CloseEndsAPendingWait) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  // 8 bit/s: one byte per step, each a second after the one before.
  const auto fixed = std::chrono::steady_clock::now();
  auto limited = newRateLimitedConn(pair.client, 8, [fixed] { return fixed; });
  asio::co_spawn(io, CloseAfterFirstByte(pair.server, limited), asio::detached);
  // Unclosed, the write would end after two seconds with all three bytes.
  auto r = testing::RunCo(io, WriteThree(limited));
  EXPECT_EQ(r.n, 1u);
  EXPECT_TRUE(r.ec);
}

}  // namespace
}  // namespace veltrane::transport::jls
