#include "core/transport/vless/vision/vision.h"

#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace veltrane::transport::vless::vision {
namespace {

using namespace asio::experimental::awaitable_operators;
using veltrane::testing::RunCo;
using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

TEST(VisionFramingTest, LongWritesAreCut) {
  Bytes plain(20000, 'a');
  std::vector<size_t> sizes;
  for (auto p : Reshape(plain)) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 4096, 7712}));
  // At the last application-data record start within 21..8171.
  Bytes records(9000, 'b');
  records[5000] = 0x17, records[5001] = 0x03, records[5002] = 0x03;
  sizes.clear();
  for (auto p : Reshape(records)) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 4000}));
  EXPECT_EQ(Reshape(Bytes(8170, 'c')).size(), 1u);
}

TEST(VisionFramingTest, PaddingLengths) {
  for (int i = 0; i < 2000; i++) {
    const size_t tls = PaddingLength(100, true), plain = PaddingLength(100, false), empty = PaddingLength(0, true);
    ASSERT_GE(tls, 800u);
    ASSERT_LE(tls, 1299u);
    ASSERT_LE(plain, 255u);
    ASSERT_GE(empty, 900u);
    ASSERT_LE(empty, 1399u);
  }
  EXPECT_EQ(PaddingLength(900, true), 0u);
  utils::UUID id;
  id.bytes.fill(9);
  auto f = Frame(B("xyz"), kCommandDirect, &id, 4);
  EXPECT_EQ(f, (Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 0, 3, 0, 4, 'x', 'y', 'z', 0, 0, 0, 0}));
}

// A ServerHello record of the inner session: session id of 32 bytes, the
// suite, and optionally the supported_versions extension for TLS 1.3.
Bytes ServerHello(uint16_t suite, bool tls13) {
  Bytes b = {0x16, 0x03, 0x03, 0, 0, 0x02, 0, 0, 0};
  b.insert(b.end(), 2 + 32, 0x11);     // version and random
  b.push_back(32);                     // session id length at 43
  b.insert(b.end(), 32, 0x22);         // session id
  b.push_back(uint8_t(suite >> 8));    // suite at 76
  b.push_back(uint8_t(suite));
  b.push_back(0);                      // compression
  if (tls13) b.insert(b.end(), {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  else b.insert(b.end(), {0x00, 0x00});
  const size_t body = b.size() - 5;
  b[3] = uint8_t(body >> 8), b[4] = uint8_t(body);
  return b;
}

TEST(VisionFilterTest, ServerHelloDecidesDirectMode) {
  struct Case {
    uint16_t suite;
    bool tls13, enable;
  } cases[] = {{0x1301, true, true}, {0x1303, true, true}, {0x1305, true, false}, {0xc02f, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    FilterState s;
    FilterTLS(s, ServerHello(c.suite, c.tls13));
    EXPECT_TRUE(s.isTLS);
    EXPECT_TRUE(s.isTLS12orAbove);
    EXPECT_EQ(s.cipher, c.suite);
    EXPECT_EQ(s.enableXTLS, c.enable);
    EXPECT_EQ(s.packetsToFilter, 0);
  }
  // A ClientHello marks TLS only; other traffic counts the filter down.
  FilterState s;
  FilterTLS(s, Bytes{0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0, 0});
  EXPECT_TRUE(s.isTLS);
  EXPECT_FALSE(s.isTLS12orAbove);
  EXPECT_EQ(s.packetsToFilter, 7);
  FilterState plain;
  for (int i = 0; i < 10; i++) FilterTLS(plain, B("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(plain.isTLS);
  EXPECT_EQ(plain.packetsToFilter, 0);
}

// Two ends of a TLS 1.3 (or 1.2) connection over loopback TCP.
struct TLSPair {
  std::shared_ptr<tls::Conn> client, server;
};

TLSPair MakeTLS(asio::io_context& io, uint16_t maxVersion = 0) {
  static const auto leaf = tls::testcerts::MakeLeaf("vision.test", {"vision.test"}, nullptr);
  auto pair = veltrane::testing::MakeTcpPair(io);
  auto scfg = std::make_shared<tls::Config>();
  scfg->Certificates.push_back(*tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM));
  scfg->MaxVersion = maxVersion;
  auto ccfg = std::make_shared<tls::Config>();
  ccfg->InsecureSkipVerify = true;
  ccfg->ServerName = "vision.test";
  TLSPair p{tls::Conn::Client(pair.client, ccfg), tls::Conn::Server(pair.server, scfg)};
  auto both = [](std::shared_ptr<tls::Conn> c, std::shared_ptr<tls::Conn> s) -> asio::awaitable<void> {
    auto [a, b] = co_await (c->Handshake() && s->Handshake());
    if (a || b) throw std::runtime_error("handshake: " + (a ? a.Message() : b.Message()));
  };
  RunCo(io, both(p.client, p.server));
  return p;
}

asio::awaitable<std::string> ReadN(net::Conn& c, size_t n) {
  std::string out;
  uint8_t b[4096];
  while (out.size() < n) {
    auto r = co_await c.Read(std::span<uint8_t>(b, std::min(sizeof b, n - out.size())));
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.ec) throw std::system_error(r.ec);
  }
  co_return out;
}

class VisionConnTest : public ::testing::Test {
 protected:
  VisionConnTest() { id_.bytes.fill(0x5a); }
  asio::io_context io_;
  utils::UUID id_;
};

TEST_F(VisionConnTest, ConstructionNeedsATLS13Layer) {
  auto plain = veltrane::testing::ScriptedConn::Make(io_.get_executor(), "");
  auto r = NewConn(plain, plain, id_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)");
  auto p12 = MakeTLS(io_, tls::VersionTLS12);
  auto r12 = NewConn(p12.client, p12.client, id_);
  ASSERT_FALSE(r12);
  EXPECT_EQ(r12.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
  auto p13 = MakeTLS(io_);
  EXPECT_TRUE(NewConn(p13.client, p13.client, id_));
}

// Inner TLS 1.3 through the flow: framed until the first application
// data, then both sides direct on the raw sockets; the bytes arrive intact.
TEST_F(VisionConnTest, GoesDirectAfterTheServerHello) {
  auto p = MakeTLS(io_);
  auto client = *NewConn(p.client, p.client, id_);
  auto server = *NewConn(p.server, p.server, id_);
  const Bytes ch = {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0xaa, 0xbb, 0xcc};
  const Bytes sh = ServerHello(0x1301, true);
  const std::string appC = std::string("\x17\x03\x03\x00\x05", 5) + "hello";
  const std::string appS = std::string("\x17\x03\x03\x00\x03", 5) + "abc";
  auto run = [&]() -> asio::awaitable<void> {
    const std::span<const uint8_t> none;
    auto w1 = co_await client->Write(none);  // a padding-only frame
    EXPECT_FALSE(w1.ec);
    auto w2 = co_await client->Write(ch);
    EXPECT_FALSE(w2.ec);
    auto got1 = co_await ReadN(*server, ch.size());
    EXPECT_EQ(got1, Str(ch));
    auto w3 = co_await server->Write(sh);
    EXPECT_FALSE(w3.ec);
    auto got2 = co_await ReadN(*client, sh.size());
    EXPECT_EQ(got2, Str(sh));
    auto w4 = co_await client->Write(B(appC));
    EXPECT_FALSE(w4.ec);
    EXPECT_TRUE(client->WriterReplaceable());
    auto w5 = co_await client->Write(B(appC));  // raw now
    EXPECT_FALSE(w5.ec);
    auto got3 = co_await ReadN(*server, 2 * appC.size());
    EXPECT_EQ(got3, appC + appC);
    auto w6 = co_await server->Write(B(appS));
    EXPECT_FALSE(w6.ec);
    EXPECT_TRUE(server->WriterReplaceable());
    auto got4 = co_await ReadN(*client, appS.size());
    EXPECT_EQ(got4, appS);
    // Each reader switches once the outer layer's buffers are drained.
    auto w7 = co_await server->Write(B(appS));
    EXPECT_FALSE(w7.ec);
    auto got5 = co_await ReadN(*client, appS.size());
    EXPECT_EQ(got5, appS);
    EXPECT_TRUE(client->ReaderReplaceable());
    EXPECT_EQ(client->Upstream(), p.client->NetConn());
    auto w8 = co_await client->Write(B(appC));
    EXPECT_FALSE(w8.ec);
    auto got6 = co_await ReadN(*server, appC.size());
    EXPECT_EQ(got6, appC);
    EXPECT_TRUE(server->ReaderReplaceable());
  };
  RunCo(io_, run());
}

// With TLS_AES_128_CCM_8_SHA256 the flow ends instead: later data goes
// through the outer TLS, unframed.
TEST_F(VisionConnTest, CCM8EndsTheFlow) {
  auto p = MakeTLS(io_);
  auto client = *NewConn(p.client, p.client, id_);
  auto server = *NewConn(p.server, p.server, id_);
  const Bytes sh = ServerHello(0x1305, true);
  const std::string app = std::string("\x17\x03\x03\x00\x02", 5) + "hi";
  auto run = [&]() -> asio::awaitable<void> {
    auto w9 = co_await server->Write(sh);
    EXPECT_FALSE(w9.ec);
    auto got7 = co_await ReadN(*client, sh.size());
    EXPECT_EQ(got7, Str(sh));
    auto w10 = co_await client->Write(B(app));
    EXPECT_FALSE(w10.ec);
    EXPECT_FALSE(client->WriterReplaceable());
    auto w11 = co_await client->Write(B("tail"));
    EXPECT_FALSE(w11.ec);
    auto got8 = co_await ReadN(*server, app.size() + 4);
    EXPECT_EQ(got8, app + "tail");
    EXPECT_FALSE(server->ReaderReplaceable());
  };
  RunCo(io_, run());
}

// On a direct frame, plaintext the outer layer already opened comes
// before the raw bytes behind it.
TEST_F(VisionConnTest, BufferedPlaintextBeforeRawBytes) {
  auto p = MakeTLS(io_);
  auto server = *NewConn(p.server, p.server, id_);
  auto run = [&]() -> asio::awaitable<void> {
    Bytes out = Frame(B("first"), kCommandDirect, &id_, 3);
    out.insert(out.end(), {'X', 'Y', 'Z'});
    auto w12 = co_await p.client->Write(out);  // one record: frame and plaintext
    EXPECT_FALSE(w12.ec);
    auto w13 = co_await p.client->NetConn()->Write(B("RAW"));
    EXPECT_FALSE(w13.ec);
    auto got14 = co_await ReadN(*server, 11);
    EXPECT_EQ(got14, "firstXYZRAW");
  };
  RunCo(io_, run());
}

// Traffic that is not TLS: framed (padding 0-255) until the filter has
// counted down to 1, that write ends the flow, later ones are plain.
TEST_F(VisionConnTest, PlainTrafficEndsTheFlow) {
  auto p = MakeTLS(io_);
  auto client = *NewConn(p.client, p.client, id_);
  auto run = [&]() -> asio::awaitable<void> {
    std::vector<int> commands;
    for (int i = 0; i < 7; i++) {
      auto w = co_await client->Write(B("abcd"));
      EXPECT_FALSE(w.ec);
      const size_t head = i == 0 ? 21 : 5;
      auto h = co_await ReadN(*p.server, head);
      const uint8_t* f = reinterpret_cast<const uint8_t*>(h.data()) + head - 5;
      commands.push_back(f[0]);
      const size_t content = size_t(f[1] << 8 | f[2]), padding = size_t(f[3] << 8 | f[4]);
      EXPECT_EQ(content, 4u);
      EXPECT_LE(padding, 255u);
      auto body = co_await ReadN(*p.server, content + padding);
      EXPECT_EQ(body.substr(0, 4), "abcd");
      EXPECT_EQ(body.substr(4), std::string(padding, '\0'));  // zeros, never stale bytes
    }
    EXPECT_EQ(commands, (std::vector<int>{0, 0, 0, 0, 0, 0, 1}));
    auto w = co_await client->Write(B("tail"));
    EXPECT_FALSE(w.ec);
    auto tail = co_await ReadN(*p.server, 4);
    EXPECT_EQ(tail, "tail");
  };
  RunCo(io_, run());
}

// Keeps what is written while held, then sends it in one write: the peer
// gets many records in one segment.
class HeldConn final : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (!hold) co_return co_await conn_->Write(b);
    held.insert(held.end(), b.begin(), b.end());
    co_return net::IoResult{b.size(), {}};
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  asio::awaitable<std::error_code> Send() {
    hold = false;
    auto r = co_await conn_->Write(held);
    co_return r.ec;
  }
  bool hold = false;
  Bytes held;
};

// Several outer records (frames, the last one saying direct) and raw inner
// records behind them, all in one segment: the reader takes the frames,
// then exactly the raw bytes, in order, whatever the outer layer read ahead.
TEST_F(VisionConnTest, RecordsAndRawBytesInOneSegment) {
  static const auto leaf = tls::testcerts::MakeLeaf("vision.test", {"vision.test"}, nullptr);
  auto pair = veltrane::testing::MakeTcpPair(io_);
  auto scfg = std::make_shared<tls::Config>();
  scfg->Certificates.push_back(*tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM));
  auto ccfg = std::make_shared<tls::Config>();
  ccfg->InsecureSkipVerify = true;
  ccfg->ServerName = "vision.test";
  auto held = std::make_shared<HeldConn>(pair.client);
  auto tc = tls::Conn::Client(held, ccfg);
  auto ts = tls::Conn::Server(pair.server, scfg);
  auto both = [](std::shared_ptr<tls::Conn> c, std::shared_ptr<tls::Conn> s) -> asio::awaitable<bool> {
    auto [a, b] = co_await (c->Handshake() && s->Handshake());
    co_return !a && !b;
  };
  ASSERT_TRUE(RunCo(io_, both(tc, ts)));
  auto server = *NewConn(ts, ts, id_);
  // Inner records of 5,000 bytes each, told apart by their fill.
  auto inner = [](uint8_t fill) {
    Bytes r = {0x17, 0x03, 0x03, 0x13, 0x83};
    r.insert(r.end(), 4995, fill);
    return r;
  };
  std::string want;
  auto run = [&]() -> asio::awaitable<void> {
    held->hold = true;
    const std::string a(3000, 'a'), b(7000, 'b'), c = std::string("\x17\x03\x03\x00\x05", 5) + "ccccc";
    auto fa = Frame(B(a), kCommandContinue, &id_, 100);
    auto fb = Frame(B(b), kCommandContinue, nullptr, 700);
    auto fc = Frame(B(c), kCommandDirect, nullptr, 0);
    for (const Bytes* f : {&fa, &fb, &fc}) {
      auto w = co_await tc->Write(*f);  // a record (or two) each
      EXPECT_FALSE(w.ec);
    }
    want = a + b + c;
    for (uint8_t fill : {'x', 'y', 'z', 'w', 'v'}) {
      auto r = inner(fill);
      held->held.insert(held->held.end(), r.begin(), r.end());  // raw, behind the records
      want += Str(r);
    }
    auto ec = co_await held->Send();
    EXPECT_FALSE(ec);
    auto got = co_await ReadN(*server, want.size());
    EXPECT_TRUE(got == want) << got.size() << " bytes, first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_TRUE(server->ReaderReplaceable());
    // And on: the raw socket now.
    auto w = co_await held->Write(B("after"));
    EXPECT_FALSE(w.ec);
    auto tail = co_await ReadN(*server, 5);
    EXPECT_EQ(tail, "after");
  };
  RunCo(io_, run());
}

TEST_F(VisionConnTest, AnotherUserIdFailsTheRead) {
  auto p = MakeTLS(io_);
  utils::UUID other;
  other.bytes.fill(0x11);
  auto client = *NewConn(p.client, p.client, other);
  auto server = *NewConn(p.server, p.server, id_);
  auto run = [&]() -> asio::awaitable<void> {
    auto w15 = co_await client->Write(B("x"));
    EXPECT_FALSE(w15.ec);
    uint8_t b[16];
    auto r = co_await server->Read(b);
    EXPECT_EQ(r.ec, Errc::unknown_uuid);
  };
  RunCo(io_, run());
}

}  // namespace
}  // namespace veltrane::transport::vless::vision
