// Our TLS client against our TLS server over loopback TCP: handshakes,
// verification, client certificates, ALPN, half-close, the stream's end,
// and reads that are cancelled or time out in the middle of a record.
#include "core/component/tls/conn.h"

#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace veltrane::tls {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::MakeTcpPair;
using testing::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Pki {
  testcerts::Issued root = testcerts::MakeCA("Test Root");
  testcerts::Issued leaf = testcerts::MakeLeaf("test.example", {"test.example", "127.0.0.1"}, &root);
  testcerts::Issued other_root = testcerts::MakeCA("Other Root");
  testcerts::Issued client = testcerts::MakeLeaf("client", {}, &root, true);

  Certificate LeafPair() const { return Certificate{{leaf.Cert}, leaf.Key}; }
  std::shared_ptr<CertPool> RootPool() const {
    auto p = std::make_shared<CertPool>();
    p->AddCert(root.Cert);
    return p;
  }
  std::shared_ptr<Config> ClientConfig() const {
    auto c = std::make_shared<Config>();
    c->ServerName = "test.example";
    c->RootCAs = RootPool();
    return c;
  }
  std::shared_ptr<Config> ServerConfig() const {
    auto c = std::make_shared<Config>();
    c->Certificates = {LeafPair()};
    return c;
  }
};

const Pki& P() {
  static const Pki pki;
  return pki;
}

struct Ends {
  ConnPtr client, server;
  Error client_err, server_err;
};

// A side whose handshake fails closes, so the other one is not left waiting.
asio::awaitable<Error> HandshakeOrClose(ConnPtr c) {
  auto err = co_await c->Handshake();
  if (err) c->Close();
  co_return err;
}

asio::awaitable<Ends> RunHandshakes(ConnPtr c, ConnPtr s) {
  auto [ce, se] = co_await (HandshakeOrClose(c) && HandshakeOrClose(s));
  co_return Ends{c, s, ce, se};
}

Ends Connect(asio::io_context& io, std::shared_ptr<const Config> ccfg, std::shared_ptr<const Config> scfg) {
  auto pair = MakeTcpPair(io);
  auto c = Conn::Client(pair.client, std::move(ccfg));
  auto s = Conn::Server(pair.server, std::move(scfg));
  return RunCo(io, RunHandshakes(c, s));
}

asio::awaitable<std::string> ReadExactly(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto ec = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (ec) throw std::system_error(ec);
  co_return out;
}

// Copies what one end reads to the other until a read fails.
asio::awaitable<void> Pump(net::ConnPtr from, net::ConnPtr to) {
  uint8_t b[4096];
  for (;;) {
    auto r = co_await from->Read(b);
    if (r.ec) co_return;
    co_await to->Write(std::span<const uint8_t>(b, r.n));
  }
}

asio::awaitable<std::error_code> ReadToEnd(net::ConnPtr c, std::string* out) {
  uint8_t b[4096];
  for (;;) {
    auto r = co_await c->Read(b);
    out->append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) co_return r.ec;
  }
}

TEST(TlsConn, HandshakeExchangesDataAndReportsTheState) {
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  ccfg->NextProtos = {"http/1.1", "h2"};
  auto scfg = P().ServerConfig();
  scfg->NextProtos = {"h2", "http/1.1"};  // the server's order decides
  auto e = Connect(io, ccfg, scfg);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  ASSERT_FALSE(e.server_err) << e.server_err.Message();

  auto cs = e.client->State();
  EXPECT_TRUE(cs.HandshakeComplete);
  EXPECT_EQ(cs.Version, VersionTLS13);
  EXPECT_EQ(cs.NegotiatedProtocol, "h2");
  EXPECT_EQ(cs.ServerName, "test.example");
  ASSERT_EQ(cs.PeerCertificates.size(), 1u);
  EXPECT_EQ(cs.PeerCertificates[0], P().leaf.Cert);
  ASSERT_EQ(cs.VerifiedChains.size(), 1u);
  EXPECT_EQ(cs.VerifiedChains[0].back(), P().root.Cert);
  auto ss = e.server->State();
  EXPECT_EQ(ss.ServerName, "test.example");
  EXPECT_EQ(ss.NegotiatedProtocol, "h2");
  EXPECT_TRUE(ss.PeerCertificates.empty());

  // Larger than a record, both ways at once.
  const std::string big = Pattern(300000);
  auto exchange = [](ConnPtr a, ConnPtr b, std::string data) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto write_a = [](ConnPtr a, std::string d) -> asio::awaitable<bool> {
      auto r = co_await a->Write(Bytes(d));
      co_return !r.ec && r.n == d.size();
    };
    auto [ra, rb, wa, wb] =
        co_await (ReadExactly(b, data.size()) && ReadExactly(a, data.size()) && write_a(a, data) && write_a(b, data));
    EXPECT_TRUE(wa && wb);
    co_return std::make_pair(ra, rb);
  };
  auto [at_server, at_client] = RunCo(io, exchange(e.client, e.server, big));
  EXPECT_EQ(at_server, big);
  EXPECT_EQ(at_client, big);
  EXPECT_EQ(net::FindUpstream<net::TcpConn>(e.client), e.client->Upstream());
}

struct VerifyCase {
  const char* name;
  std::function<void(Config&)> client;
  std::function<void(Config&)> server;
  std::string want;  // empty: success
};

class TlsVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TlsVerify, ClientChecksTheServer) {
  const auto& tc = GetParam();
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  auto scfg = P().ServerConfig();
  if (tc.client) tc.client(*ccfg);
  if (tc.server) tc.server(*scfg);
  auto e = Connect(io, ccfg, scfg);
  if (tc.want.empty()) {
    EXPECT_FALSE(e.client_err) << e.client_err.Message();
    EXPECT_FALSE(e.server_err) << e.server_err.Message();
    return;
  }
  ASSERT_TRUE(e.client_err);
  EXPECT_EQ(e.client_err.Message(), tc.want);
  // The server hears why.
  EXPECT_TRUE(e.server_err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerify,
    ::testing::Values(VerifyCase{"Trusted", nullptr, nullptr, ""},
                      VerifyCase{"IPLiteralName", [](Config& c) { c.ServerName = "127.0.0.1"; }, nullptr, ""},
                      VerifyCase{"UnknownAuthority",
                                 [](Config& c) {
                                   c.RootCAs = std::make_shared<CertPool>();
                                   c.RootCAs->AddCert(P().other_root.Cert);
                                 },
                                 nullptr, "x509: certificate signed by unknown authority"},
                      VerifyCase{"WrongName", [](Config& c) { c.ServerName = "other.example"; }, nullptr,
                                 "x509: certificate is not valid for other.example"},
                      VerifyCase{"SkipVerify",
                                 [](Config& c) {
                                   c.ServerName = "other.example";
                                   c.RootCAs = std::make_shared<CertPool>();
                                   c.InsecureSkipVerify = true;
                                 },
                                 nullptr, ""},
                      VerifyCase{"ConnectionCheckDecides",
                                 [](Config& c) {
                                   c.InsecureSkipVerify = true;
                                   c.VerifyConnection = [](const ConnectionState& s) {
                                     return s.PeerCertificates.size() == 1 && s.ServerName == "test.example"
                                                ? Error::New("refused by the check")
                                                : Error::New("unexpected state");
                                   };
                                 },
                                 nullptr, "refused by the check"},
                      VerifyCase{"NoServerName", [](Config& c) { c.ServerName.clear(); }, nullptr,
                                 "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
                      VerifyCase{"ECHListRefused",
                                 [](Config& c) {
                                   c.EncryptedClientHelloConfigList = {0, 1, 2};
                                 },
                                 nullptr, "tls: encrypted client hello is not available on the plain TLS handshake"},
                      VerifyCase{"Http11ClientOfAnH2Server", [](Config& c) { c.NextProtos = {"http/1.1"}; },
                                 [](Config& s) { s.NextProtos = {"h2"}; }, ""},
                      VerifyCase{"Tls12", [](Config& c) { c.MaxVersion = VersionTLS12; }, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TlsConn, ErrorKindsOfVerification) {
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  ccfg->Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 800); };
  auto e = Connect(io, ccfg, P().ServerConfig());
  ASSERT_TRUE(e.client_err);
  EXPECT_TRUE(e.client_err.Is(ErrCertificateExpired)) << e.client_err.Message();
  EXPECT_NE(e.client_err.Message().find("is after"), std::string::npos) << e.client_err.Message();
}

TEST(TlsConn, UnsupportedProtocolFailsTheServer) {
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  ccfg->NextProtos = {"x-proto", "y-proto"};
  auto scfg = P().ServerConfig();
  scfg->NextProtos = {"h2"};
  auto e = Connect(io, ccfg, scfg);
  ASSERT_TRUE(e.server_err);
  EXPECT_EQ(e.server_err.Message(), "tls: client requested unsupported application protocols ([x-proto y-proto])");
  EXPECT_TRUE(e.client_err);
}

TEST(TlsConn, ClientCertificates) {
  auto client_pair = std::make_shared<const Certificate>(Certificate{{P().client.Cert}, P().client.Key});
  struct Case {
    const char* name;
    ClientAuthType auth;
    bool send;
    bool ok;
  };
  for (const auto& tc : {Case{"required, sent", ClientAuthType::RequireAndVerifyClientCert, true, true},
                         Case{"required, missing", ClientAuthType::RequireAndVerifyClientCert, false, false},
                         Case{"verified if given, missing", ClientAuthType::VerifyClientCertIfGiven, false, true},
                         Case{"any, sent", ClientAuthType::RequireAnyClientCert, true, true}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto ccfg = P().ClientConfig();
    std::vector<std::vector<uint8_t>> asked_cas;
    ccfg->GetClientCertificate = [&](const CertificateRequestInfo& info) -> Result<CertificatePtr> {
      asked_cas = info.AcceptableCAs;
      if (!tc.send) return CertificatePtr{};
      return client_pair;
    };
    auto scfg = P().ServerConfig();
    scfg->ClientAuth = tc.auth;
    scfg->ClientCAs = P().RootPool();
    auto e = Connect(io, ccfg, scfg);
    EXPECT_EQ(asked_cas.size(), 1u);
    if (tc.ok) {
      ASSERT_FALSE(e.server_err) << e.server_err.Message();
      ASSERT_FALSE(e.client_err) << e.client_err.Message();
      EXPECT_EQ(e.server->State().PeerCertificates.size(), tc.send ? 1u : 0u);
      continue;
    }
    ASSERT_TRUE(e.server_err);
    // TLS 1.3 clients finish first; the refusal arrives with the first read.
    if (!e.client_err) {
      std::string got;
      auto ec = RunCo(io, ReadToEnd(e.client, &got));
      EXPECT_NE(ec, NetErrc::eof) << ec.message();
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(TlsConn, ClientCertificateHookErrorEndsTheHandshake) {
  asio::io_context io;
  auto ccfg = P().ClientConfig();
  ccfg->GetClientCertificate = [](const CertificateRequestInfo&) -> Result<CertificatePtr> {
    return Error::New("no certificate for you");
  };
  auto scfg = P().ServerConfig();
  scfg->ClientAuth = ClientAuthType::RequestClientCert;
  auto e = Connect(io, ccfg, scfg);
  ASSERT_TRUE(e.client_err);
  EXPECT_EQ(e.client_err.Message(), "no certificate for you");
}

TEST(TlsConn, CloseWriteEndsOneDirection) {
  asio::io_context io;
  auto e = Connect(io, P().ClientConfig(), P().ServerConfig());
  ASSERT_FALSE(e.client_err);
  auto co = [](ConnPtr c, ConnPtr s) -> asio::awaitable<void> {
    auto w = co_await c->Write(Bytes("last words"));
    EXPECT_FALSE(w.ec);
    EXPECT_FALSE(c->CloseWrite());
    std::string got;
    auto ec = co_await ReadToEnd(s, &got);
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(ec, NetErrc::eof);
    // The other direction still works.
    auto w2 = co_await s->Write(Bytes("reply"));
    EXPECT_FALSE(w2.ec);
    auto reply = co_await ReadExactly(c, 5);
    EXPECT_EQ(reply, "reply");
    auto w3 = co_await c->Write(Bytes("more"));
    EXPECT_EQ(w3.ec, make_error_code(TlsErrc::shutdown));
  };
  RunCo(io, co(e.client, e.server));
}

TEST(TlsConn, RawEndOfStreamInsideARecordIsUnexpected) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a record" : "between records");
    asio::io_context io;
    auto p1 = MakeTcpPair(io);
    auto p2 = MakeTcpPair(io);
    auto client = Conn::Client(p2.client, P().ClientConfig());
    auto server = Conn::Server(p1.server, P().ServerConfig());
    // p1.client and p2.server are the wire; the test forwards by hand.
    auto co = [](ConnPtr client, ConnPtr server, testing::TcpPair p1, testing::TcpPair p2,
                 bool inside) -> asio::awaitable<std::error_code> {
      co_await ((client->Handshake() && server->Handshake()) ||
                (Pump(p1.client, p2.server) && Pump(p2.server, p1.client)));
      co_await server->Write(Bytes("hello"));
      uint8_t rec[64];
      auto ec = co_await net::ReadFull(*p1.client, std::span<uint8_t>(rec, 5 + 5 + 17));
      if (ec) co_return ec;
      co_await p2.server->Write(std::span<const uint8_t>(rec, inside ? 20 : 27));
      p2.server->CloseWrite();
      std::string got;
      ec = co_await ReadToEnd(client, &got);
      EXPECT_EQ(got, inside ? "" : "hello");
      co_return ec;
    };
    auto ec = RunCo(io, co(client, server, p1, p2, inside));
    EXPECT_EQ(ec, inside ? NetErrc::unexpected_eof : NetErrc::eof) << ec.message();
  }
}

// A read that is cancelled, or whose deadline passes, while half a record
// has arrived gives up nothing: the next reads return all the plaintext.
TEST(TlsConn, InterruptedReadMidRecordLosesNothing) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancellation");
    asio::io_context io;
    auto p1 = MakeTcpPair(io);
    auto p2 = MakeTcpPair(io);
    auto client = Conn::Client(p2.client, P().ClientConfig());
    auto server = Conn::Server(p1.server, P().ServerConfig());
    auto co = [](asio::io_context& io, ConnPtr client, ConnPtr server, testing::TcpPair p1, testing::TcpPair p2,
                 bool by_deadline) -> asio::awaitable<void> {
      // Both handshakes through a forwarder that stops when they are done.
      co_await ((client->Handshake() && server->Handshake()) ||
                (Pump(p1.client, p2.server) && Pump(p2.server, p1.client)));
      EXPECT_TRUE(client->HandshakeComplete());

      const std::string text = Pattern(10000);
      auto w = co_await server->Write(Bytes(text));
      EXPECT_FALSE(w.ec);
      // One record: header, then the body.
      std::vector<uint8_t> record(5);
      EXPECT_FALSE(co_await net::ReadFull(*p1.client, record));
      size_t len = (size_t(record[3]) << 8) | record[4];
      record.resize(5 + len);
      EXPECT_FALSE(co_await net::ReadFull(*p1.client, std::span<uint8_t>(record.data() + 5, len)));
      const size_t half = 3000;
      co_await p2.server->Write(std::span<const uint8_t>(record.data(), half));

      uint8_t b[16384];
      std::error_code ec;
      if (by_deadline) {
        client->SetReadDeadline(net::Clock::now() + 200ms);
        auto r = co_await client->Read(b);
        ec = r.ec;
        EXPECT_EQ(r.n, 0u);
        client->SetReadDeadline(net::kNoDeadline);
      } else {
        asio::steady_timer t(io, 200ms);
        auto r = co_await (client->Read(b) || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u) << "the read must still be waiting for the record";
        ec = std::make_error_code(std::errc::operation_canceled);
      }
      EXPECT_TRUE(ec == NetErrc::timeout || ec == std::errc::operation_canceled) << ec.message();
      // What arrived stays buffered, as ciphertext, not yet a record.
      EXPECT_EQ(client->RawInput().size(), half);
      EXPECT_EQ(client->Buffered(), 0u);

      co_await p2.server->Write(std::span<const uint8_t>(record.data() + half, record.size() - half));
      auto got = co_await ReadExactly(client, text.size());
      EXPECT_EQ(got, text);
      EXPECT_TRUE(client->RawInput().empty());
    };
    RunCo(io, co(io, client, server, p1, p2, by_deadline));
  }
}

// A write whose deadline passes reports what belongs to the stream; after
// the deadline is lifted the stream goes on intact.
TEST(TlsConn, TimedOutWriteKeepsTheStreamIntact) {
  asio::io_context io;
  auto e = Connect(io, P().ClientConfig(), P().ServerConfig());
  ASSERT_FALSE(e.client_err);
  auto co = [](ConnPtr c, ConnPtr s) -> asio::awaitable<void> {
    const std::string big = Pattern(32 << 20);
    s->SetWriteDeadline(net::Clock::now() + 200ms);
    auto w = co_await s->Write(Bytes(big));  // nobody reads yet
    EXPECT_EQ(w.ec, NetErrc::timeout) << w.ec.message();
    EXPECT_LT(w.n, big.size());
    s->SetWriteDeadline(net::kNoDeadline);
    auto tail = [](ConnPtr s) -> asio::awaitable<bool> { co_return !(co_await s->Write(Bytes("tail"))).ec; };
    auto [got, ok] = co_await (ReadExactly(c, w.n + 4) && tail(s));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == big.substr(0, w.n) + "tail");
  };
  RunCo(io, co(e.client, e.server), std::chrono::seconds(120));
}

TEST(TlsConn, SmallReadsLeavePlaintextBuffered) {
  asio::io_context io;
  auto e = Connect(io, P().ClientConfig(), P().ServerConfig());
  ASSERT_FALSE(e.client_err);
  auto co = [](ConnPtr c, ConnPtr s) -> asio::awaitable<void> {
    co_await s->Write(Bytes("0123456789"));
    uint8_t b[4];
    auto r = co_await c->Read(b);
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(c->Buffered(), 6u);
    uint8_t two[2];
    EXPECT_EQ(c->ReadBuffered(two), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "45");
    auto rest = co_await ReadExactly(c, 4);
    EXPECT_EQ(rest, "6789");
    EXPECT_EQ(c->ReadBuffered(two), 0u);  // nothing decrypted, nothing read
  };
  RunCo(io, co(e.client, e.server));
}

// Records already received fill one read: 40,000 bytes are three records,
// and a read with room for them all gets them at once.
TEST(TlsConn, OneReadTakesEveryRecordReceived) {
  asio::io_context io;
  auto e = Connect(io, P().ClientConfig(), P().ServerConfig());
  ASSERT_FALSE(e.client_err);
  auto co = [](ConnPtr c, ConnPtr s) -> asio::awaitable<void> {
    std::string data(40000, 'r');
    for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
    auto w = co_await s->Write(Bytes(data));  // returns once the records are sent
    EXPECT_FALSE(w.ec);
    std::vector<uint8_t> b(65536);
    auto r = co_await c->Read(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, data.size());
    EXPECT_TRUE(std::string(b.begin(), b.begin() + static_cast<long>(r.n)) == data);
    EXPECT_FALSE(s->CloseWrite());
    std::string rest;
    auto ec = co_await ReadToEnd(c, &rest);
    EXPECT_EQ(ec, NetErrc::eof);
    EXPECT_EQ(rest, "");
  };
  RunCo(io, co(e.client, e.server));
}

// The plaintext size of every record that goes out on the raw stream
// (TLS 1.3: the tag and the content type are 17 bytes), and the size of
// every send.
class RecordSizes final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    wire_.insert(wire_.end(), b.begin(), b.end());
    sends_.push_back(b.size());
    co_return co_await conn_->Write(b);
  }
  // The sends since the last call.
  std::vector<size_t> TakeSends() { return std::exchange(sends_, {}); }
  // The records written since the last call.
  std::vector<size_t> Take() {
    std::vector<size_t> out;
    size_t at = 0;
    while (at + 5 <= wire_.size()) {
      const size_t len = (size_t(wire_[at + 3]) << 8) | wire_[at + 4];
      out.push_back(len - 17);
      at += 5 + len;
    }
    wire_.clear();
    return out;
  }

 private:
  std::vector<uint8_t> wire_;
  std::vector<size_t> sends_;
};

// A gather write seals records from the parts where they lie and gathers
// only records that span parts: every layout gives the peer the same bytes
// as one write of them joined, in as few records as one write of them
// joined; a part cut so that its records end with it takes no copy and no
// record more (a frame header in front of 32 KiB goes alone). Records
// collect for a send: every send but a write's last carries 64 KiB or more
// (the block a send leaves is used again for the write's next records).
TEST(TlsConn, GatherWriteSealsEveryPartInOrder) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> records;  // plaintext sizes, where the cut matters
  };
  const std::vector<Case> cases = {
      {{9, 65536, 9, 65536, 9, 1000}, {}},        // frame headers in front of frame payloads
      {{9, 32768}, {9, 16384, 16384}},            // one frame of 32 KiB
      {{9, 32768, 9, 32768}, {}},                 // two of them
      {{9, 16384, 9, 16384, 9, 16384}, {}},       // 16 KiB frames: gathered, not cut
      {{9, 20000}, {9 + 3616, 16384}},            // the head joins the header
      {{0, 16384, 0, 16383, 1, 16385, 0}, {}},    // empty parts, around a record's size
      {std::vector<size_t>(300, 7), {}},          // many tiny parts, several records gathered
      {{5, 16379, 16384, 3, 70000}, {}},          // a gathered record exactly full
      {{100000, 9}, {}},                          // a large part, then a small last one
      {{70000, 200000, 5}, {}},                   // past the flush size
      {{9, 32768, 9, 32768, 9, 16348}, {}},       // four full records exactly
      {{9, 32768, 9, 32768, 9, 16349}, {}},       // a byte more
      {{9, 32768, 9, 32768, 9, 32768, 9, 32768}, {}},  // a batch of 32 KiB frames
      {{200000}, {}},                             // one part: a plain write
  };
  asio::io_context io;
  auto pair = MakeTcpPair(io);
  auto raw = std::make_shared<RecordSizes>(pair.client);
  auto e = RunCo(io, RunHandshakes(Conn::Client(raw, P().ClientConfig()), Conn::Server(pair.server, P().ServerConfig())));
  ASSERT_FALSE(e.client_err);
  raw->Take();
  raw->TakeSends();
  for (const auto& c : cases) {
    size_t total = 0;
    for (size_t n : c.sizes) total += n;
    const std::string want = Pattern(total);
    std::vector<std::span<const uint8_t>> parts;
    size_t at = 0;
    for (size_t n : c.sizes) {
      parts.push_back(Bytes(want).subspan(at, n));
      at += n;
    }
    auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
      auto [w, r] = co_await (e.client->WriteV(parts) && ReadExactly(e.server, total));
      EXPECT_FALSE(w.ec);
      EXPECT_EQ(w.n, total);
      co_return r;
    }());
    const std::string what = "layout of " + std::to_string(c.sizes.size()) + " parts, " + std::to_string(total) + " bytes";
    EXPECT_TRUE(got == want) << what;
    const auto records = raw->Take();
    EXPECT_EQ(records.size(), (total + 16383) / 16384) << what;
    if (!c.records.empty()) {
      EXPECT_EQ(records, c.records) << what;
    }
    const auto sends = raw->TakeSends();
    ASSERT_FALSE(sends.empty()) << what;
    for (size_t k = 0; k + 1 < sends.size(); k++) {
      EXPECT_GE(sends[k], 65536u) << what << ", send " << k;
    }
  }
}

// Raw reads of at most cap bytes: records arrive split across reads.
class Trickle final : public net::WrapperConn {
 public:
  Trickle(net::ConnPtr c, size_t cap) : net::WrapperConn(std::move(c)), cap_(cap) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    co_return co_await conn_->Read(b.first(std::min(b.size(), cap_)));
  }

 private:
  size_t cap_;
};

// Records of every size both ways, whatever the raw reads cut them into
// and whatever the reader's buffer holds: the bytes come out as they went
// in, and a clean end after them still reads as the end.
TEST(TlsConn, BytesIntactAcrossRecordReadAndWriteSizes) {
  const std::vector<size_t> writes = {1, 5, 16383, 16384, 16385, 32768, 32777, 65536, 100000, 3};
  struct Case {
    size_t rawCap;  // 0: whole raw reads
    size_t readSize;
  };
  const std::vector<Case> cases = {{0, 65536}, {0, 1000}, {3, 4096}, {7, 70000}, {4000, 17}, {16406, 16384}};
  size_t total = 0;
  for (size_t n : writes) total += n;
  const std::string want = Pattern(total);
  for (const auto& c : cases) {
    asio::io_context io;
    auto pair = MakeTcpPair(io);
    net::ConnPtr raw = pair.client;
    if (c.rawCap) raw = std::make_shared<Trickle>(pair.client, c.rawCap);
    auto e = RunCo(io, RunHandshakes(Conn::Client(raw, P().ClientConfig()), Conn::Server(pair.server, P().ServerConfig())));
    ASSERT_FALSE(e.client_err) << e.client_err.Message();
    auto run = [&](ConnPtr from, ConnPtr to) {
      return RunCo(io, [&]() -> asio::awaitable<std::string> {
        auto send = [&]() -> asio::awaitable<bool> {
          size_t at = 0;
          for (size_t n : writes) {
            const auto part = Bytes(want).subspan(at, n);
            auto w = co_await from->Write(part);
            if (w.ec) co_return false;
            at += n;
          }
          co_return !from->CloseWrite();
        };
        auto receive = [&]() -> asio::awaitable<std::string> {
          std::string got;
          std::vector<uint8_t> b(c.readSize);
          for (;;) {
            auto r = co_await to->Read(b);
            got.append(reinterpret_cast<char*>(b.data()), r.n);
            if (r.ec) co_return r.ec == NetErrc::eof ? got : got + " <" + r.ec.message() + ">";
          }
        };
        auto [sent, got] = co_await (send() && receive());
        EXPECT_TRUE(sent);
        co_return got;
      }());
    };
    const std::string what = "raw reads of " + std::to_string(c.rawCap) + ", reads of " + std::to_string(c.readSize);
    EXPECT_TRUE(run(e.server, e.client) == want) << "to the client, " << what;
    EXPECT_TRUE(run(e.client, e.server) == want) << "to the server, " << what;
  }
}

// Raw sends that each wait a moment first, so other writers run while one
// is on its way.
class SlowSends final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await conn_->Write(b);
  }
};

// Two writers at once, each with large writes that send several times and
// plain and gather writes mixed: the records of one never take bytes of
// the other's or of a send still on its way. Every 4-byte word names its
// writer and its place, and each writer's words arrive whole and in order.
TEST(TlsConn, ConcurrentLargeWritesKeepEachWritersBytes) {
  asio::io_context io;
  auto pair = MakeTcpPair(io);
  auto raw = std::make_shared<SlowSends>(pair.client);
  auto e = RunCo(io, RunHandshakes(Conn::Client(raw, P().ClientConfig()), Conn::Server(pair.server, P().ServerConfig())));
  ASSERT_FALSE(e.client_err);
  const std::vector<size_t> writes = {200000, 70000, 16384, 131072, 4, 65536 + 16384};  // multiples of 4
  size_t each = 0;
  for (size_t n : writes) each += n;
  auto words = [](uint32_t writer, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n / 4; i++) {
      const uint32_t w = (writer << 31) | static_cast<uint32_t>(i);
      for (int k = 0; k < 4; k++) b[i * 4 + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
    }
    return b;
  };
  const auto a = words(0, each), b = words(1, each);
  auto got = RunCo(io, [&]() -> asio::awaitable<std::string> {
    auto send = [&](const std::vector<uint8_t>& data) -> asio::awaitable<bool> {
      size_t at = 0;
      for (size_t k = 0; k < writes.size(); k++) {
        const auto part = std::span<const uint8_t>(data).subspan(at, writes[k]);
        net::IoResult w;
        if (k % 2) {
          // A gather write of the same bytes in three parts.
          const size_t cut = part.size() / 4 * 2;
          const std::span<const uint8_t> parts[] = {part.first(4), part.subspan(4, cut - 4), part.subspan(cut)};
          w = co_await e.client->WriteV(parts);
        } else {
          w = co_await e.client->Write(part);
        }
        if (w.ec || w.n != part.size()) co_return false;
        at += part.size();
      }
      co_return true;
    };
    auto all = send(a) && send(b) && ReadExactly(e.server, 2 * each);
    auto [x, y, r] = co_await std::move(all);
    EXPECT_TRUE(x);
    EXPECT_TRUE(y);
    co_return r;
  }(), std::chrono::seconds(60));
  ASSERT_EQ(got.size(), 2 * each);
  uint32_t next[2] = {0, 0};
  size_t bad = 0;
  for (size_t i = 0; i + 4 <= got.size(); i += 4) {
    uint32_t w = 0;
    for (int k = 0; k < 4; k++) w = (w << 8) | static_cast<uint8_t>(got[i + k]);
    const uint32_t writer = w >> 31;
    if ((w & 0x7fffffffu) != next[writer]++) bad++;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(next[0], each / 4);
  EXPECT_EQ(next[1], each / 4);
}

TEST(TlsConn, HandshakeContextEndsTheHandshake) {
  asio::io_context io;
  auto pair = MakeTcpPair(io);  // nobody answers on the other end
  auto co = [](net::ConnPtr raw) -> asio::awaitable<Error> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
    auto r = co_await DialContext(ctx, raw, [] {
      auto c = std::make_shared<Config>();
      c->InsecureSkipVerify = true;
      return c;
    }());
    cancel();
    co_return r.ok() ? Error() : r.error();
  };
  auto err = RunCo(io, co(pair.client));
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded)) << err.Message();
  EXPECT_TRUE(pair.client->Closed());
}

TEST(TlsConn, ReadAndWriteRunTheHandshake) {
  asio::io_context io;
  auto pair = MakeTcpPair(io);
  auto c = Conn::Client(pair.client, P().ClientConfig());
  auto s = Conn::Server(pair.server, P().ServerConfig());
  auto co = [](ConnPtr c, ConnPtr s) -> asio::awaitable<std::string> {
    auto write = [](ConnPtr c) -> asio::awaitable<bool> { co_return !(co_await c->Write(Bytes("ping"))).ec; };
    auto [got, wrote] = co_await (ReadExactly(s, 4) && write(c));
    EXPECT_TRUE(wrote);
    co_return got;
  };
  EXPECT_EQ(RunCo(io, co(c, s)), "ping");
}

}  // namespace
}  // namespace veltrane::tls
