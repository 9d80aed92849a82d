#include "core/transport/vless/encryption/encryption.h"

#include "core/common/keytext/vless.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::vless::encryption {
namespace {

using testing::RunCo;

std::span<const uint8_t> B(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Records every write separately, as the wire saw it.
class RecordingConn : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConn;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return co_await conn_->Write(b);
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

struct Keys {
  KeyTexts x, m, m2;
};
const Keys& TheKeys() {
  static const Keys k = [] {
    Keys k;
    k.x = *GenX25519("");
    k.m = *GenMLKEM768("");
    k.m2 = *GenMLKEM768("");
    return k;
  }();
  return k;
}

enum class Chain { kX25519, kMLKEM, kBoth };

std::string ClientText(const std::string& mode, const std::string& rtt, Chain c, const std::string& pad = "") {
  const auto& k = TheKeys();
  std::string s = "mlkem768x25519plus." + mode + "." + rtt;
  if (!pad.empty()) s += "." + pad;
  if (c != Chain::kMLKEM) s += "." + k.x.Second;
  if (c != Chain::kX25519) s += "." + k.m.Second;
  return s;
}
std::string ServerText(const std::string& mode, const std::string& window, Chain c, const std::string& pad = "") {
  const auto& k = TheKeys();
  std::string s = "mlkem768x25519plus." + mode + "." + window;
  if (!pad.empty()) s += "." + pad;
  if (c != Chain::kMLKEM) s += "." + k.x.First;
  if (c != Chain::kX25519) s += "." + k.m.First;
  return s;
}

class EncryptionTest : public ::testing::Test {
 protected:
  void TearDown() override { SetHooksForTest({}); }

  // A client connection and the server's answer to it over loopback TCP.
  struct Pair {
    CommonConnPtr client, server;
    std::shared_ptr<RecordingConn> clientWire, serverWire;
    Error clientErr, serverErr;
  };
  Pair Connect(const std::shared_ptr<ClientInstance>& c, const std::shared_ptr<ServerInstance>& s,
               const std::string& firstWrite = "") {
    auto tcp = testing::MakeTcpPair(io);
    Pair p;
    p.clientWire = std::make_shared<RecordingConn>(tcp.client);
    p.serverWire = std::make_shared<RecordingConn>(tcp.server);
    bool serverDone = false;
    auto serve = [](std::shared_ptr<ServerInstance> s, net::ConnPtr c, Pair& p, bool& done) -> asio::awaitable<void> {
      auto r = co_await s->Handshake(c);
      if (r) {
        p.server = *r;
      } else {
        p.serverErr = r.error();
        c->Close();  // as the listener does
      }
      done = true;
    };
    asio::co_spawn(io, serve(s, p.serverWire, p, serverDone), asio::detached);
    auto r = RunCo(io, c->Handshake(p.clientWire));
    if (!r) {
      p.clientErr = r.error();
      tcp.client->Close();
    } else {
      p.client = *r;
      if (!firstWrite.empty()) {
        auto w = RunCo(io, p.client->Write(B(firstWrite)));
        EXPECT_FALSE(w.ec) << w.ec.message();
      }
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!serverDone && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(20));
    io.restart();
    EXPECT_TRUE(serverDone);
    return p;
  }

  std::string ReadN(net::Conn& c, size_t n) {
    std::string out(n, '\0');
    auto ec = RunCo(io, net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n}));
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }

  // Data both ways, larger than a record.
  void ExpectRoundTrip(Pair& p, const std::string& alreadySent = "") {
    ASSERT_TRUE(p.client) << p.clientErr.Message();
    ASSERT_TRUE(p.server) << p.serverErr.Message();
    if (!alreadySent.empty()) { EXPECT_EQ(ReadN(*p.server, alreadySent.size()), alreadySent); }
    std::string up(20000, 'u'), down(9000, 'd');
    for (size_t i = 0; i < up.size(); i++) up[i] = char(i * 7);
    EXPECT_FALSE(RunCo(io, p.client->Write(B(up))).ec);
    EXPECT_EQ(ReadN(*p.server, up.size()), up);
    EXPECT_FALSE(RunCo(io, p.server->Write(B(down))).ec);
    EXPECT_EQ(ReadN(*p.client, down.size()), down);
  }

  asio::io_context io;
};

// ---- option texts ----

TEST(VlessEncryptionOptions, ClientTexts) {
  const auto& k = TheKeys();
  std::string base = "mlkem768x25519plus.native.0rtt.";
  auto none = NewClient("none");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(*NewClient(""), nullptr);

  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {base + k.x.Second, ""},
      {"mlkem768x25519plus.random.1rtt." + k.m.Second + "." + k.x.Second, ""},
      {"mlkem768x25519plus.xorpub.0rtt.100-35-35.75-0-111." + k.x.Second, ""},
      {"mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.other.0rtt." + k.x.Second, "invaild vless encryption value: mlkem768x25519plus.other.0rtt." + k.x.Second},
      {"mlkem768x25519plus.native.2rtt." + k.x.Second, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + k.x.Second},
      {"mlkem768.native.0rtt." + k.x.Second, "invaild vless encryption value: mlkem768.native.0rtt." + k.x.Second},
      // 31 bytes of key: a key part by its length, of no valid size.
      {base + k.x.Second.substr(0, 42), "invaild vless encryption value: " + base + k.x.Second.substr(0, 42)},
      // 19 characters are a padding group (here a malformed one), 20 a key.
      {base + "1234567890123456789." + k.x.Second, "failed to use encryption: invalid padding lenth/gap parameter: 1234567890123456789"},
      {base + "12345678901234567890." + k.x.Second, "invaild vless encryption value: " + base + "12345678901234567890." + k.x.Second},
      {base + "100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {base + "99-35-35." + k.x.Second, "failed to use encryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_NE(*r, nullptr);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_EQ((*NewClient("mlkem768x25519plus.random.1rtt." + k.x.Second + "." + k.m.Second))->RelaysLen(), 1152u);
  EXPECT_EQ((*NewClient(base + k.m.Second))->RelaysLen(), 1088u);
  EXPECT_EQ((*NewClient(base + k.x.Second))->RelaysLen(), 32u);
}

TEST(VlessEncryptionOptions, ServerWindowsAndRedactedErrors) {
  const auto& k = TheKeys();
  struct Case {
    std::string window;
    int64_t from, to;
  } cases[] = {{"600s", 600, 0}, {"300-600s", 300, 600}, {"0s", 0, 0}, {"600", 600, 0}};
  for (const auto& c : cases) {
    auto s = NewServer("mlkem768x25519plus.native." + c.window + "." + k.x.First);
    ASSERT_TRUE(s) << c.window << ": " << s.error().Message();
    EXPECT_EQ((*s)->SecondsFrom(), c.from);
    EXPECT_EQ((*s)->SecondsTo(), c.to);
    (*s)->Close();
  }
  for (std::string w : {"x", "600ss", "-600s", "600-s", ""}) {
    auto s = NewServer("mlkem768x25519plus.native." + w + "." + k.x.First);
    ASSERT_FALSE(s) << w;
    // The private key never appears in the message.
    EXPECT_EQ(s.error().Message(), "invaild vless decryption value: mlkem768x25519plus.native." + w + ".<key>");
  }
  // A client key (1184 bytes) is no server key.
  auto bad = NewServer("mlkem768x25519plus.native.0s." + k.m.Second);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invaild vless decryption value: mlkem768x25519plus.native.0s.<key>");
  auto empty = NewServer("mlkem768x25519plus.native.0s.100-35-35");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "failed to use decryption: empty nfsSKeysBytes");

  auto s = std::make_shared<ServerInstance>();
  ASSERT_FALSE(s->Init({std::vector<uint8_t>(32, 1)}, XorMode::kNative, 0, 0, ""));
  EXPECT_EQ(s->Init({std::vector<uint8_t>(32, 1)}, XorMode::kNative, 0, 0, "").Message(), "already initialized");
  auto c = std::make_shared<ClientInstance>();
  asio::io_context io;
  auto r = RunCo(io, c->Handshake(testing::ScriptedConn::Make(io.get_executor(), "")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "uninitialized");
}

TEST(VlessEncryptionOptions, PaddingTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"100-35-35", ""},
      {"100-1111-111.75-0-111.50-0-3333", ""},
      {"100-35-35-9", ""},
      {"99-35-35", "first padding length must not be smaller than 35"},
      {"100-34-35", "first padding length must not be smaller than 35"},
      {"100-35-34", "first padding length must not be smaller than 35"},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100-35-35.50--3", "invalid padding lenth/gap parameter: 50--3"},
      {"100-35-x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      // Larger lengths of the length groups: 65553 is the limit.
      {"100-35-30000.0-0-0.50-35553-0", ""},
      {"100-35-30000.0-0-0.50-35554-0", "total padding length must not be larger than 65553"},
      // Gap groups do not count.
      {"100-35-65553.0-0-99999", ""},
  };
  for (const auto& c : cases) {
    auto r = ParsePadding(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto plan = *ParsePadding("100-40-40.100-5-5.100-1000-1000.0-0-0");
  ASSERT_EQ(plan.lens.size(), 2u);
  ASSERT_EQ(plan.gaps.size(), 2u);
  auto d = CreatPadding(plan);
  EXPECT_EQ(d.total, 1040u);
  EXPECT_EQ(d.lens, (std::vector<size_t>{40, 1000}));
  EXPECT_EQ(d.gaps[0], std::chrono::milliseconds(5));

  // The built-in plan, whatever gaps were given.
  for (int i = 0; i < 200; i++) {
    auto b = CreatPadding({});
    ASSERT_EQ(b.lens.size(), 2u);
    ASSERT_EQ(b.gaps.size(), 1u);
    EXPECT_GE(b.lens[0], 111u);
    EXPECT_LT(b.lens[0], 1111u);
    EXPECT_LT(b.lens[1], 3333u);
    EXPECT_LT(b.gaps[0].count(), 111);
  }
  for (int i = 0; i < 100; i++) {
    int64_t v = RandBetween(1279, 2279);
    EXPECT_GE(v, 1279);
    EXPECT_LE(v, 2278);
    EXPECT_EQ(RandBetween(5, 5), 5);
  }
}

// ---- record layer ----

TEST(VlessEncryptionRecords, DecodeHeader) {
  std::array<uint8_t, 5> h{0x17, 0x03, 0x03, 0x00, 0x10};
  auto [n, e] = DecodeHeader(h);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(e.Message(), "invalid header: [23 3 3 0 16]");
  EXPECT_TRUE(e.Is(make_error_code(Errc::invalid_header)));
  struct Case {
    std::array<uint8_t, 5> h;
    size_t len;
    bool ok;
  } cases[] = {
      {{0x17, 3, 3, 0, 17}, 17, true},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, true},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, false},
      {{0x16, 3, 3, 0, 40}, 0, false},
      {{0x17, 3, 1, 0, 40}, 0, false},
  };
  for (const auto& c : cases) {
    auto [len, err] = DecodeHeader(c.h);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(err.ok(), c.ok);
  }
}

// Counter nonces start at 00..01, the explicit all-ones nonce leaves the
// counter alone, and the counter wraps from all-ones to zero.
TEST(VlessEncryptionRecords, AeadCounter) {
  std::vector<uint8_t> key(96, 7);
  Aead a(B("ctx"), key, true), b(B("ctx"), key, true);
  std::string msg = "hello";
  std::vector<uint8_t> ct(msg.size() + 16);
  a.Seal(ct.data(), &kAllOnes, B(msg));
  EXPECT_EQ(a.Counter(), Nonce{});
  std::vector<uint8_t> pt(msg.size());
  EXPECT_TRUE(b.Open(pt.data(), &kAllOnes, ct));
  a.Seal(ct.data(), nullptr, B(msg));
  Nonce one{};
  one[11] = 1;
  EXPECT_EQ(a.Counter(), one);
  EXPECT_TRUE(b.Open(pt.data(), nullptr, ct));
  EXPECT_FALSE(b.Open(pt.data(), nullptr, ct));  // next nonce: 00..02
  a.SetCounterForTest(kAllOnes);
  EXPECT_TRUE(a.AtAllOnes());
  a.Seal(ct.data(), nullptr, B(msg));
  EXPECT_EQ(a.Counter(), Nonce{});
  Aead c(B("ctx"), key, false);
  EXPECT_FALSE(c.UsesAES());
  EXPECT_FALSE(c.Open(pt.data(), &kAllOnes, ct));
}

// The mask touches the five header bytes of each record and nothing else,
// also with a header split across writes, and unmasks to the same bytes.
TEST(VlessEncryptionRecords, XorMaskTouchesHeadersOnly) {
  std::vector<uint8_t> key(96, 3), iv(16, 9);
  std::vector<uint8_t> wire = {1, 2, 3};  // bytes to skip
  for (size_t len : {17u, 40u}) {
    wire.insert(wire.end(), {0x17, 3, 3, uint8_t(len >> 8), uint8_t(len)});
    for (size_t i = 0; i < len; i++) wire.push_back(uint8_t(i));
  }
  std::vector<uint8_t> masked = wire;
  auto ks = NewCTR(key, iv);
  size_t skip = 3, hl = 0;
  std::array<uint8_t, 5> hdr{};
  for (size_t at = 0; at < masked.size(); at += 4)
    XorConn::Mask(std::span<uint8_t>(masked).subspan(at, std::min<size_t>(4, masked.size() - at)), skip, hdr, hl,
                  ks.get(), false);
  std::vector<size_t> differ;
  for (size_t i = 0; i < wire.size(); i++)
    if (wire[i] != masked[i]) differ.push_back(i);
  for (size_t i : differ) EXPECT_TRUE((i >= 3 && i < 8) || (i >= 25 && i < 30)) << i;
  EXPECT_GE(differ.size(), 6u);
  auto ks2 = NewCTR(key, iv);
  skip = 3;
  hl = 0;
  XorConn::Mask(masked, skip, hdr, hl, ks2.get(), true);
  EXPECT_EQ(masked, wire);
}

// ---- handshakes over loopback ----

struct ModeCase {
  std::string mode, rtt;
  Chain chain;
};

class EncryptionModes : public EncryptionTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EncryptionModes, FullThenResumed) {
  const auto& m = GetParam();
  auto c = *NewClient(ClientText(m.mode, m.rtt, m.chain));
  auto s = *NewServer(ServerText(m.mode, "600s", m.chain), io.get_executor());
  auto full = Connect(c, s);
  ExpectRoundTrip(full);
  EXPECT_EQ(c->HasTicket(), m.rtt == "0rtt");

  // The second connection resumes when asked: the hello and the first record
  // leave in one write and the server answers with data.
  auto second = Connect(c, s, "first bytes");
  if (m.rtt == "0rtt") {
    ASSERT_EQ(second.clientWire->writes.size(), 1u);
    EXPECT_EQ(second.clientWire->writes[0].size(), c->RelaysLen() + 66 + 5 + 11 + 16);
  } else {
    EXPECT_GT(second.clientWire->writes[0].size(), 16 + c->RelaysLen() + 1266);
  }
  ExpectRoundTrip(second, "first bytes");
  s->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, EncryptionModes,
                         ::testing::Values(ModeCase{"native", "1rtt", Chain::kX25519},
                                           ModeCase{"native", "0rtt", Chain::kMLKEM},
                                           ModeCase{"xorpub", "0rtt", Chain::kBoth},
                                           ModeCase{"xorpub", "1rtt", Chain::kX25519},
                                           ModeCase{"random", "1rtt", Chain::kBoth},
                                           ModeCase{"random", "0rtt", Chain::kX25519},
                                           ModeCase{"random", "0rtt", Chain::kMLKEM}));

TEST_F(EncryptionTest, WritesAreRecordsOf8192AndReadsKeepTheRest) {
  auto c = *NewClient(ClientText("native", "1rtt", Chain::kX25519));
  auto s = *NewServer(ServerText("native", "0s", Chain::kX25519), io.get_executor());
  auto p = Connect(c, s);
  ASSERT_TRUE(p.client && p.server);
  p.clientWire->writes.clear();
  std::string big(20000, 'x');
  EXPECT_EQ(RunCo(io, p.client->Write(B(big))).n, 20000u);
  // Three records, sent in one write.
  ASSERT_EQ(p.clientWire->writes.size(), 1u);
  const std::string& w = p.clientWire->writes[0];
  ASSERT_EQ(w.size(), 8213u + 8213u + 3637u);
  EXPECT_EQ(w.substr(0, 5), std::string("\x17\x03\x03\x20\x10", 5));
  EXPECT_EQ(w.substr(8213, 5), std::string("\x17\x03\x03\x20\x10", 5));
  EXPECT_EQ(w.substr(2 * 8213, 5), std::string("\x17\x03\x03\x0e\x30", 5));
  EXPECT_EQ(ReadN(*p.server, big.size()), big);
  EXPECT_EQ(RunCo(io, p.client->Write({})).n, 0u);

  std::string hundred(100, '\0');
  for (int i = 0; i < 100; i++) hundred[i] = char(i);
  EXPECT_FALSE(RunCo(io, p.server->Write(B(hundred))).ec);
  std::string got;
  std::array<uint8_t, 10> small{};
  auto r = RunCo(io, p.client->Read(small));
  EXPECT_EQ(r.n, 10u);
  got.append(reinterpret_cast<char*>(small.data()), r.n);
  EXPECT_EQ(p.client->Input().size(), 90u);
  while (got.size() < 100) {
    std::array<uint8_t, 64> more{};
    auto rr = RunCo(io, p.client->Read(more));
    ASSERT_FALSE(rr.ec);
    got.append(reinterpret_cast<char*>(more.data()), rr.n);
  }
  EXPECT_EQ(got, hundred);
}

// A hello goes out by its plan: the first length grows by the message in
// front of the padding, and the gap is a timer that leaves the thread free.
TEST_F(EncryptionTest, HelloIsSentByItsPlan) {
  auto c = *NewClient(ClientText("native", "1rtt", Chain::kX25519, "100-40-40.100-300-300.100-50-50"));
  auto s = *NewServer(ServerText("native", "0s", Chain::kX25519, "100-35-35.100-200-200.0-0-0"), io.get_executor());
  int ticks = 0;
  bool stop = false, stopped = false;
  auto ticker = [](asio::io_context& io, int& ticks, bool& stop, bool& stopped) -> asio::awaitable<void> {
    while (!stop) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
    stopped = true;
  };
  asio::co_spawn(io, ticker(io, ticks, stop, stopped), asio::detached);
  auto p = Connect(c, s);
  stop = true;
  while (!stopped) io.run_one();
  io.restart();
  ExpectRoundTrip(p);
  ASSERT_GE(p.clientWire->writes.size(), 2u);
  EXPECT_EQ(p.clientWire->writes[0].size(), 40 + 32 + 1266u);
  EXPECT_EQ(p.clientWire->writes[1].size(), 50u);
  ASSERT_GE(p.serverWire->writes.size(), 1u);
  EXPECT_EQ(p.serverWire->writes[0].size(), 1168 + 35u);
  // Other tasks ran during the gaps.
  EXPECT_GT(ticks, 5);
}

// A direction whose counter stands at all-ones seals its next record under
// the wrapped nonce and rekeys from it; the peer follows.
TEST_F(EncryptionTest, RekeyAtTheWrappedNonce) {
  auto c = *NewClient(ClientText("random", "1rtt", Chain::kX25519));
  auto s = *NewServer(ServerText("random", "0s", Chain::kX25519), io.get_executor());
  auto p = Connect(c, s);
  ASSERT_TRUE(p.client && p.server);
  p.client->SendCipherForTest()->SetCounterForTest(kAllOnes);
  p.server->RecvCipherForTest()->SetCounterForTest(kAllOnes);
  Aead* before = p.client->SendCipherForTest();
  EXPECT_FALSE(RunCo(io, p.client->Write(B("wrapped"))).ec);
  EXPECT_NE(p.client->SendCipherForTest(), before);
  EXPECT_EQ(p.client->SendCipherForTest()->Counter(), Nonce{});
  EXPECT_FALSE(RunCo(io, p.client->Write(B("fresh"))).ec);
  Nonce one{};
  one[11] = 1;
  EXPECT_EQ(p.client->SendCipherForTest()->Counter(), one);
  EXPECT_EQ(ReadN(*p.server, 12), "wrappedfresh");
  EXPECT_EQ(p.server->RecvCipherForTest()->Counter(), one);
}

// A tampered record fails the read; the peer's receive cipher rekeys at the
// wrapped nonce whether the open succeeds or not.
TEST_F(EncryptionTest, TamperedRecordFails) {
  auto c = *NewClient(ClientText("native", "1rtt", Chain::kX25519));
  auto s = *NewServer(ServerText("native", "0s", Chain::kX25519), io.get_executor());
  auto p = Connect(c, s);
  ASSERT_TRUE(p.client && p.server);
  // Write a forged record straight onto the transport.
  std::string forged = std::string("\x17\x03\x03\x00\x15", 5) + std::string(21, 'z');
  EXPECT_FALSE(RunCo(io, p.client->Inner()->Write(B(forged))).ec);
  p.server->RecvCipherForTest()->SetCounterForTest(kAllOnes);
  Aead* before = p.server->RecvCipherForTest();
  std::array<uint8_t, 64> b{};
  auto r = RunCo(io, p.server->Read(b));
  EXPECT_EQ(r.ec, make_error_code(Errc::auth_failed));
  EXPECT_NE(p.server->RecvCipherForTest(), before);

  std::string bad = std::string("\x17\x03\x03\x00\x10", 5);
  EXPECT_FALSE(RunCo(io, p.server->Inner()->Write(B(bad))).ec);
  r = RunCo(io, p.client->Read(b));
  EXPECT_EQ(r.ec, make_error_code(Errc::invalid_header));
  EXPECT_EQ(p.client->ReadError().Message(), "invalid header: [23 3 3 0 16]");
}

TEST_F(EncryptionTest, ChaChaClientIsServed) {
  for (std::string mode : {"native", "random"}) {
    auto c = *NewClient(ClientText(mode, "0rtt", Chain::kBoth));
    c->ForceChaChaForTest();
    auto s = *NewServer(ServerText(mode, "300-600s", Chain::kBoth), io.get_executor());
    auto p = Connect(c, s);
    ExpectRoundTrip(p);
    EXPECT_FALSE(p.client->UseAES());
    EXPECT_FALSE(p.server->UseAES());
    auto r = Connect(c, s, "again");
    ExpectRoundTrip(r, "again");
    EXPECT_FALSE(r.server->UseAES());
  }
}

TEST_F(EncryptionTest, WrongSecondKeyIsAnUnexpectedHash) {
  const auto& k = TheKeys();
  auto c = *NewClient("mlkem768x25519plus.native.1rtt." + k.x.Second + "." + k.m.Second);
  auto s = *NewServer("mlkem768x25519plus.native.0s." + k.x.First + "." + k.m2.First, io.get_executor());
  auto p = Connect(c, s);
  ASSERT_FALSE(p.server);
  EXPECT_EQ(p.serverErr.Message().rfind("unexpected hash32: [", 0), 0u) << p.serverErr.Message();
  // The bracketed list holds 32 decimal numbers.
  auto msg = p.serverErr.Message();
  EXPECT_EQ(std::count(msg.begin(), msg.end(), ' '), 2 + 31);
  EXPECT_EQ(msg.back(), ']');
}

TEST_F(EncryptionTest, ZeroRttAgainstATicketlessServer) {
  auto c = *NewClient(ClientText("native", "0rtt", Chain::kX25519));
  auto s = *NewServer(ServerText("native", "0s", Chain::kX25519), io.get_executor());
  auto p = Connect(c, s);
  ExpectRoundTrip(p);
  EXPECT_FALSE(c->HasTicket());  // lifetime 0: never stored
  auto again = Connect(c, s);
  ExpectRoundTrip(again);

  // A resumption hello sent to it anyway.
  auto withTickets = *NewServer(ServerText("native", "600s", Chain::kX25519), io.get_executor());
  auto t = Connect(c, withTickets);
  ExpectRoundTrip(t);
  ASSERT_TRUE(c->HasTicket());
  auto r = Connect(c, s, "data");
  ASSERT_FALSE(r.server);
  EXPECT_EQ(r.serverErr.Message(), "0-RTT is not allowed");
  withTickets->Close();
}

// The same resumption hello twice: the second is a replay.
TEST_F(EncryptionTest, ReplayedResumptionIsRefused) {
  auto c = *NewClient(ClientText("xorpub", "0rtt", Chain::kBoth));
  auto s = *NewServer(ServerText("xorpub", "600s", Chain::kBoth), io.get_executor());
  auto p = Connect(c, s);
  ExpectRoundTrip(p);
  auto r = Connect(c, s, "payload");
  ExpectRoundTrip(r, "payload");
  std::string hello = r.clientWire->writes.at(0);
  auto replay = RunCo(io, s->Handshake(testing::ScriptedConn::Make(io.get_executor(), hello)));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Message(), "replay detected");
  s->Close();
}

// An unknown ticket brings noise, the client learns that its ticket was
// refused, and its next connection is a full handshake.
TEST_F(EncryptionTest, UnknownTicketNeedsANewHandshake) {
  auto c = *NewClient(ClientText("random", "0rtt", Chain::kX25519));
  auto s = *NewServer(ServerText("random", "600s", Chain::kX25519), io.get_executor());
  auto p = Connect(c, s);
  ExpectRoundTrip(p);
  ASSERT_TRUE(c->HasTicket());
  auto other = *NewServer(ServerText("random", "600s", Chain::kX25519), io.get_executor());
  auto r = Connect(c, other, "payload");
  ASSERT_FALSE(r.server);
  EXPECT_EQ(r.serverErr.Message(), "expired ticket");
  ASSERT_EQ(r.serverWire->writes.size(), 1u);
  size_t noise = r.serverWire->writes[0].size();
  EXPECT_GE(noise, 1279u);
  EXPECT_LE(noise, 2278u);
  std::array<uint8_t, 64> b{};
  auto rr = RunCo(io, r.client->Read(b));
  EXPECT_EQ(rr.ec, make_error_code(Errc::new_handshake_needed));
  EXPECT_FALSE(c->HasTicket());
  auto next = Connect(c, other);
  EXPECT_GT(next.clientWire->writes.at(0).size(), 16 + 32 + 1266u);
  ExpectRoundTrip(next);
  s->Close();
  other->Close();
}

// "600s": lifetimes 300 to 594 s, each ticket filed under
// (issue time + 600) / 60 + 2 and purged by the cleanup of that minute.
TEST_F(EncryptionTest, TicketWindowsAndCleanup) {
  int64_t t0 = 1700000000;
  std::atomic<int64_t> now{t0};
  SetHooksForTest({{}, [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); }});
  struct Case {
    std::string window;
    int lo, hi;
  } cases[] = {{"600s", 300, 594}, {"300-600s", 300, 599}};
  for (const auto& w : cases) {
    now = t0;
    auto s = *NewServer(ServerText("native", w.window, Chain::kX25519), io.get_executor());
    for (int i = 0; i < 6; i++) {
      auto c = *NewClient(ClientText("native", "0rtt", Chain::kX25519));
      auto p = Connect(c, s);
      ASSERT_TRUE(p.client && p.server);
      auto t = c->TicketForTest();
      int life = t[0] << 8 | t[1];
      EXPECT_GE(life, w.lo);
      EXPECT_LE(life, w.hi);
      EXPECT_EQ(s->FiledMinuteForTest(t), (t0 + 600) / 60 + 2);
      now = t0 + life;
      EXPECT_FALSE(c->HasTicket());
      now = t0;
    }
    EXPECT_EQ(s->TicketCountForTest(), 6u);
    now = ((t0 + 600) / 60 + 1) * 60;
    EXPECT_TRUE(s->CleanupOnce());
    EXPECT_EQ(s->TicketCountForTest(), 6u);
    now = ((t0 + 600) / 60 + 2) * 60;
    EXPECT_TRUE(s->CleanupOnce());
    EXPECT_EQ(s->TicketCountForTest(), 0u);
    s->Close();
    EXPECT_FALSE(s->CleanupOnce());
  }
  auto zero = *NewServer(ServerText("native", "0s", Chain::kX25519), io.get_executor());
  auto c = *NewClient(ClientText("native", "0rtt", Chain::kX25519));
  auto p = Connect(c, zero);
  ASSERT_TRUE(p.server);
  EXPECT_EQ(zero->TicketCountForTest(), 0u);
  auto t = c->TicketForTest();
  EXPECT_EQ(t, (std::array<uint8_t, 16>{}));
}

// Handshakes on one pair of instances from several threads at once: tickets
// are stored, used and filed under the instances' locks.
TEST(VlessEncryptionThreads, ConcurrentHandshakesShareTheInstances) {
  auto c = *NewClient(ClientText("random", "0rtt", Chain::kX25519));
  asio::io_context serverIo;
  auto s = *NewServer(ServerText("random", "600s", Chain::kX25519), serverIo.get_executor());
  std::atomic<int> ok{0};
  auto run = [&] {
    asio::io_context io;
    for (int i = 0; i < 4; i++) {
      auto tcp = testing::MakeTcpPair(io);
      auto serve = [](std::shared_ptr<ServerInstance> s, net::ConnPtr conn) -> asio::awaitable<bool> {
        auto r = co_await s->Handshake(conn);
        if (!r) co_return false;
        std::array<uint8_t, 4> b{};
        if (auto awaited = co_await net::ReadFull(**r, b)) co_return false;
        co_return !(co_await (*r)->Write(b)).ec;
      };
      bool served = false;
      asio::co_spawn(io, serve(s, tcp.server), [&](std::exception_ptr, bool v) { served = v; });
      auto client = [](std::shared_ptr<ClientInstance> c, net::ConnPtr conn) -> asio::awaitable<bool> {
        auto r = co_await c->Handshake(conn);
        if (!r) co_return false;
        if (auto awaited = co_await (*r)->Write(B("ping")); awaited.ec) co_return false;
        std::array<uint8_t, 4> b{};
        co_return !co_await net::ReadFull(**r, b);
      };
      bool talked = RunCo(io, client(c, tcp.client));
      io.run_for(std::chrono::seconds(5));  // until the server side is done
      io.restart();
      if (talked && served) ok++;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(run);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_GE(s->TicketCountForTest(), 1u);
  s->Close();
}

// The byte list keeps what was read until the first sealed value opens.
TEST_F(EncryptionTest, ServerByteListIsEmptiedOnceTheHelloAuthenticates) {
  auto s = *NewServer(ServerText("native", "0s", Chain::kX25519), io.get_executor());
  std::string junk(16 + 32 + 18, 'j');
  std::vector<uint8_t> seen;
  auto r = RunCo(io, s->Handshake(testing::ScriptedConn::Make(io.get_executor(), junk), &seen));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen.size(), junk.size());

  auto c = *NewClient(ClientText("native", "1rtt", Chain::kX25519));
  auto tcp = testing::MakeTcpPair(io);
  std::vector<uint8_t> seen2;
  bool done = false;
  auto serve = [](std::shared_ptr<ServerInstance> s, net::ConnPtr c, std::vector<uint8_t>& seen,
                  bool& done) -> asio::awaitable<void> {
    auto r = co_await s->Handshake(c, &seen);
    EXPECT_TRUE(r);
    done = true;
  };
  asio::co_spawn(io, serve(s, tcp.server, seen2, done), asio::detached);
  auto cr = RunCo(io, c->Handshake(tcp.client));
  ASSERT_TRUE(cr);
  while (!done) io.run_one();
  EXPECT_TRUE(seen2.empty());
}

}  // namespace
}  // namespace veltrane::vless::encryption
