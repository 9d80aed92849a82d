// TLSMirror end to end in one process: our client and server over an
// in-memory network with the engine's TLS server as the decoy (TLS 1.3,
// and TLS 1.2 with an explicit-nonce suite), the hidden records on the
// wire, a plain visitor relayed untouched, enrolment, the loopback guard,
// and the traffic generator's choices and waits on a fake clock.
#include "core/common/net/deadline/pipe.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/transport/tlsmirror/enrollment.h"
#include "core/transport/tlsmirror/session.h"
#include "core/transport/tlsmirror/traffic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace veltrane::transport::tlsmirror {
namespace {

using testing::RunCo;

const std::string kKey = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

std::span<const uint8_t> S(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Records what passes a connection each way.
class Tap final : public net::WrapperConn {
 public:
  using WrapperConnT::WrapperConnT;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await conn_->Read(b);
    std::lock_guard lock(mu_);
    in_.append(reinterpret_cast<const char*>(b.data()), r.n);
    co_return r;
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto r = co_await conn_->Write(b);
    std::lock_guard lock(mu_);
    out_.append(reinterpret_cast<const char*>(b.data()), r.n);
    co_return r;
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  std::string In() const {
    std::lock_guard lock(mu_);
    return in_;
  }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  mutable std::mutex mu_;
  std::string in_, out_;
};

struct Rec {
  uint8_t type;
  std::string fragment;
};
std::vector<Rec> Records(const std::string& s) {
  std::vector<Rec> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    const size_t n = size_t(uint8_t(s[at + 3])) << 8 | uint8_t(s[at + 4]);
    out.push_back({uint8_t(s[at]), s.substr(at + 5, n)});
    at += 5 + n;
  }
  return out;
}

struct Pki {
  tls::testcerts::Issued root = tls::testcerts::MakeCA("Mirror Root");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("decoy.test", {"decoy.test"}, &root);
};
const Pki& P() {
  static const Pki p;
  return p;
}

std::shared_ptr<tls::Config> DecoyConfig(bool tls12) {
  auto c = std::make_shared<tls::Config>();
  c->Certificates = {tls::Certificate{{P().leaf.Cert}, P().leaf.Key}};
  if (tls12) {
    c->MaxVersion = tls::VersionTLS12;
    c->CipherSuites = {0xC02B};  // ECDHE-ECDSA-AES128-GCM-SHA256
  }
  return c;
}

// The decoy: a TLS server that echoes what its client sends.
asio::awaitable<void> Decoy(net::ConnPtr raw, std::shared_ptr<tls::Config> cfg) {
  auto s = tls::Conn::Server(raw, cfg);
  if (Error err = co_await s->HandshakeContext(Context::Background())) {
    raw->Close();
    co_return;
  }
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto r = co_await s->Read(b);
    if (r.n) {
      auto w = co_await s->Write(std::span<const uint8_t>(b.data(), r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  s->Close();
}

asio::awaitable<void> EchoHidden(net::ConnPtr c) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n) {
      auto w = co_await c->Write(std::span<const uint8_t>(b.data(), r.n));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  c->Close();
}

struct ServerSide {
  std::mutex mu;
  std::optional<Result<net::ConnPtr>> result;
  net::ConnPtr decoyEnd;
};

asio::awaitable<void> RunServer(net::ConnPtr accepted, net::ConnPtr decoy, Config cfg, std::shared_ptr<ServerSide> out,
                                bool echo) {
  auto r = co_await ServeConnReady(Context::Background(), accepted, decoy, std::move(cfg));
  {
    std::lock_guard lock(out->mu);
    out->result = r;
  }
  if (r && echo) co_await EchoHidden(*r);
}

// One TLSMirror connection through an in-memory network, its wire tapped.
struct World {
  std::shared_ptr<Tap> wire;
  std::shared_ptr<ServerSide> server = std::make_shared<ServerSide>();
  Result<net::ConnPtr> client = Error::New("not dialled");
};

asio::awaitable<World> Connect(ClientConfig ccfg, Config scfg, bool tls12, bool echo = true,
                               Context::Ptr dialCtx = Context::Background()) {
  auto ex = co_await asio::this_coro::executor;
  World w;
  auto [netC, netS] = net::deadline::Pipe(ex);
  auto [toDecoy, decoyEnd] = net::deadline::Pipe(ex);
  w.wire = std::make_shared<Tap>(netC);
  asio::co_spawn(ex, Decoy(decoyEnd, DecoyConfig(tls12)), asio::detached);
  asio::co_spawn(ex, RunServer(netS, toDecoy, std::move(scfg), w.server, echo), asio::detached);
  net::ConnPtr wire = w.wire;
  w.client = co_await DialMirror(dialCtx, wire, std::move(ccfg));
  co_return w;
}

ClientConfig Client(Config c) {
  ClientConfig cc;
  cc.Settings = std::move(c);
  cc.ServerName = "decoy.test";
  cc.SkipCertVerify = true;
  return cc;
}

Config Settings(std::vector<uint16_t> explicitSuites = {}) {
  Config c;
  c.PrimaryKey = kKey;
  c.ExplicitNonceCipherSuites = std::move(explicitSuites);
  return c;
}

asio::awaitable<void> WriteAll(net::ConnPtr c, std::shared_ptr<std::string> data) {
  co_await c->Write(S(*data));
}

// Writes n bytes and reads the echo back while writing.
asio::awaitable<Error> Echo(net::ConnPtr c, size_t n) {
  auto data = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; ++i) (*data)[i] = char(i * 7 + i / 251);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, WriteAll(c, data), asio::detached);
  std::string got;
  std::vector<uint8_t> b(65536);
  while (got.size() < n) {
    auto r = co_await c->Read(b);
    got.append(b.begin(), b.begin() + long(r.n));
    if (r.ec) co_return Error::Wrap("echo read", Error(r.ec));
  }
  if (got != *data) co_return Error::New("echo differs");
  co_return Error();
}

// The fragment lengths of the application-data records from `from` on.
std::vector<size_t> AppDataLengths(const std::string& wire, size_t from) {
  std::vector<size_t> out;
  for (const auto& r : Records(wire.substr(from)))
    if (r.type == kApplicationData) out.push_back(r.fragment.size());
  return out;
}

struct Case {
  const char* name;
  bool tls12;
  bool padding;
  bool watermark;
  std::vector<size_t> fragments;  // of a 40000-byte write
};

class MirrorEcho : public ::testing::TestWithParam<Case> {};

TEST_P(MirrorEcho, HiddenRecordsAndEcho) {
  const Case& tc = GetParam();
  asio::io_context io;
  Config c = Settings(tc.tls12 ? std::vector<uint16_t>{0xC02B} : std::vector<uint16_t>{});
  c.TransportLayerPadding.Enabled = tc.padding;
  c.SequenceWatermarkingEnabled = tc.watermark;
  auto w = RunCo(io, Connect(Client(c), c, tc.tls12));
  ASSERT_TRUE(w.client.ok()) << w.client.error().Message();
  net::ConnPtr hidden = *w.client;
  // A zero-length write waits for readiness and sends nothing.
  auto zero = RunCo(io, hidden->Write({}));
  EXPECT_EQ(zero.n, 0u);
  EXPECT_FALSE(zero.ec) << zero.ec.message();
  const size_t before = w.wire->Out().size();
  auto err = RunCo(io, Echo(hidden, 40000));
  ASSERT_FALSE(err) << err.Message();
  {
    std::lock_guard lock(w.server->mu);
    ASSERT_TRUE(w.server->result && w.server->result->ok());
  }
  // The carrier's own Finished may pass after the dial; the hidden
  // records are the last ones.
  auto lengths = AppDataLengths(w.wire->Out(), before);
  ASSERT_GE(lengths.size(), tc.fragments.size());
  lengths.erase(lengths.begin(), lengths.end() - long(tc.fragments.size()));
  EXPECT_EQ(lengths, tc.fragments);
  if (tc.tls12) {
    // The first hidden record of the direction carries explicit nonce 1.
    auto recs = Records(w.wire->Out().substr(before));
    std::erase_if(recs, [](const Rec& r) { return r.type != kApplicationData; });
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(recs[recs.size() - 3].fragment.substr(0, 8), std::string("\0\0\0\0\0\0\0\1", 8));
    EXPECT_EQ(recs[recs.size() - 1].fragment.substr(0, 8), std::string("\0\0\0\0\0\0\0\3", 8));
  }
  err = RunCo(io, Echo(hidden, 1 << 20));
  EXPECT_FALSE(err) << err.Message();

  // A read deadline that has passed ends a waiting read with a time-out,
  // and only bounds the wait: the connection goes on.
  hidden->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  std::vector<uint8_t> b(8);
  auto timedOut = RunCo(io, hidden->Read(b));
  EXPECT_TRUE(IsTimeoutCode(timedOut.ec)) << timedOut.ec.message();
  hidden->SetReadDeadline(net::kNoDeadline);
  err = RunCo(io, Echo(hidden, 100));
  EXPECT_FALSE(err) << err.Message();

  // The enrolment remover runs once, however often the connection closes.
  auto h = std::dynamic_pointer_cast<HiddenConn>(hidden);
  ASSERT_TRUE(h);
  int removed = 0;
  h->setEnrollmentRemove([&removed] { ++removed; });
  hidden->Close();
  hidden->Close();
  h->removeEnrollment();
  EXPECT_EQ(removed, 1);
  h->setEnrollmentRemove([&removed] { ++removed; });
  EXPECT_EQ(removed, 2) << "a remover set after removal runs at once";
  auto closed = RunCo(io, hidden->Read(b));
  EXPECT_TRUE(closed.ec);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, MirrorEcho,
    ::testing::Values(Case{"tls13", false, false, false, {16384, 16384, 7280}},
                      Case{"tls13_padding_watermark", false, true, true, {16384, 16384, 7292}},
                      Case{"tls12_explicit", true, false, false, {16384, 16384, 7304}},
                      Case{"tls12_explicit_padding", true, true, true, {16384, 16384, 7316}}),
    [](const auto& info) { return std::string(info.param.name); });

// Until the server's ServeConnReady has returned.
void WaitServer(asio::io_context& io, std::shared_ptr<ServerSide> out) {
  testing::RunCo(io, [](std::shared_ptr<ServerSide> o) -> asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(o->mu);
        if (o->result) co_return;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }(std::move(out)));
}

// The dial's context bounds the dial only; the first-write delay applies
// once.
TEST(TLSMirrorClient, DialContextEndsWithTheDial) {
  asio::io_context io;
  Config c = Settings();
  c.DeferInstanceDerivedWrite.BaseNanoseconds = 50'000'000;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto w = RunCo(io, Connect(Client(c), Settings(), false, true, ctx));
  ASSERT_TRUE(w.client.ok()) << w.client.error().Message();
  cancel();
  auto err = RunCo(io, Echo(*w.client, 70000));
  EXPECT_FALSE(err) << err.Message();
  err = RunCo(io, Echo(*w.client, 10));
  EXPECT_FALSE(err) << err.Message();
  (*w.client)->Close();
}

asio::awaitable<std::string> ReadUntilEnd(net::ConnPtr c) {
  std::string got;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await c->Read(b);
    got.append(b.begin(), b.begin() + long(r.n));
    if (r.ec) co_return got;
  }
}

asio::awaitable<std::string> Visit(net::ConnPtr visitor, net::ConnPtr site, std::string request, std::string answer) {
  co_await visitor->Write(S(request));
  std::string seen(request.size(), '\0');
  co_await net::ReadFull(*site, std::span<uint8_t>(reinterpret_cast<uint8_t*>(seen.data()), seen.size()));
  co_await site->Write(S(answer));
  site->Close();
  std::string back = co_await ReadUntilEnd(visitor);
  co_return seen + "|" + back;
}

TEST(TLSMirrorServer, PlainVisitorIsRelayedUntouched) {
  asio::io_context io;
  auto [visitor, accepted] = net::deadline::Pipe(io.get_executor());
  auto [toSite, site] = net::deadline::Pipe(io.get_executor());
  auto out = std::make_shared<ServerSide>();
  asio::co_spawn(io, RunServer(accepted, toSite, Settings(), out, false), asio::detached);
  const std::string req = "GET / HTTP/1.1\r\nHost: decoy.test\r\n\r\n", answer = "HTTP/1.1 200 OK\r\n\r\npage";
  auto got = RunCo(io, Visit(visitor, site, req, answer));
  EXPECT_EQ(got, req + "|" + answer);
  WaitServer(io, out);
  std::lock_guard lock(out->mu);
  ASSERT_TRUE(out->result);
  EXPECT_FALSE(out->result->ok()) << "a visitor never yields a hidden connection";
}

asio::awaitable<void> FeedPieces(net::ConnPtr c, std::vector<std::string> pieces) {
  for (const auto& p : pieces) {
    co_await c->Write(S(p));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  c->Close();
}

// A bare mirror passes every byte of a client stream once and in order,
// whether it stays in record mode or falls back.
TEST(TLSMirrorMirror, ClientBytesPassUnchanged) {
  std::string hello(5, '\0');
  std::string body(40, '\1');
  body[0] = 1;  // ClientHello
  hello = std::string("\x16\x03\x01\x00\x28", 5) + body;
  const std::string appdata = std::string("\x17\x03\x03\x00\x03", 5) + "abc";
  const std::string tooLong = std::string("\x17\x03\x03\x40\x01", 5) + std::string(100, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  for (const auto& tc : std::vector<Case>{
           {"plain http", {"GET / HTTP/1.1\r\n", "Host: x\r\n\r\n"}},
           {"hello split", {hello.substr(0, 3), hello.substr(3, 10), hello.substr(13), appdata}},
           {"three bytes then a bad header", {"\x16\x03", "\x09\x00\x01z", "tail"}},
           {"record too long", {hello, tooLong}},
           {"change cipher spec before the server hello", {hello, std::string("\x14\x03\x03\x00\x01\x01", 6), appdata}},
       }) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto [feed, clientSide] = net::deadline::Pipe(io.get_executor());
    auto [serverSide, drain] = net::deadline::Pipe(io.get_executor());
    auto m = MirrorConn::New(Context::Background(), clientSide, serverSide, Settings());
    m->Start();
    asio::co_spawn(io, FeedPieces(feed, tc.pieces), asio::detached);
    std::string want;
    for (const auto& p : tc.pieces) want += p;
    EXPECT_EQ(RunCo(io, ReadUntilEnd(drain)), want);
    m->Close();
  }
}

TEST(TLSMirrorServer, BadKeyClosesBoth) {
  asio::io_context io;
  auto [visitor, accepted] = net::deadline::Pipe(io.get_executor());
  auto [toSite, site] = net::deadline::Pipe(io.get_executor());
  Config c;
  c.PrimaryKey = "short";
  auto r = RunCo(io, ServeConnReady(Context::Background(), accepted, toSite, c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tlsmirror primary key must be standard base64 and decode to 32 bytes");
  auto end = RunCo(io, ReadUntilEnd(visitor));
  EXPECT_TRUE(end.empty());
  end = RunCo(io, ReadUntilEnd(site));
  EXPECT_TRUE(end.empty());
}

TEST(TLSMirrorClient, CarrierHandshakeFailureAndServerName) {
  asio::io_context io;
  ClientConfig cc = Client(Settings());
  cc.ServerName.clear();
  cc.SkipCertVerify = false;
  auto [a, b] = net::deadline::Pipe(io.get_executor());
  auto r = RunCo(io, DialMirror(Context::Background(), a, cc));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tlsmirror: server-name is required when certificate verification is enabled");
  // A server that closes at once: the carrier handshake fails.
  b->Close();
  r = RunCo(io, DialMirror(Context::Background(), a, Client(Settings())));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCarrierHandshakeFailed)) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("tlsmirror: carrier handshake failed: ", 0), 0u) << r.error().Message();
}

// Enrolment: the dialer opens an in-memory control connection served by
// the enrolment server; with `nested` it first dials TLSMirror again with
// the marks it was given, as a control connection through the same
// outbound would.
struct ControlDialer {
  bool nested = false;
  Error nestedErr;
  asio::awaitable<Result<net::ConnPtr>> operator()(Context::Ptr ctx, std::string network, std::string address) {
    EXPECT_EQ(network, "tcp");
    auto host = ServerIdentifierHost(*DecodePrimaryKey(kKey));
    EXPECT_EQ(address, *host + ":80");
    EXPECT_TRUE(EnrollmentBypassed(ctx));
    auto ex = co_await asio::this_coro::executor;
    if (nested) {
      auto [a, b] = net::deadline::Pipe(ex);
      Config c = Settings();
      c.ConnectionEnrolment = ConnectionEnrolment{"", "egress"};
      auto r = co_await DialMirror(ctx, a, Client(c));
      if (!r) co_return r.error();
    }
    auto [c, s] = net::deadline::Pipe(ex);
    runtime::Spawn(ex, ServeEnrollmentControlConnection(Context::Background(), s, kKey));
    co_return net::ConnPtr(c);
  }
};

TEST(TLSMirrorEnrollment, ConfirmsLiveSessionsOnly) {
  asio::io_context io;
  Config c = Settings();
  c.ConnectionEnrolment = ConnectionEnrolment{};
  ClientConfig cc = Client(c);
  auto dialer = std::make_shared<ControlDialer>();
  cc.EnrollmentDialer = [dialer](Context::Ptr ctx, std::string n, std::string a) { return (*dialer)(ctx, n, a); };
  auto w = RunCo(io, Connect(cc, c, false));
  ASSERT_TRUE(w.client.ok()) << w.client.error().Message();
  auto hidden = std::dynamic_pointer_cast<HiddenConn>(*w.client);
  ASSERT_TRUE(hidden);
  auto err = RunCo(io, Echo(hidden, 1000));
  ASSERT_FALSE(err) << err.Message();
  // Once the session has ended the server no longer knows it.
  hidden->Close();
  net::ConnPtr serverHidden;
  {
    std::lock_guard lock(w.server->mu);
    serverHidden = **w.server->result;
  }
  auto st = std::dynamic_pointer_cast<HiddenConn>(serverHidden);
  testing::RunCo(io, [](std::shared_ptr<HiddenConn> s) -> asio::awaitable<void> {
    std::vector<SignalPtr> sigs{s->Mirror()->Done()};
    co_await WaitAny(sigs);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }(st));
  err = RunCo(io, verifyConnectionEnrollment(Context::Background(), hidden, cc));
  EXPECT_TRUE(err.Is(ErrEnrollmentFailed)) << err.Message();

  // Without an enrolment dialer.
  ClientConfig none = Client(c);
  err = RunCo(io, verifyConnectionEnrollment(Context::Background(), hidden, none));
  EXPECT_EQ(err.Message(), "tlsmirror: connection enrolment requires an enrollment dialer");
}

TEST(TLSMirrorEnrollment, LoopbackGuardRefusesDialingToSelf) {
  asio::io_context io;
  Config c = Settings();
  c.ConnectionEnrolment = ConnectionEnrolment{"", "egress"};
  ClientConfig cc = Client(c);
  auto dialer = std::make_shared<ControlDialer>();
  dialer->nested = true;
  cc.EnrollmentDialer = [dialer](Context::Ptr ctx, std::string n, std::string a) { return (*dialer)(ctx, n, a); };
  auto w = RunCo(io, Connect(cc, c, false));
  ASSERT_FALSE(w.client.ok());
  EXPECT_TRUE(w.client.error().Is(ErrLoopbackRefused)) << w.client.error().Message();

  // The mark alone, on a fresh dial.
  auto id = deriveSecondaryKey(*DecodePrimaryKey(kKey), kServerIdentifierLabel);
  auto marked = WithLoopbackMark(Context::Background(), std::string(id->begin(), id->end()), true);
  auto [a, b] = net::deadline::Pipe(io.get_executor());
  auto r = RunCo(io, DialMirror(marked, a, cc));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tlsmirror: loopback protection refused dialing to self");
  auto unmarked = WithLoopbackMark(marked, std::string(id->begin(), id->end()), false);
  EXPECT_FALSE(LoopbackMarked(unmarked, std::string(id->begin(), id->end())));
}

TEST(TLSMirrorTraffic, GeneratorThatFailsBeforeReady) {
  asio::io_context io;
  Config c = Settings();
  TrafficStep step;
  step.Host = "decoy.test";
  step.Path = "/";
  step.Method = "GET";
  step.ConnectionReady = true;
  c.EmbeddedTrafficGenerator = TrafficGenerator{{step}};
  // The echoing decoy answers the request with the request itself, which
  // is no HTTP response.
  auto w = RunCo(io, Connect(Client(c), Settings(), false, false));
  ASSERT_FALSE(w.client.ok());
  EXPECT_EQ(w.client.error().Message(), "tlsmirror: carrier traffic generator exited before ready");
  // The server's relay ends with the client's connection.
  WaitServer(io, w.server);
  std::lock_guard lock(w.server->mu);
  EXPECT_FALSE(w.server->result->ok());
}

TEST(TLSMirrorTraffic, ChoosesByWeight) {
  TrafficStep s;
  auto none = chooseNextTrafficStep(4, s);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->jump);
  s.NextStep = {{0, 7}, {5, 9}};
  for (int i = 0; i < 500; ++i) {
    auto n = chooseNextTrafficStep(0, s);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(n->jump);
    ASSERT_EQ(n->index, 9) << "a weight of 0 is never taken";
  }
  s.NextStep = {{3, 1}, {1, 2}};
  int first = 0;
  for (int i = 0; i < 4000; ++i) first += chooseNextTrafficStep(0, s)->index == 1;
  EXPECT_GT(first, 2700);
  EXPECT_LT(first, 3300);
  for (const auto& bad : std::vector<std::vector<TrafficTransferCandidate>>{{{0, 1}}, {{-3, 1}, {2, 2}}}) {
    s.NextStep = bad;
    auto n = chooseNextTrafficStep(0, s);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), "tlsmirror: invalid next-step weight total " + std::to_string(bad.size() == 1 ? 0 : -1));
  }
}

// A transport whose round trips take a given time on a fake clock, and
// record the requests.
struct FakeBody final : httpclient::Body {
  bool sent = false;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (sent) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    sent = true;
    b[0] = 'x';
    co_return net::IoResult{1, {}};
  }
  void Close() override {}
};
struct FakeTransport final : httpclient::RoundTripper {
  net::TimePoint* now;
  std::chrono::milliseconds takes;
  std::vector<httpclient::Request> seen;
  asio::awaitable<Result<httpclient::Response>> RoundTrip(httpclient::Request req) override {
    seen.push_back(req);
    *now += takes;
    httpclient::Response r;
    r.status = 200;
    r.body = std::make_shared<FakeBody>();
    co_return r;
  }
};

TEST(TLSMirrorTraffic, StepWaitsOnTheFakeClockAndBuildsTheRequest) {
  asio::io_context io;
  TrafficStep step;
  step.Host = "[2001:db8::1]:8443";
  step.Path = "/a";
  step.Method = "GET";
  step.Headers = {{"x-test-header", "one", {"two", "three"}}, {"", "skipped", {}}};
  step.WaitTime.BaseNanoseconds = 2'000'000'000;
  for (auto [takes, want] : std::vector<std::pair<int, int64_t>>{{3000, 0}, {500, 1500}}) {
    net::TimePoint now{};
    auto t = std::make_shared<FakeTransport>();
    t->now = &now;
    t->takes = std::chrono::milliseconds(takes);
    std::vector<int64_t> waited;
    TrafficClock clock = [&now] { return now; };
    TrafficWait wait = [&waited](Context::Ptr, std::chrono::nanoseconds d) -> asio::awaitable<Error> {
      waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      return []() -> asio::awaitable<Error> { co_return Error(); }();
    };
    auto err = RunCo(io, runTrafficStepWithClock(Context::Background(), t, "h2", clock, wait, step));
    ASSERT_FALSE(err) << err.Message();
    if (want == 0) {
      EXPECT_TRUE(waited.empty());
    } else {
      EXPECT_EQ(waited, std::vector<int64_t>{want});
    }
    ASSERT_EQ(t->seen.size(), 1u);
    const auto& req = t->seen[0];
    EXPECT_EQ(req.host, "[2001:db8::1]:8443");
    EXPECT_EQ(req.hostHeader, "2001:db8::1");
    EXPECT_EQ(req.header.Values("X-Test-Header"), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(req.header.size(), 3u);
    ASSERT_EQ(req.header.Fields().size(), 3u);
    EXPECT_EQ(req.header.Fields()[0].name, "X-Test-Header");
  }
}

TEST(TLSMirrorTraffic, UnknownALPN) {
  auto [a, b] = net::deadline::Pipe(asio::system_executor());
  auto t = newTrafficHTTPTransport(a, "spdy/3");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "tlsmirror: unknown carrier ALPN \"spdy/3\"");
  EXPECT_TRUE(newTrafficHTTPTransport(a, "").ok());
  EXPECT_TRUE(newTrafficHTTPTransport(a, "http/1.1").ok());
}

TEST(TLSMirrorHidden, PaddingTrailer) {
  struct P {
    Bytes plain;
    bool keep;
    Bytes payload;
  };
  for (const auto& p : std::vector<P>{{{0, 0, 0, 0}, true, {}},
                                      {{'a', 'b', 9, 0, 0, 0, 2}, true, {'a', 'b'}},
                                      {{'a', 'b', 0, 0, 0, 3}, false, {}},
                                      {{0, 0, 1}, false, {}}}) {
    Bytes b = p.plain;
    EXPECT_EQ(StripPadding(b), p.keep);
    if (p.keep) { EXPECT_EQ(b, p.payload); }
  }
}

}  // namespace
}  // namespace veltrane::transport::tlsmirror
