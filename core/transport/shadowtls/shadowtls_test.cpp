// ShadowTLS pieces that need no handshake server: the configuration
// checks, the hello parsers, the data records of versions 2 and 3, the
// version 2 hash codes and fallback, the version 1 record order, and the
// choice of version 3 targets (with the guard of wildcard mode 2).
#include "core/transport/shadowtls/record.h"
#include "core/transport/shadowtls/shadowtls.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <openssl/hmac.h>

namespace veltrane::transport::shadowtls {
namespace {

using namespace std::chrono_literals;

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

Bytes SNIExt(const std::vector<std::pair<uint8_t, std::string>>& names) {
  Bytes list;
  for (const auto& [type, name] : names) {
    list.push_back(type);
    Put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes d;
  Put16(d, list.size());
  d.insert(d.end(), list.begin(), list.end());
  return d;
}

// A ClientHello record; extensions absent when exts is null.
Bytes Hello(const std::vector<std::pair<uint16_t, Bytes>>* exts, std::string_view stray = {}) {
  Bytes body = {0x03, 0x03};
  body.resize(2 + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  Put16(body, 2);
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);
  body.push_back(0);
  if (exts) {
    Bytes e;
    for (const auto& [type, data] : *exts) {
      Put16(e, type);
      Put16(e, data.size());
      e.insert(e.end(), data.begin(), data.end());
    }
    e.insert(e.end(), stray.begin(), stray.end());
    Put16(body, e.size());
    body.insert(body.end(), e.begin(), e.end());
  }
  Bytes rec = {22, 3, 1};
  Put16(rec, body.size() + 4);
  rec.push_back(1);
  rec.push_back(0);
  Put16(rec, body.size());
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

Bytes Record(uint8_t type, const Bytes& payload) {
  Bytes r = {type, 3, 3};
  Put16(r, payload.size());
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

std::vector<size_t> Lengths(const std::string& s) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    size_t n = size_t(uint8_t(s[at + 3])) << 8 | uint8_t(s[at + 4]);
    out.push_back(n);
    at += 5 + n;
  }
  return out;
}

asio::awaitable<Result<net::ConnPtr>> Ready(Result<net::ConnPtr> r) { co_return r; }
asio::awaitable<Result<net::ConnPtr>> Ready(std::shared_ptr<testing::ScriptedConn> c) { co_return net::ConnPtr(c); }
asio::awaitable<bool> Answer(bool b) { co_return b; }

TEST(ShadowTLSConfig, NewServerConfigChecksInOrder) {
  DialFn dial = [](Context::Ptr, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Error::New("unused");
  };
  HandshakeTarget ok{"a.test:443", dial};
  struct Case {
    int version;
    std::vector<User> users;
    WildcardSNI mode;
    HandshakeTarget def;
    std::vector<std::pair<std::string, HandshakeTarget>> names;
    std::string err;
  };
  const Case cases[] = {
      {4, {}, WildcardSNI(3), {}, {}, "shadow-tls: unknown protocol version: 4"},
      {0, {}, WildcardSNI::kOff, ok, {}, "shadow-tls: unknown protocol version: 0"},
      {3, {}, WildcardSNI(3), {}, {}, "shadow-tls: at least one user is required"},
      {3, {{"u", "p"}}, WildcardSNI(3), {}, {}, "shadow-tls: invalid wildcard SNI mode"},
      {3, {{"u", "p"}}, WildcardSNI::kOff, {}, {}, "shadow-tls: missing default handshake information"},
      {3, {{"u", "p"}}, WildcardSNI::kAuthed, {}, {}, ""},
      {3, {{"u", "p"}}, WildcardSNI::kAll, {"", dial}, {}, ""},
      {2, {}, WildcardSNI::kAll, {}, {}, "shadow-tls: missing default handshake information"},
      {1, {}, WildcardSNI::kAuthed, {"x:1", nullptr}, {}, "shadow-tls: missing default handshake information"},
      {2, {}, WildcardSNI::kOff, ok, {{"b.test", {"", dial}}}, "shadow-tls: invalid handshake for server name \"b.test\""},
      {2, {}, WildcardSNI::kOff, ok, {{"", ok}}, "shadow-tls: invalid handshake for server name \"\""},
      {2, {}, WildcardSNI::kOff, ok, {{"b.test", ok}}, ""},
      {1, {}, WildcardSNI::kOff, ok, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ServerConfig cfg;
    cfg.Version = c.version;
    cfg.Users = c.users;
    cfg.Wildcard = c.mode;
    cfg.Handshake = c.def;
    cfg.HandshakeForServerName = c.names;
    auto r = NewServerConfig(cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ((*NewConfig("p", 0))->Version, 2);
  EXPECT_EQ(NewConfig("p", 4).error().Message(), "shadow-tls: unknown protocol version: 4");
}

TEST(ShadowTLSHello, ExtractServerName) {
  using Exts = std::vector<std::pair<uint16_t, Bytes>>;
  const Exts sni = {{10, {0, 2, 0, 29}}, {0, SNIExt({{0, "www.decoy.test"}})}};
  const Exts emptyFirst = {{0, SNIExt({{0, ""}, {0, "second.test"}})}};
  const Exts otherType = {{0, SNIExt({{1, "x.test"}})}};
  const Exts none = {{10, {0, 2, 0, 29}}};
  const Exts shortExt = {{0, {0}}};
  const Exts overList = {{0, {0, 9, 0, 0, 1, 'a'}}};
  struct Case {
    const char* name;
    Bytes rec;
    std::string want;
  };
  Bytes truncated = Hello(&sni);
  truncated.resize(truncated.size() - 3);
  Bytes tiny = {22, 3, 1, 0, 4, 1, 0, 0};
  Bytes notHello = Hello(&sni);
  notHello[5] = 2;
  Bytes shortBody = {22, 3, 1, 0, 8, 1, 0, 0, 4, 3, 3, 0, 0};
  const Case cases[] = {
      {"sni", Hello(&sni), "www.decoy.test"},
      {"empty name first", Hello(&emptyFirst), "second.test"},
      {"no host_name", Hello(&otherType), "shadow-tls: ClientHello has no host name"},
      {"no extensions", Hello(nullptr), "shadow-tls: ClientHello has no SNI"},
      {"no sni", Hello(&none), "shadow-tls: ClientHello has no SNI"},
      {"stray bytes", Hello(&none, "\x01\x02\x03"), "shadow-tls: ClientHello has no SNI"},
      {"short extension", Hello(&shortExt), "unexpected EOF"},
      {"list too long", Hello(&overList), "unexpected EOF"},
      {"truncated", truncated, "unexpected EOF"},
      {"short body", shortBody, "unexpected EOF"},
      {"tiny", tiny, "shadow-tls: invalid ClientHello"},
      {"server hello", notHello, "shadow-tls: invalid ClientHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extractServerName(c.rec);
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
  }
}

// A ServerHello record with the given extensions.
Bytes ServerHello(const Bytes& exts) {
  Bytes body = {0x03, 0x03};
  body.resize(34, 0x33);
  body.push_back(32);
  body.resize(body.size() + 32, 0x44);
  body.insert(body.end(), {0x13, 0x01, 0x00});
  Put16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes rec = {22, 3, 3};
  Put16(rec, body.size() + 4);
  rec.insert(rec.end(), {2, 0});
  Put16(rec, body.size());
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

TEST(ShadowTLSHello, ServerHelloSelectsTLS13) {
  struct Case {
    const char* name;
    Bytes rec;
    bool want;
  };
  Bytes cut = ServerHello({0, 43, 0, 2, 3, 4});
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"0304", ServerHello({0, 51, 0, 0, 0, 43, 0, 2, 3, 4}), true},
      {"0303", ServerHello({0, 43, 0, 2, 3, 3}), false},
      {"length 4", ServerHello({0, 43, 0, 4, 3, 4, 3, 4}), false},
      {"absent", ServerHello({0, 51, 0, 0}), false},
      {"cut", cut, false},
      {"ext overruns", ServerHello({0, 51, 0, 9, 0}), false},
      {"client hello", Record(22, {1, 0, 0, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isServerHelloSupportTLS13(c.rec), c.want);
  }
  auto sr = serverRandom(ServerHello({}));
  ASSERT_TRUE(sr);
  EXPECT_EQ((*sr)[0], 0x33);
}

// The version 3 data records on a connection pair.
TEST(ShadowTLSRecords, VerifiedConnRecordsAndTags) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  const std::array<uint8_t, 32> sr{1, 2, 3};
  Mac c(std::string("pw")), s(std::string("pw"));
  hmacReset(c, sr, 'C');
  hmacReset(s, sr, 'S');
  auto writer = std::make_shared<VerifiedConn>(pair.client, c, s, std::nullopt);
  auto reader = std::make_shared<VerifiedConn>(pair.server, s, c, std::nullopt);
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  auto run = [](std::shared_ptr<VerifiedConn> w, std::shared_ptr<VerifiedConn> r, Bytes d,
                std::shared_ptr<net::TcpConn> raw) -> asio::awaitable<std::pair<std::string, std::vector<size_t>>> {
    auto tap = testing::ScriptedConn::Make(co_await asio::this_coro::executor, "");
    // The lengths, from a second writer on a recording connection.
    const std::array<uint8_t, 32> sr2{1, 2, 3};
    Mac a(std::string("pw")), v(std::string("pw"));
    hmacReset(a, sr2, 'C');
    VerifiedConn rec(tap, a, v, std::nullopt);
    co_await rec.Write(d);
    co_await w->Write(d);
    co_await w->Write({});
    std::string got;
    std::vector<uint8_t> b(70000);
    while (got.size() < d.size()) {
      auto n = co_await r->Read(b);
      if (n.ec) break;
      got.append(b.begin(), b.begin() + long(n.n));
    }
    co_return std::make_pair(got, Lengths(tap->Written()));
  };
  auto [got, lengths] = testing::RunCo(io, run(writer, reader, data, pair.client));
  EXPECT_EQ(got, S(data));
  EXPECT_EQ(lengths, (std::vector<size_t>{16388, 16388, 7236}));
}

TEST(ShadowTLSRecords, VerifiedConnReadsEdgeCases) {
  asio::io_context io;
  const std::array<uint8_t, 32> sr{9};
  auto tagged = [](const Bytes& payload, Mac& chain) {
    chain.Update(payload);
    auto sum = chain.Sum();
    chain.Update(std::span<const uint8_t>(sum.data(), 4));
    Bytes p(sum.begin(), sum.begin() + 4);
    p.insert(p.end(), payload.begin(), payload.end());
    return Record(23, p);
  };
  struct Case {
    const char* name;
    std::function<std::string(Mac&)> input;
    std::string want;  // read result or error text
  };
  const Case cases[] = {
      // Tagged in order: the chain runs through both (the operands of + are
      // not sequenced).
      {"empty payload",
       [&](Mac& m) {
         std::string first = S(tagged({}, m));
         return first + S(tagged(B("x"), m));
       },
       "|x"},
      {"wrong tag", [&](Mac& m) { auto r = tagged(B("abc"), m); r[6] ^= 1; return S(r); },
       "shadow-tls: application data verification failed"},
      {"alert", [&](Mac&) { return S(Record(21, {2, 40})); }, "shadow-tls: remote alert: use of closed network connection"},
      {"handshake", [&](Mac&) { return S(Record(22, {1})); }, "shadow-tls: unexpected TLS record type: 22"},
      {"too short", [&](Mac&) { return S(Record(23, {1, 2})); }, "shadow-tls: application data verification failed"},
      {"cut", [&](Mac& m) { return S(tagged(B("abcdef"), m)).substr(0, 12); }, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac m(std::string("pw"));
    hmacReset(m, sr, 'S');
    const std::string in = c.input(m);
    auto conn = testing::ScriptedConn::Make(io.get_executor(), in);
    Mac v(std::string("pw"));
    hmacReset(v, sr, 'S');
    auto vc = std::make_shared<VerifiedConn>(conn, Mac(std::string("pw")), v, std::nullopt);
    auto read = [](std::shared_ptr<VerifiedConn> vc) -> asio::awaitable<std::string> {
      std::string out;
      std::vector<uint8_t> b(100);
      for (int i = 0; i < 2; ++i) {
        auto r = co_await vc->Read(b);
        if (r.ec) co_return out + r.ec.message();
        out.append(b.begin(), b.begin() + long(r.n));
        if (i == 0 && r.n == 0) out += "|";
      }
      co_return out;
    };
    EXPECT_EQ(testing::RunCo(io, read(vc)), c.want);
    // Every failed check but the alert is answered with a 31-byte alert.
    const bool alerted = c.want.find("shadow-tls: a") == 0 || c.want.find("unexpected TLS") != std::string::npos ||
                         c.want == "unexpected EOF";
    EXPECT_EQ(conn->Written().size(), alerted ? 31u : 0u);
  }
}

TEST(ShadowTLSRecords, VerifiedConnResumesAfterADeadline) {
  asio::io_context io;
  auto pair = testing::MakeTcpPair(io);
  const std::array<uint8_t, 32> sr{5};
  Mac w(std::string("pw")), v(std::string("pw"));
  hmacReset(w, sr, 'C');
  hmacReset(v, sr, 'C');
  auto tap = testing::ScriptedConn::Make(io.get_executor(), "");
  VerifiedConn writer(tap, w, Mac(std::string("x")), std::nullopt);
  testing::RunCo(io, writer.Write(B("resumable payload")));
  const std::string wire = tap->Written();
  auto reader = std::make_shared<VerifiedConn>(pair.server, Mac(std::string("x")), v, std::nullopt);
  auto run = [](std::shared_ptr<VerifiedConn> r, std::shared_ptr<net::TcpConn> c, std::string wire,
                std::shared_ptr<net::TcpConn> srv) -> asio::awaitable<std::string> {
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), 11));
    srv->SetReadDeadline(net::Clock::now() + 50ms);
    std::vector<uint8_t> b(100);
    auto first = co_await r->Read(b);
    if (!IsTimeoutCode(first.ec)) co_return "no time-out: " + first.ec.message();
    srv->SetReadDeadline(net::kNoDeadline);
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()) + 11, wire.size() - 11));
    auto second = co_await r->Read(b);
    if (second.ec) co_return second.ec.message();
    co_return std::string(b.begin(), b.begin() + long(second.n));
  };
  EXPECT_EQ(testing::RunCo(io, run(reader, pair.client, wire, pair.server)), "resumable payload");
}

TEST(ShadowTLSRecords, Version2Records) {
  asio::io_context io;
  // The client's first record carries the hash code of the handshake.
  auto raw = testing::ScriptedConn::Make(io.get_executor(), "server handshake bytes");
  auto hash = std::make_shared<HashReadConn>(raw, Mac(std::string("pw")));
  auto drain = [](std::shared_ptr<HashReadConn> h) -> asio::awaitable<int> {
    std::vector<uint8_t> b(7);
    for (;;) {
      if (auto awaited = co_await h->Read(b); awaited.ec) break;
    }
    co_return 0;
  };
  testing::RunCo(io, drain(hash));
  auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
  auto client = std::make_shared<ClientConn>(sink, hash);
  testing::RunCo(io, client->Write(Bytes(16380, 'a')));
  testing::RunCo(io, client->Write(B("b")));
  testing::RunCo(io, client->Write({}));
  const std::string w = sink->Written();
  EXPECT_EQ(Lengths(w), (std::vector<size_t>{16384, 4, 1, 0}));
  uint8_t code[20];
  unsigned n = 0;
  const std::string in = "server handshake bytes";
  HMAC(EVP_sha1(), "pw", 2, reinterpret_cast<const uint8_t*>(in.data()), in.size(), code, &n);
  EXPECT_EQ(w.substr(5, 8), std::string(reinterpret_cast<char*>(code), 8));

  // Reading: the records' payloads in order, another type refused.
  auto src = testing::ScriptedConn::Make(io.get_executor(), S(Record(23, B("hello "))) + S(Record(23, B("world"))) +
                                                                S(Record(22, B("x"))),
                                          {.chunks = {3, 4}});
  auto reader = std::make_shared<ShadowConn>(src);
  auto read = [](std::shared_ptr<ShadowConn> r) -> asio::awaitable<std::string> {
    std::string out;
    std::vector<uint8_t> b(4);
    for (;;) {
      auto n = co_await r->Read(b);
      out.append(b.begin(), b.begin() + long(n.n));
      if (n.ec) co_return out + "|" + n.ec.message();
    }
  };
  EXPECT_EQ(testing::RunCo(io, read(reader)), "hello world|shadow-tls: unexpected TLS record type: 22");
}

TEST(ShadowTLSRecords, HashWriteConnKeepsTheCodeBeforeTheLastWrite) {
  asio::io_context io;
  auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
  HashWriteConn h(sink, Mac(std::string("pw")));
  EXPECT_FALSE(h.sums().hasContent);
  testing::RunCo(io, h.Write(B("a")));
  auto one = h.sums();
  EXPECT_TRUE(one.hasContent);
  EXPECT_TRUE(one.last.empty());
  testing::RunCo(io, h.Write(B("b")));
  auto two = h.sums();
  EXPECT_EQ(two.last, Bytes(one.current->begin(), one.current->end()));
  Mac ab(std::string("pw"));
  ab.Update(B("ab"));
  auto sum = ab.Sum();
  EXPECT_EQ(*two.current, (std::array<uint8_t, 8>{sum[0], sum[1], sum[2], sum[3], sum[4], sum[5], sum[6], sum[7]}));
  h.Fallback();
  EXPECT_FALSE(h.sums().current);
}

// A handshake target on a loopback port that writes a greeting and keeps
// everything it receives.
struct Target {
  std::shared_ptr<net::TcpListener> l;
  std::shared_ptr<std::string> got = std::make_shared<std::string>();
  explicit Target(asio::io_context& io, std::string greeting) {
    l = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
    asio::co_spawn(io, Accept(l, got, std::move(greeting)), asio::detached);
  }
  static asio::awaitable<void> Accept(std::shared_ptr<net::TcpListener> l, std::shared_ptr<std::string> got,
                                      std::string greeting) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size()));
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got->append(b.begin(), b.begin() + long(r.n));
      if (r.ec) break;
    }
    (*c)->Close();
  }
  HandshakeTarget Handshake() const {
    return {"127.0.0.1:" + std::to_string(l->Addr().Port()),
            [](Context::Ptr, std::string a) -> asio::awaitable<Result<net::ConnPtr>> {
              auto port = uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
              auto ex = co_await asio::this_coro::executor;
              const netip::AddrPort to{netip::IPAddr::V4(127, 0, 0, 1), port};
              auto c = co_await net::DialTCP(ex, to);
              if (!c) co_return c.error();
              co_return net::ConnPtr(*c);
            }};
  }
};

TEST(ShadowTLSServer, Version2FallsBackAfterTheThirdUnmatchedRecord) {
  struct Case {
    int unmatched;
    std::string want;
  };
  const Case cases[] = {{2, "authenticated"}, {3, "shadow-tls: connection relayed to fallback"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unmatched);
    asio::io_context io;
    Target target(io, "greeting");
    ServerConfig cfg;
    cfg.Version = 2;
    cfg.Password = "pw";
    cfg.Handshake = target.Handshake();
    auto scfg = *NewServerConfig(cfg);
    auto pair = testing::MakeTcpPair(io);
    auto serve = [](std::shared_ptr<const ServerConfig> cfg, net::ConnPtr conn) -> asio::awaitable<std::string> {
      auto r = co_await Server(Context::Background(), conn, cfg);
      if (!r) co_return r.error().Message();
      std::vector<uint8_t> b(100);
      auto n = co_await (*r)->Read(b);
      co_return "authenticated:" + std::string(b.begin(), b.begin() + long(n.n));
    };
    auto client = [](std::shared_ptr<net::TcpConn> c, int unmatched) -> asio::awaitable<void> {
      auto hello = Hello(nullptr);
      co_await c->Write(hello);
      std::vector<uint8_t> b(8);
      co_await net::ReadFull(*c, b);  // the greeting, hashed by the server
      Mac m(std::string("pw"));
      m.Update(B("greeting"));
      auto sum = m.Sum();
      for (int i = 0; i < unmatched; ++i) co_await c->Write(Record(23, B("not the code")));
      Bytes p(sum.begin(), sum.begin() + 8);
      p.insert(p.end(), {'d', 'a', 't', 'a'});
      co_await c->Write(Record(23, p));
      c->CloseWrite();
    };
    asio::co_spawn(io, client(pair.client, c.unmatched), asio::detached);
    std::string got = testing::RunCo(io, serve(scfg, pair.server));
    if (c.unmatched == 2) {
      EXPECT_EQ(got, "authenticated:data");
    } else {
      // The record with the code went on to the target with the rest.
      EXPECT_EQ(got, c.want);
      EXPECT_NE(target.got->find("data"), std::string::npos);
    }
  }
}

TEST(ShadowTLSServer, Version1RefusesDataBeforeChangeCipherSpec) {
  asio::io_context io;
  auto target = testing::ScriptedConn::Make(io.get_executor(), "", {.end = {}});
  ServerConfig cfg;
  cfg.Version = 1;
  cfg.Handshake = {"t:1", [target](Context::Ptr, std::string) { return Ready(target); }};
  auto scfg = *NewServerConfig(cfg);
  auto client = testing::ScriptedConn::Make(io.get_executor(), S(Hello(nullptr)) + S(Record(23, B("early"))), {.end = {}});
  auto r = testing::RunCo(io, Server(Context::Background(), client, scfg));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "shadow-tls: relay handshake: shadow-tls: unexpected TLS record type: 23");
  EXPECT_EQ(target->Written(), S(Hello(nullptr)) + S(Record(23, B("early"))));
}

TEST(ShadowTLSServer, Version3TargetChoice) {
  DialFn def = [](Context::Ptr, std::string) -> asio::awaitable<Result<net::ConnPtr>> { co_return Error::New("x"); };
  ServerConfig cfg;
  cfg.Version = 3;
  cfg.Users = {{"u", "p"}};
  cfg.Handshake = {"default.test:443", def};
  cfg.HandshakeForServerName = {{"named.test", {"named-target.test:8443", def}}};
  struct Case {
    WildcardSNI mode;
    std::string name;
    bool authed;
    std::string want;
  };
  const Case cases[] = {
      {WildcardSNI::kOff, "other.test", true, "default.test:443"},
      {WildcardSNI::kAuthed, "other.test", true, "other.test:443"},
      {WildcardSNI::kAuthed, "other.test", false, "default.test:443"},
      {WildcardSNI::kAll, "other.test", false, "other.test:443"},
      {WildcardSNI::kAll, "named.test", false, "named-target.test:8443"},
      {WildcardSNI::kAll, "::1", true, "[::1]:443"},
  };
  for (const auto& c : cases) {
    cfg.Wildcard = c.mode;
    EXPECT_EQ(selectV3Handshake(cfg, c.name, c.authed).Server, c.want) << c.name;
  }
}

// Wildcard mode 2 serves a stranger's server name only when it is a host
// name of public addresses; otherwise the default target gets the client.
TEST(ShadowTLSServer, WildcardAllKeepsStrangersOffHostsBehindIt) {
  struct Case {
    std::string name;
    bool publicHost;
    std::string want;
  };
  const Case cases[] = {
      {"public.test", true, "public.test:443"},
      {"intranet.test", false, "default.test:443"},
      {"10.0.0.1", true, "default.test:443"},
      {"127.0.0.1", true, "default.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto dialled = std::make_shared<std::string>();
    ServerConfig cfg;
    cfg.Version = 3;
    cfg.Users = {{"u", "p"}};
    cfg.Wildcard = WildcardSNI::kAll;
    cfg.Handshake = {"default.test:443", [dialled](Context::Ptr, std::string a) {
                       *dialled = a;
                       return Ready(Error::New("refused"));
                     }};
    const bool pub = c.publicHost;
    cfg.PublicHost = [pub](std::string) { return Answer(pub); };
    auto scfg = *NewServerConfig(cfg);
    const std::vector<std::pair<uint16_t, Bytes>> exts = {{0, SNIExt({{0, c.name}})}};
    auto client = testing::ScriptedConn::Make(io.get_executor(), S(Hello(&exts)));
    auto r = testing::RunCo(io, Server(Context::Background(), client, scfg));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "shadow-tls: dial fallback server: refused");
    EXPECT_EQ(*dialled, c.want);
  }
}

TEST(ShadowTLSServer, Version3Refusals) {
  asio::io_context io;
  ServerConfig cfg;
  cfg.Version = 3;
  cfg.Users = {{"u", "p"}};
  cfg.Handshake = {"d:1", [](Context::Ptr, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
                     co_return Error::New("refused");
                   }};
  auto scfg = *NewServerConfig(cfg);
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {S(Hello(nullptr)), "shadow-tls: extract server name: shadow-tls: ClientHello has no SNI"},
      {"\x16\x03", "shadow-tls: read client handshake: unexpected EOF"},
      {"", "shadow-tls: read client handshake: EOF"},
  };
  for (const auto& c : cases) {
    auto client = testing::ScriptedConn::Make(io.get_executor(), c.in);
    auto r = testing::RunCo(io, Server(Context::Background(), client, scfg));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto none = testing::RunCo(io, Server(Context::Background(), nullptr, scfg));
  EXPECT_EQ(none.error().Message(), "shadow-tls: nil connection or server config");
}

TEST(ShadowTLSClient, OptionAndSessionID) {
  asio::io_context io;
  ShadowTLSOption o;
  o.Version = 0;
  auto conn = testing::ScriptedConn::Make(io.get_executor(), "");
  auto r = testing::RunCo(io, NewShadowTLS(Context::Background(), conn, o));
  EXPECT_EQ(r.error().Message(), "shadow-tls: unknown protocol version: 0");
  auto gen = generateSessionID("pw");
  Bytes shortHello(70);
  Bytes sid(32);
  EXPECT_EQ(gen(shortHello, sid).Message(), "shadow-tls: unexpected ClientHello length");
  // The tag the server checks: HMAC-SHA1 with the sid's last four bytes zero.
  auto rec = Hello(nullptr);
  std::span<uint8_t> h(rec.data() + 5, rec.size() - 5);
  ASSERT_FALSE(gen(h, h.subspan(39, 32)));
  auto tag = sessionIDTag("pw", h, h.subspan(39, 32));
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), rec.begin() + 72));
  auto none = testing::RunCo(io, (*Client::New(3, "pw", false, nullptr))->DialContextConn(Context::Background(), conn));
  EXPECT_EQ(none.error().Message(), "shadow-tls: connection and TLS handshake are required");
}

}  // namespace
}  // namespace veltrane::transport::shadowtls
