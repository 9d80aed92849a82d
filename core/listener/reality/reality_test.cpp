// The REALITY server: Build's texts as a table, and Serve against our
// REALITY client over loopback: a proven client gets the protocol stream;
// a wrong short ID, an unlisted name or a stale time is relayed to dest;
// a silent peer is closed once the handshake time is up, while a relay
// that has started runs on; the fall-back limits throttle the relay.
#include "core/listener/reality/reality.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "core/common/netip/netip.h"
#include "core/component/ca/clock.h"
#include "core/component/tls/reality.h"
#include "core/testing/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace veltrane::listener::reality {
namespace {

using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<uint8_t>;

std::string KeyText(std::span<const uint8_t> k) {
  return base64::Encode(k, base64::Alphabet::kURL, base64::Padding::kUnpadded);
}

TEST(RealityBuild, Texts) {
  auto priv = crypto::x25519::GeneratePrivate();
  const std::string key = KeyText(priv);
  struct Case {
    std::string key;
    std::vector<std::string> ids;
    std::string err;
  };
  const Case cases[] = {
      {key, {""}, ""},
      {key, {"0123456789abcdef", "ab"}, ""},
      {key + "=", {}, "decode private key: "},
      {base64::Encode(priv, base64::Alphabet::kStd, base64::Padding::kPadded), {}, "decode private key: "},
      {KeyText(Bytes(31, 1)), {}, "invalid private key"},
      {KeyText(Bytes(33, 1)), {}, "invalid private key"},
      {key, {"ab", "0123456789abcdef0"}, "decode short_id[1] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {key, {"0123456789abcdef01"}, "invalid short_id[0]: 0123456789abcdef01"},
      {key, {"zz"}, "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Config cfg;
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.ids;
    cfg.MaxTimeDifference = 60000;
    auto b = Build(cfg, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().Message();
      EXPECT_EQ((*b)->Get().MaxTimeDifference, std::chrono::milliseconds(60));
      EXPECT_EQ((*b)->Get().ShortIDs.size(), c.ids.size());
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().Message().substr(0, c.err.size()), c.err);
      EXPECT_EQ(b.error().Message().find(c.key), std::string::npos) << "the key is never quoted";
    }
  }
  Config two;
  two.PrivateKey = key;
  two.ShortID = {"ab", ""};
  auto b = Build(two, nullptr);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Get().ShortIDs[0], (std::array<uint8_t, 8>{0xab}));
  EXPECT_EQ((*b)->Get().ShortIDs[1], (std::array<uint8_t, 8>{}));
}

// A stand-in for the real site: it echoes what it gets, behind a marker.
struct Site {
  std::shared_ptr<net::TcpListener> l;
  uint16_t port = 0;
  explicit Site(asio::io_context& io) {
    l = *net::TcpListener::Listen(io.get_executor(), netip::AddrPort{netip::IPAddr::V4(127, 0, 0, 1), 0});
    port = l->Addr().Port();
    runtime::Spawn(io.get_executor(), Loop(l));
  }
  static asio::awaitable<void> Loop(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn((*c)->GetExecutor(), Echo(*c));
    }
  }
  static asio::awaitable<void> Echo(net::ConnPtr c) {
    std::array<uint8_t, 4096> b{};
    const std::string mark = "site:";
    co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mark.data()), mark.size()));
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.n) co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
      if (r.ec) break;
    }
    c->Close();
  }
};

struct Rig {
  asio::io_context io;
  Site site{io};
  std::array<uint8_t, 32> priv = crypto::x25519::GeneratePrivate();
  std::shared_ptr<Settings> s;
  explicit Rig(std::chrono::milliseconds handshake = std::chrono::seconds(30)) {
    Config c;
    c.PrivateKey = KeyText(priv);
    c.ShortID = {"0102", ""};
    c.ServerNames = {"www.real.test"};
    c.MaxTimeDifference = 60'000'000;  // a minute
    c.Dest = "127.0.0.1:" + std::to_string(site.port);
    auto b = Build(c, [](Context::Ptr, std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
      auto ex = co_await asio::this_coro::executor;
      auto colon = addr.rfind(':');
      const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), uint16_t(std::stoi(addr.substr(colon + 1)))};
      auto r = co_await net::DialTCP(ex, to);
      if (!r) co_return r.error();
      co_return net::ConnPtr(*r);
    });
    if (!b) throw std::runtime_error(b.error().Message());
    s = std::make_shared<Settings>((*b)->Get());
    s->HandshakeTimeout = handshake;
  }
  tls::RealityConfig Client(std::array<uint8_t, 8> sid) const {
    tls::RealityConfig r;
    r.PublicKey = crypto::x25519::PublicFromPrivate(priv);
    r.ShortID = sid;
    return r;
  }
};

struct Outcome {
  Error client, server;
  std::string echoed;
};

asio::awaitable<std::string> Ping(net::ConnPtr c, std::string text) {
  auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (w.ec) co_return "write failed";
  std::string got(text.size(), '\0');
  if (auto awaited = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())))
    co_return "read failed";
  co_return got;
}

Outcome Handshake(Rig& st, std::string sni, tls::RealityConfig rc, const char* fp = "chrome") {
  auto pair = testing::MakeTcpPair(st.io);
  auto id = tls::GetFingerprint(fp).first;
  auto client = [&]() -> asio::awaitable<std::pair<Error, std::string>> {
    auto c = co_await tls::GetRealityConn(Context::Background(), pair.client, sni, rc, id);
    if (!c) {
      pair.client->Close();
      co_return std::make_pair(c.error(), std::string());
    }
    std::string got = co_await Ping(*c, "hello");
    (*c)->Close();
    co_return std::make_pair(Error{}, got);
  };
  auto server = [&]() -> asio::awaitable<Error> {
    auto c = co_await Serve(Context::Background(), pair.server, st.s);
    if (!c) co_return c.error();
    // The protocol side echoes one message.
    std::array<uint8_t, 5> b{};
    if (auto awaited = co_await net::ReadFull(**c, b)) co_return Error::New("server read");
    co_await (*c)->Write(b);
    std::array<uint8_t, 1> end{};
    co_await (*c)->Read(end);
    (*c)->Close();
    co_return Error{};
  };
  auto both = [&]() -> asio::awaitable<Outcome> {
    auto [c, s] = co_await (client() && server());
    co_return Outcome{c.first, s, c.second};
  };
  return testing::RunCo(st.io, both());
}

TEST(RealityServer, ProvenClientReachesTheProtocol) {
  for (const char* fp : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(fp);
    Rig st;
    auto o = Handshake(st, "www.real.test", st.Client({1, 2}), fp);
    EXPECT_FALSE(o.client) << o.client.Message();
    EXPECT_FALSE(o.server) << o.server.Message() << " / " << o.client.Message();
    EXPECT_EQ(o.echoed, "hello");
  }
  // The hybrid share's X25519 half carries the key too.
  Rig st;
  auto rc = st.Client({});
  rc.SupportX25519MLKEM768 = true;
  auto o = Handshake(st, "www.real.test", rc);
  EXPECT_FALSE(o.client) << o.client.Message();
  EXPECT_EQ(o.echoed, "hello");
}

TEST(RealityServer, OthersAreRelayedToDest) {
  struct Case {
    const char* name;
    std::string sni;
    std::array<uint8_t, 8> sid;
    std::chrono::seconds clock_offset;
  };
  const Case cases[] = {
      {"wrong short id", "www.real.test", {9, 9}, std::chrono::seconds(0)},
      {"unlisted name", "other.test", {1, 2}, std::chrono::seconds(0)},
      {"time outside the difference", "www.real.test", {1, 2}, std::chrono::seconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig st;
    // The client's clock runs ahead; the server reads the same clock, so
    // the server's limit is checked against a time the client did not use.
    auto rc = st.Client(c.sid);
    Outcome o;
    if (c.clock_offset.count()) {
      ca::SetOffset(c.clock_offset);
      auto pair = testing::MakeTcpPair(st.io);
      auto id = tls::GetFingerprint("chrome").first;
      // Seal with the shifted clock, judge with the true one.
      auto client = [&]() -> asio::awaitable<Error> {
        auto r = co_await tls::GetRealityConn(Context::Background(), pair.client, c.sni, rc, id);
        pair.client->Close();
        co_return r ? Error{} : r.error();
      };
      auto server = [&]() -> asio::awaitable<Error> {
        // Let the client's hello be written under the shifted clock first.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        ca::SetOffset(std::chrono::nanoseconds(0));
        auto s = co_await Serve(Context::Background(), pair.server, st.s);
        co_return s ? Error{} : s.error();
      };
      auto both = [&]() -> asio::awaitable<Outcome> {
        auto [ce, se] = co_await (client() && server());
        co_return Outcome{ce, se, {}};
      };
      o = testing::RunCo(st.io, both());
      ca::SetOffset(std::chrono::nanoseconds(0));
    } else {
      o = Handshake(st, c.sni, rc);
    }
    // The echoing site answered the ClientHello with its marker: no TLS.
    EXPECT_TRUE(o.client) << "the client must not get through";
    EXPECT_EQ(o.server.Message(), "reality: the client was relayed to dest");
  }
}

TEST(RealityServer, SilentPeerIsClosedStartedRelayIsNot) {
  Rig st(std::chrono::milliseconds(300));
  auto pair = testing::MakeTcpPair(st.io);
  auto started = std::chrono::steady_clock::now();
  auto r = testing::RunCo(st.io, Serve(Context::Background(), pair.server, st.s));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Bytes that are no ClientHello go to the site at once; the relay keeps
  // going long after the handshake time.
  auto pair2 = testing::MakeTcpPair(st.io);
  auto client = [&]() -> asio::awaitable<std::string> {
    std::string out = co_await Ping(pair2.client, "GET / HTTP/1.0\r\n\r\n");
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    out += co_await Ping(pair2.client, "later");
    std::string tail(5, '\0');  // the echo lags by the marker's length
    if (auto awaited = co_await net::ReadFull(*pair2.client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(tail.data()), 5)); !awaited)
      out += tail;
    pair2.client->Close();
    co_return out;
  };
  auto server = [&]() -> asio::awaitable<Error> {
    auto s = co_await Serve(Context::Background(), pair2.server, st.s);
    co_return s ? Error{} : s.error();
  };
  auto both = [&]() -> asio::awaitable<std::pair<std::string, Error>> {
    auto [c, s] = co_await (client() && server());
    co_return std::make_pair(c, s);
  };
  auto [got, err] = testing::RunCo(st.io, both());
  EXPECT_EQ(got, "site:GET / HTTP/1.0\r\n\r\nlater") << "the site's marker, then the echo";
  EXPECT_EQ(err.Message(), "reality: the client was relayed to dest");
}

// The fall-back limits throttle the relay: past after-bytes the bytes draw
// from a bucket of bytes-per-sec; with after-bytes covering it all, or a
// rate of 0, nothing waits.
double RelaySeconds(Rig& st, size_t total) {
  auto pair = testing::MakeTcpPair(st.io);
  std::string data(total, 'x');
  data.replace(0, 4, "GET ");
  auto writer = [&]() -> asio::awaitable<void> {
    co_await pair.client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  };
  auto reader = [&]() -> asio::awaitable<size_t> {
    std::string got(total + 5, '\0');
    auto e = co_await net::ReadFull(*pair.client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    pair.client->Close();
    co_return e ? 0 : got.size();
  };
  auto server = [&]() -> asio::awaitable<Error> {
    auto s = co_await Serve(Context::Background(), pair.server, st.s);
    co_return s ? Error{} : s.error();
  };
  auto started = std::chrono::steady_clock::now();
  auto all = [&]() -> asio::awaitable<std::pair<size_t, Error>> {
    auto [n, e] = co_await ((writer() && reader()) && server());
    co_return std::make_pair(n, e);
  };
  auto [n, err] = testing::RunCo(st.io, all());
  EXPECT_EQ(n, total + 5) << "everything came back through the site";
  EXPECT_EQ(err.Message(), "reality: the client was relayed to dest");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

TEST(RealityServer, FallbackLimits) {
  constexpr size_t kTotal = 160 * 1024;
  {
    Rig st;
    st.s->Upload = LimitFallback{0, 64 * 1024, 0};  // 96 KiB past the first bucket: at least 1.5 s
    EXPECT_GE(RelaySeconds(st, kTotal), 1.3);
  }
  {
    Rig st;
    st.s->Upload = LimitFallback{0, 64 * 1024, 128 * 1024};  // a larger bucket: 32 KiB wait, 0.5 s
    double t = RelaySeconds(st, kTotal);
    EXPECT_GE(t, 0.4);
  }
  {
    Rig st;
    st.s->Upload = LimitFallback{kTotal, 1024, 0};  // all within after-bytes
    // Limited, 1 KiB/s would take over two minutes; a loaded machine may
    // take seconds without any limit.
    EXPECT_LT(RelaySeconds(st, kTotal), 30.0);
  }
  {
    Rig st;
    st.s->Upload = LimitFallback{0, 0, 1};  // rate 0: no limit
    st.s->Download = LimitFallback{0, 0, 1};
    EXPECT_LT(RelaySeconds(st, kTotal), 30.0);
  }
  {
    Rig st;
    st.s->Download = LimitFallback{0, 64 * 1024, 0};  // the site's answer is throttled too
    EXPECT_GE(RelaySeconds(st, kTotal), 1.3);
  }
}

}  // namespace
}  // namespace veltrane::listener::reality
