// Restls pieces without a real site: the script parser, the wire format
// pinned by vectors computed apart from this code (python3 hashlib/hmac),
// the records a script shapes, answers and the minimum record length, tag
// failures, and the settings.
#include "core/transport/restls/restls.h"
#include "core/transport/restls/wire.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::restls {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<size_t> RecordLengths(const std::string& s) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    const size_t n = size_t(uint8_t(s[at + 3])) << 8 | uint8_t(s[at + 4]);
    out.push_back(n);
    at += 5 + n;
  }
  return out;
}

TEST(RestlsScript, ParsesItemsAndNamesTheBadOne) {
  auto d = ParseScript("");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 6u);
  EXPECT_EQ((*d)[0].Len, 300);
  EXPECT_EQ((*d)[0].Spread, 100);
  EXPECT_FALSE((*d)[0].Symmetric);
  EXPECT_EQ((*d)[0].Answers, 1);
  EXPECT_TRUE((*d)[1].Symmetric);

  auto s = ParseScript(" 250 , 16384~0<255,1?7 ");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].Len, 250);
  EXPECT_EQ((*s)[1].Answers, 255);
  EXPECT_EQ((*s)[2].Spread, 7);

  const std::pair<const char*, const char*> bad[] = {
      {"300,,400", "restls: invalid script item \"\": empty item"},
      {"0", "restls: invalid script item \"0\": length must be 1 to 16384"},
      {"16385", "restls: invalid script item \"16385\": length must be 1 to 16384"},
      {"300<256", "restls: invalid script item \"300<256\": answers after '<' must be 0 to 255"},
      {"300~x", "restls: invalid script item \"300~x\": random range must be 0 to 16384"},
      {"-5", "restls: invalid script item \"-5\": length must be 1 to 16384"},
      {"300<1<2", "restls: invalid script item \"300<1<2\": answers after '<' must be 0 to 255"},
  };
  for (const auto& [text, err] : bad) {
    auto r = ParseScript(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), err);
  }
}

TEST(RestlsWire, MatchesIndependentVectors) {
  const auto key = wire::PasswordKey("secret");
  std::array<uint8_t, 32> cr{}, sr{};
  for (int i = 0; i < 32; ++i) {
    cr[i] = uint8_t(i);
    sr[i] = uint8_t(32 + i);
  }
  auto k = wire::DeriveKeys(key, cr, sr);
  EXPECT_EQ(Hex(k.c2s), "30a629b24455fb5510cd9ec790a9590d6d925123b6dc3cd648ac69f31f0d02c0");
  EXPECT_EQ(Hex(k.s2c), "f8dbd06e59144fc80a72cca292f389b55a3bc6d381733c69a6d854b31708c915");

  std::vector<uint8_t> rec;
  const std::string data = "hello";
  wire::Seal(k.c2s, 5, wire::kAnswer, 3, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0, rec);
  EXPECT_EQ(Hex(rec), "170303001933f3b76f991f85e402c2511366edb64b11fd0ec068656c6c6f");
  auto o = wire::Open(k.c2s, 5, rec);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->cmd, wire::kAnswer);
  EXPECT_EQ(o->arg, 3);
  EXPECT_EQ(std::string(rec.begin() + long(o->offset), rec.begin() + long(o->offset + o->length)), "hello");

  // A record that is not ours passes on unchanged (it is relayed).
  std::vector<uint8_t> other;
  wire::Seal(k.s2c, 5, 0, 0, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 3, other);
  const auto copy = other;
  EXPECT_FALSE(wire::Open(k.c2s, 5, other));
  EXPECT_EQ(other, copy);

  std::vector<uint8_t> hello = {1, 0, 0, 100};
  for (int i = 0; i < 100; ++i) hello.push_back(uint8_t(i));
  hello[38] = 32;
  EXPECT_EQ(Hex(wire::HelloTag(key, hello)), "edd281a13019b605f907abcba826d016");
}

TEST(RestlsWire, HelloTagBindsEveryByte) {
  const auto key = wire::PasswordKey("secret");
  std::vector<uint8_t> rec = {22, 3, 1, 0, 104, 1, 0, 0, 100};
  for (int i = 0; i < 100; ++i) rec.push_back(uint8_t(i * 3));
  rec[5 + 38] = 32;
  ASSERT_FALSE(wire::SealHello(key, std::span(rec).subspan(5)));
  EXPECT_TRUE(wire::HelloAuthenticated(key, rec));
  EXPECT_FALSE(wire::HelloAuthenticated(wire::PasswordKey("other"), rec));
  for (size_t at : {size_t(10), size_t(40), size_t(60), rec.size() - 1}) {
    auto flipped = rec;
    flipped[at] ^= 1;
    EXPECT_FALSE(wire::HelloAuthenticated(key, flipped)) << at;
  }
  // A hello with a shorter session id cannot carry the tag.
  auto short_id = rec;
  short_id[5 + 38] = 16;
  EXPECT_TRUE(wire::SealHello(key, std::span(short_id).subspan(5)));
}

TEST(RestlsWire, RetryRequestGivesNoServerRandom) {
  std::vector<uint8_t> sh = {22, 3, 3, 0, 40, 2, 0, 0, 36, 3, 3};
  const uint8_t retry[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
                             0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  sh.insert(sh.end(), retry, retry + 32);
  EXPECT_FALSE(wire::ServerRandom(sh));
  sh[20] ^= 1;
  ASSERT_TRUE(wire::ServerRandom(sh));
  EXPECT_EQ((*wire::ServerRandom(sh))[0], 0xCF);
}

TEST(RestlsWire, ServerHelloScanSkipsRetryAndPieces) {
  std::vector<uint8_t> retry = {22, 3, 3, 0, 40, 2, 0, 0, 36, 3, 3};
  const uint8_t r[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
                         0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  retry.insert(retry.end(), r, r + 32);
  retry.resize(5 + 40);
  std::vector<uint8_t> ccs = {20, 3, 3, 0, 1, 1};
  std::vector<uint8_t> hello = retry;
  for (int i = 0; i < 32; ++i) hello[11 + i] = uint8_t(i + 1);
  std::vector<uint8_t> stream;
  for (const auto* part : {&retry, &ccs, &hello})
    for (uint8_t b : *part) stream.push_back(b);
  for (size_t piece : {size_t(1), size_t(3), size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    wire::ServerHelloScanner scan;
    for (size_t at = 0; at < stream.size(); at += piece) {
      EXPECT_FALSE(scan.Random() && at < retry.size() + ccs.size());
      scan.Feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
    }
    ASSERT_TRUE(scan.Random());
    EXPECT_EQ((*scan.Random())[0], 1);
    EXPECT_EQ((*scan.Random())[31], 32);
  }
}

Keys TestKeys() {
  Keys k;
  k.c2s.fill(0x11);
  k.s2c.fill(0x22);
  return k;
}

Restls::Role MakeRole(bool client, std::string_view script, int minRecordLen = 0) {
  Restls::Role r;
  r.client = client;
  r.keys = TestKeys();
  r.script = *ParseScript(script);
  r.minRecordLen = minRecordLen;
  return r;
}

asio::awaitable<std::string> ReadN(net::ConnPtr c, size_t n) {
  std::string got;
  std::vector<uint8_t> b(70000);
  while (got.size() < n) {
    auto r = co_await c->Read(b);
    got.append(b.begin(), b.begin() + long(r.n));
    if (r.ec) break;
  }
  co_return got;
}

asio::awaitable<net::IoResult> WriteS(net::ConnPtr c, std::string s) {
  co_return co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(RestlsConn, ScriptShapesTheFirstRecordsAndAnswersAreSent) {
  asio::io_context io;
  // The client's records: the script's lengths, then full records.
  auto out = testing::ScriptedConn::Make(io.get_executor(), "");
  auto client = std::make_shared<Restls>(out, MakeRole(true, "300,400?0<2,60~0"));
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + i / 7);
  auto w = testing::RunCo(io, WriteS(client, data));
  ASSERT_FALSE(w.ec);
  EXPECT_EQ(w.n, data.size());
  const std::string wire_bytes = out->Written();
  EXPECT_EQ(RecordLengths(wire_bytes), (std::vector<size_t>{300, 400, 60, 16384, 16384, 6592}));

  // The server reads it all back and answers the second record twice, with
  // its own script's lengths; then its data obeys the minimum length.
  auto in = testing::ScriptedConn::Make(io.get_executor(), wire_bytes, {.chunks = {3, 700, 9}});
  auto server = std::make_shared<Restls>(in, MakeRole(false, "100,120<9", 500));
  EXPECT_EQ(testing::RunCo(io, ReadN(server, data.size())), data);
  ASSERT_FALSE(testing::RunCo(io, WriteS(server, "hi")).ec);
  EXPECT_EQ(RecordLengths(in->Written()), (std::vector<size_t>{100, 120, 500}));

  // The client takes the answers (no data) and the data.
  auto back = testing::ScriptedConn::Make(io.get_executor(), in->Written());
  auto client2 = std::make_shared<Restls>(back, MakeRole(true, "1"));
  EXPECT_EQ(testing::RunCo(io, ReadN(client2, 2)), "hi");
}

TEST(RestlsConn, TagFailures) {
  asio::io_context io;
  auto make = [&](bool client, const std::string& input) {
    return std::make_shared<Restls>(testing::ScriptedConn::Make(io.get_executor(), input), MakeRole(client, "30"));
  };
  // Two records from a server.
  auto srv_out = testing::ScriptedConn::Make(io.get_executor(), "");
  auto srv = std::make_shared<Restls>(srv_out, MakeRole(false, "30"));
  ASSERT_FALSE(testing::RunCo(io, WriteS(srv, "one")).ec);
  ASSERT_FALSE(testing::RunCo(io, WriteS(srv, "two")).ec);
  const std::string records = srv_out->Written();
  // The bytes of the first records of the stream.
  const auto lengths = RecordLengths(records);
  ASSERT_EQ(lengths.size(), 2u);
  auto first = [&](size_t) { return records.substr(0, 5 + lengths[0]); };
  const std::string late = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');

  struct Case {
    const char* name;
    bool client;
    std::string input;
    std::string want;
    bool authFails;
  };
  std::string flipped = records;
  flipped[records.size() - 1] ^= 1;
  const Case cases[] = {
      {"the client drops the site's late records", true, late + late + records, "onetwo", false},
      {"an untagged record after a tagged one", true, first(1) + late, "one", true},
      {"a flipped data byte", true, flipped, "one", true},
      {"the server drops nothing", false, late + records, "", true},
      // The second record cannot be the first: it is taken for the site's.
      {"records out of order", true, records.substr(first(1).size()) + first(1), "one", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = make(c.client, c.input);
    std::string got;
    std::error_code ec;
    std::vector<uint8_t> b(100);
    for (;;) {
      auto r = testing::RunCo(io, conn->Read(b));
      got.append(b.begin(), b.begin() + long(r.n));
      if (r.ec) {
        ec = r.ec;
        break;
      }
    }
    EXPECT_EQ(got, c.want);
    if (c.authFails) {
      EXPECT_EQ(ec, make_error_code(Errc::auth_failed));
      EXPECT_EQ(ec.message(), "restls: record authentication failed");
    }
  }
}

TEST(RestlsConfig, HintScriptAndIdentity) {
  auto c = NewRestlsConfig("site.test", "pw", "TLS13", "", "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->VersionHint, "tls13");
  ASSERT_TRUE((*c)->Lines);
  EXPECT_EQ((*c)->Lines->size(), 6u);
  EXPECT_TRUE((*c)->Identity.Empty());
  EXPECT_TRUE((*c)->RootCAs);
  EXPECT_TRUE((*c)->Time);
  const auto id = DefaultIdentity();
  EXPECT_EQ(id.Client, "Chrome");
  EXPECT_EQ(id.Version, "106");

  EXPECT_EQ((*NewRestlsConfig("s", "p", "tls12", "", "firefox"))->Identity.Client, "Firefox");
  EXPECT_EQ(NewRestlsConfig("s", "p", "tls14", "", "").error().Message(),
            "invalid version hint: should be either tls12 or tls13");
  EXPECT_EQ(NewRestlsConfig("s", "p", "tls13", "300,x", "").error().Message(),
            "restls: invalid script item \"x\": length must be 1 to 16384");
}

TEST(RestlsConfig, BadPinLeavesTheSettingsAlone) {
  auto c = *NewRestlsConfig("site.test", "pw", "tls13", "", "");
  for (const std::string& pin : {std::string("zz"), std::string("0011"), std::string(64, 'g')}) {
    SCOPED_TRACE(pin);
    EXPECT_TRUE(SetFingerprint(*c, pin, ""));
    EXPECT_FALSE(c->InsecureSkipVerify);
    EXPECT_FALSE(c->VerifyConnection);
  }
  EXPECT_FALSE(SetFingerprint(*c, std::string(64, 'a'), ""));
  EXPECT_TRUE(c->InsecureSkipVerify);
  EXPECT_TRUE(c->VerifyConnection);
}

}  // namespace
}  // namespace veltrane::transport::restls
