#include "core/transport/shadowsocks/ss2022/ss2022.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/common/runtime/runtime.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace veltrane::transport::shadowsocks::ss2022 {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }

// The records of the fixture's file, each field as written.
struct Record {
  std::map<std::string, std::string> f;
  Bytes Get(const std::string& k) const { return Hex(f.at(k)); }
  std::string Text(const std::string& k) const { return Str(Get(k)); }
};

std::vector<Record> LoadVectors() {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/tests/shadowsocks/ss2022_vectors.txt");
  if (!in) throw std::runtime_error("missing ss2022_vectors.txt");
  std::vector<Record> out;
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      open = false;
      continue;
    }
    if (!open) out.emplace_back();
    open = true;
    auto eq = line.find('=');
    out.back().f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Hands out the given bytes, in order, as the random source.
struct Script {
  std::shared_ptr<Bytes> bytes = std::make_shared<Bytes>();
  std::shared_ptr<size_t> at = std::make_shared<size_t>(0);
  void Add(const Bytes& b) { bytes->insert(bytes->end(), b.begin(), b.end()); }
  RandFunc Func() const {
    return [b = bytes, at = at](std::span<uint8_t> out) {
      for (auto& x : out) x = *at < b->size() ? (*b)[(*at)++] : 0;
    };
  }
  bool UsedUp() const { return *at == bytes->size(); }
};

TimeFunc At(int64_t t) {
  return [t] { return std::chrono::system_clock::time_point(std::chrono::seconds(t)); };
}

CipherPtr Make(const Record& r, RandFunc rand = {}, int64_t skew = 0) {
  auto c = Cipher::New(r.Text("method"), r.Text("password"), At(std::stoll(r.f.at("time")) + skew), std::move(rand));
  if (!c) throw std::runtime_error(c.error().Message());
  return *c;
}

asio::awaitable<std::pair<std::string, std::error_code>> ReadAll(net::Conn& c, size_t bufSize = 4096) {
  std::string out;
  std::vector<uint8_t> b(bufSize);
  for (;;) {
    auto r = co_await c.Read(b);
    out.append(reinterpret_cast<char*>(b.data()), r.n);
    if (r.ec) co_return std::pair{out, r.ec};
  }
}

Bytes Be16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

class FixtureTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::vector<Record> vectors = LoadVectors();
  std::vector<const Record*> Kind(const std::string& k) const {
    std::vector<const Record*> out;
    for (const auto& r : vectors)
      if (r.Text("kind") == k) out.push_back(&r);
    return out;
  }
};

// Our client writes the fixture's request bytes (the early form and the
// padded header alone), and the server side parses them in reads of any
// size.
TEST_F(FixtureTest, Requests) {
  auto recs = Kind("tcp-request");
  ASSERT_EQ(recs.size(), 12u);
  for (const Record* r : recs) {
    SCOPED_TRACE(r->Text("method") + (r->Get("payload").empty() ? " padded" : " early"));
    Bytes payload = r->Get("payload"), more = r->Get("more"), padding = r->Get("padding");
    Script rand;
    rand.Add(r->Get("salt"));
    if (!padding.empty()) {
      rand.Add(Be16(padding.size() - 1));
      rand.Add(padding);
    }
    auto out = ScriptedConn::Make(io.get_executor(), "");
    auto c = std::make_shared<ClientConn>(out, Make(*r, rand.Func()), r->Get("dest"));
    RunCo(io, [&]() -> asio::awaitable<void> {
      if (payload.empty()) {
        EXPECT_FALSE(co_await c->WriteHeader());
      } else {
        EXPECT_EQ((co_await c->Write(payload)).n, payload.size());
      }
      EXPECT_EQ((co_await c->Write(more)).n, more.size());
    }());
    EXPECT_TRUE(rand.UsedUp());
    EXPECT_EQ(out->Written(), r->Text("wire"));

    for (std::vector<size_t> chunks : {std::vector<size_t>{}, {1, 7, 3, 40, 2, 100}}) {
      ScriptedConn::Options opt;
      opt.chunks = chunks;
      auto in = ScriptedConn::Make(io.get_executor(), r->Text("wire"), opt);
      SaltFilter salts;
      auto s = RunCo(io, Accept(in, Make(*r), salts));
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->Destination(), r->Get("dest"));
      auto [got, ec] = RunCo(io, ReadAll(**s, 5));
      EXPECT_TRUE(IsEOFCode(ec)) << ec.message();
      EXPECT_EQ(got, Str(payload) + Str(more));
    }
  }
}

// Our server writes the fixture's response to a request, and our client
// reads it, checking the echoed request salt.
TEST_F(FixtureTest, Responses) {
  auto recs = Kind("tcp-response");
  ASSERT_EQ(recs.size(), 6u);
  for (const Record* r : recs) {
    SCOPED_TRACE(r->Text("method"));
    Script rand;
    rand.Add(r->Get("salt"));
    auto out = ScriptedConn::Make(io.get_executor(), "");
    ServerConn s(out, Make(*r, rand.Func()), nullptr, r->Get("request-salt"), {});
    Bytes first = r->Get("payload"), more = r->Get("more");
    RunCo(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ((co_await s.Write({})).n, 0u);  // nothing before the first bytes
      EXPECT_EQ((co_await s.Write(first)).n, first.size());
      EXPECT_EQ((co_await s.Write(more)).n, more.size());
    }());
    EXPECT_EQ(out->Written(), r->Text("wire"));

    Script crand;
    crand.Add(r->Get("request-salt"));
    ScriptedConn::Options opt;
    opt.chunks = {3, 1, 50, 9};
    auto in = ScriptedConn::Make(io.get_executor(), r->Text("wire"), opt);
    ClientConn c(in, Make(*r, crand.Func()), {3, 1, 'x', 0, 80});
    auto [got, ec] = RunCo(io, ReadAll(c, 7));
    EXPECT_TRUE(IsEOFCode(ec)) << ec.message();
    EXPECT_EQ(got, Str(first) + Str(more));
  }
}

// Datagrams both ways: our packer makes the fixture's first packets of a
// session, our openers take all of them (padded ones too).
TEST_F(FixtureTest, Datagrams) {
  auto recs = Kind("udp-client");
  auto replies = Kind("udp-server");
  ASSERT_EQ(recs.size(), 12u);
  ASSERT_EQ(replies.size(), 12u);
  recs.insert(recs.end(), replies.begin(), replies.end());
  for (const Record* r : recs) {
    bool reply = r->Text("kind") == "udp-server";
    SCOPED_TRACE(r->Text("method") + (reply ? " reply " : " request ") + r->f.at("packet"));
    Bytes session = r->Get("session"), addr = r->Get("addr"), payload = r->Get("payload"), wire = r->Get("wire");
    uint64_t sid = LoadBE64(session.data()), pid = LoadBE64(r->Get("packet").data());
    std::optional<uint64_t> client;
    if (reply) client = LoadBE64(r->Get("client-session").data());
    if (pid == 0) {
      Script rand;
      rand.Add(r->Get("nonce"));
      auto cipher = Make(*r, rand.Func());
      auto key = cipher->SessionAead(session);
      Bytes out(2048);
      auto n = cipher->PackPacket(out, sid, pid, client, addr, payload, 0, key.get());
      ASSERT_TRUE(n) << n.error().Message();
      out.resize(*n);
      EXPECT_EQ(out, wire);
    }
    Bytes pkt = wire;
    auto p = Make(*r)->OpenPacket(pkt, reply, {});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->session, sid);
    EXPECT_EQ(p->packet, pid);
    if (reply) { EXPECT_EQ(p->clientSession, *client); }
    EXPECT_EQ(Bytes(p->addr.begin(), p->addr.end()), addr);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
    // A reply read as a request (or the other way) is refused.
    pkt = wire;
    auto wrong = Make(*r)->OpenPacket(pkt, !reply, {});
    EXPECT_FALSE(wrong);
  }
}

// The client's reply reader: our session only, each packet id once, the
// time within 30 s either way.
TEST_F(FixtureTest, ClientRefusesReplaysOtherSessionsAndStaleReplies) {
  for (const Record* r : Kind("udp-server")) {
    SCOPED_TRACE(r->Text("method") + " " + r->f.at("packet"));
    const Bytes wire = r->Get("wire");
    struct Case {
      Bytes session;
      int64_t skew;
      std::error_code want;
    } const cases[] = {
        {r->Get("client-session"), 0, {}},
        {r->Get("client-session"), 30, {}},
        {r->Get("client-session"), -30, {}},
        {r->Get("client-session"), 31, Errc::bad_timestamp},
        {r->Get("client-session"), -31, Errc::bad_timestamp},
        {Bytes(8, 0x55), 0, Errc::bad_session},
    };
    for (const auto& c : cases) {
      Script rand;
      rand.Add(c.session);
      ClientPacketConn pc(nullptr, Make(*r, rand.Func(), c.skew), net::Address());
      Bytes pkt = wire;
      auto got = pc.Receive(pkt);
      if (c.want) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Code(), c.want) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->second.String(), "1.2.3.4:53");
      pkt = wire;
      auto again = pc.Receive(pkt);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Code(), make_error_code(Errc::packet_replayed));
    }
  }
}

// The server's request reader: a salt once, the time within 30 s, a header
// that opens, and a client salt echoed in the response.
TEST_F(FixtureTest, ServerRefusesReplaysStaleAndDamagedRequests) {
  for (const Record* r : Kind("tcp-request")) {
    SCOPED_TRACE(r->Text("method"));
    const std::string wire = r->Text("wire");
    auto accept = [&](const std::string& w, int64_t skew, SaltFilter& salts) {
      return RunCo(io, Accept(ScriptedConn::Make(io.get_executor(), w), Make(*r, {}, skew), salts));
    };
    SaltFilter shared;
    EXPECT_TRUE(accept(wire, 0, shared));
    auto replay = accept(wire, 5, shared);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().Message(), "salt not unique");
    for (int64_t skew : {30, -30}) {
      SaltFilter fresh;
      EXPECT_TRUE(accept(wire, skew, fresh)) << skew;
    }
    for (int64_t skew : {31, -31}) {
      SaltFilter fresh;
      auto stale = accept(wire, skew, fresh);
      ASSERT_FALSE(stale);
      EXPECT_EQ(stale.error().Code(), make_error_code(Errc::bad_timestamp));
      // A refused header leaves its salt unused.
      EXPECT_TRUE(accept(wire, 0, fresh));
    }
    size_t ks = r->Get("salt").size();
    for (size_t at : {size_t(0), ks + 3, ks + 11 + 16 + 2}) {
      std::string bad = wire;
      bad[at] = char(bad[at] ^ 0x20);
      SaltFilter fresh;
      auto e = accept(bad, 0, fresh);
      ASSERT_FALSE(e) << at;
      EXPECT_EQ(e.error().Code(), make_error_code(Errc::open_failed)) << at;
    }
    SaltFilter fresh;
    auto cut = accept(wire.substr(0, ks + 20), 0, fresh);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Code(), make_error_code(NetErrc::unexpected_eof));
  }
  for (const Record* r : Kind("tcp-response")) {
    Script rand;
    Bytes other = r->Get("request-salt");
    other[0] ^= 1;
    rand.Add(other);
    ClientConn c(ScriptedConn::Make(io.get_executor(), r->Text("wire")), Make(*r, rand.Func()), {3, 1, 'x', 0, 80});
    std::vector<uint8_t> b(100);
    EXPECT_EQ(RunCo(io, c.Read(b)).ec, make_error_code(Errc::bad_request_salt));
  }
}

// A read that times out inside the salt, the header, the first chunk or a
// later chunk keeps what it had, and the next read resumes.
TEST_F(FixtureTest, TimedOutReadsLoseNothing) {
  const Record* r = Kind("tcp-response")[0];
  const std::string wire = r->Text("wire");
  size_t ks = r->Get("salt").size();
  auto pair = veltrane::testing::MakeTcpPair(io);
  Script rand;
  rand.Add(r->Get("request-salt"));
  ClientConn c(pair.client, Make(*r, rand.Func()), {3, 1, 'x', 0, 80});
  std::string got;
  size_t sent = 0;
  for (size_t cut : {ks - 3, ks + 10, ks + 1 + 8 + ks + 2 + 16 + 5, wire.size() - 40, wire.size()}) {
    RunCo(io, [&]() -> asio::awaitable<void> {
      co_await pair.server->Write({reinterpret_cast<const uint8_t*>(wire.data()) + sent, cut - sent});
    }());
    sent = cut;
    for (;;) {
      c.SetReadDeadline(net::Clock::now() + 100ms);
      std::vector<uint8_t> b(1000);
      auto res = RunCo(io, c.Read(b));
      if (res.ec) {
        EXPECT_TRUE(IsTimeoutCode(res.ec)) << res.ec.message();
        break;
      }
      got.append(reinterpret_cast<char*>(b.data()), res.n);
    }
  }
  EXPECT_EQ(got, r->Text("payload") + r->Text("more"));
}

// Long writes: 65535-byte chunks; a first write longer than the header's
// room continues in chunks.
TEST_F(FixtureTest, LongWritesSplitAtTheChunkLimit) {
  const Record* r = Kind("tcp-request")[0];
  auto pair = veltrane::testing::MakeTcpPair(io);
  auto cipher = Make(*r);
  Bytes big(200000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  auto c = std::make_shared<ClientConn>(pair.client, cipher, r->Get("dest"));
  runtime::Spawn(io.get_executor(), [](std::shared_ptr<ClientConn> c, Bytes big) -> asio::awaitable<void> {
    co_await c->Write(big);
    co_await c->Write(big);
    c->Close();
  }(c, big), "writer");
  SaltFilter salts;
  auto s = RunCo(io, Accept(pair.server, cipher, salts));
  ASSERT_TRUE(s);
  auto [got, ec] = RunCo(io, ReadAll(**s, 100000));
  EXPECT_TRUE(IsEOFCode(ec));
  EXPECT_EQ(got, Str(big) + Str(big));
}

// A relay waits to read with no buffer held: the client's wait sends the
// header first (the server may be the one to speak first), and a wait while
// opened bytes are still to be read returns at once.
TEST_F(FixtureTest, WaitsToReadAfterTheHeaderAndNotPastHeldBytes) {
  const Record* r = Kind("tcp-request")[0];
  auto pair = veltrane::testing::MakeTcpPair(io);
  auto cipher = Make(*r);
  auto c = std::make_shared<ClientConn>(pair.client, cipher, r->Get("dest"));
  ASSERT_TRUE(c->WaitsReadable());
  // The server answers once a header is in, and nothing but the wait sends one.
  std::shared_ptr<ServerConn> server;
  runtime::Spawn(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        SaltFilter salts;
        auto s = co_await Accept(pair.server, cipher, salts);
        if (!s) co_return;
        server = *s;
        const std::string banner = "banner first, then more";
        co_await server->Write({reinterpret_cast<const uint8_t*>(banner.data()), banner.size()});
      }(),
      "server");
  c->SetReadDeadline(net::Clock::now() + 5s);
  std::error_code waited = RunCo(io, c->WaitReadable());
  ASSERT_FALSE(waited) << waited.message();
  ASSERT_TRUE(server) << "the header did not come";
  Bytes b(6);
  auto res = RunCo(io, c->Read(b));
  ASSERT_FALSE(res.ec) << res.ec.message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), res.n), "banner");
  // The rest of the chunk is held: nothing more comes from the socket, yet
  // the wait is over at once.
  c->SetReadDeadline(net::Clock::now() + 2s);
  EXPECT_FALSE(RunCo(io, c->WaitReadable()));
  auto [rest, ec] = RunCo(io, [&]() -> asio::awaitable<std::pair<std::string, std::error_code>> {
    Bytes more(100);
    auto m = co_await c->Read(more);
    co_return std::pair{std::string(reinterpret_cast<char*>(more.data()), m.n), m.ec};
  }());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(rest, " first, then more");
}

TEST(CipherTest, KeyErrors) {
  std::string k16 = base64::Encode(std::string(16, 'k')), k32 = base64::Encode(std::string(32, 'k'));
  struct Case {
    const char* method;
    std::string password;
    std::string want;  // empty: accepted
  } const cases[] = {
      {"2022-blake3-aes-128-gcm", "", "missing psk"},
      {"2022-blake3-aes-128-gcm", "not base64!", "decode psk: illegal base64 data at input byte 3"},
      {"2022-blake3-aes-128-gcm", k32, "key size error: need 16 bytes"},
      {"2022-blake3-chacha20-poly1305", k16, "key size error: need 32 bytes"},
      {"2022-blake3-aes-256-ccm", k16, "key size error: need 32 bytes"},
      {"2022-blake3-aes-128-ccm", k16, ""},
      {"2022-blake3-chacha8-poly1305", k32, ""},
  };
  for (const auto& c : cases) {
    auto got = Cipher::New(c.method, c.password, {});
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.method;
      continue;
    }
    ASSERT_FALSE(got) << c.method;
    EXPECT_EQ(got.error().Message(), c.want);
    // The key never shows in the error.
    if (!c.password.empty()) { EXPECT_EQ(got.error().Message().find(c.password), std::string::npos); }
  }
}

// The PSKs of an identity-header record's password.
std::vector<std::string> Psks(const Record& r) {
  std::vector<std::string> out;
  std::string pw = r.Text("password");
  for (size_t at = 0;;) {
    size_t colon = pw.find(':', at);
    out.push_back(pw.substr(at, colon - at));
    if (colon == std::string::npos) return out;
    at = colon + 1;
  }
}
Bytes Raw(const std::string& b64) {
  auto d = base64::Decode(b64);
  return Bytes(d->begin(), d->end());
}
CipherPtr Users(const Record& r, const std::string& own, std::vector<std::string> users) {
  auto c = Cipher::NewWithUsers(r.Text("method"), own, users, At(std::stoll(r.f.at("time"))));
  if (!c) throw std::runtime_error(c.error().Message());
  return *c;
}

// Identity headers: our client writes the fixture's streams and datagrams
// for one and two identity PSKs; a server with users takes the user's
// (after a relay took the first header off, for two), and refuses a user it
// does not have.
TEST_F(FixtureTest, IdentityHeaders) {
  auto streams = Kind("tcp-request-eih"), packets = Kind("udp-client-eih");
  ASSERT_EQ(streams.size(), 8u);
  ASSERT_EQ(packets.size(), 8u);
  const std::string other = base64::Encode(std::string(16, 'o')), other32 = base64::Encode(std::string(32, 'o'));
  for (const Record* r : streams) {
    const auto psks = Psks(*r);
    const size_t hops = r->Get("hops")[0], ks = Raw(psks[0]).size();
    SCOPED_TRACE(r->Text("method") + " " + std::to_string(hops));
    ASSERT_EQ(psks.size(), hops + 1);
    Bytes payload = r->Get("payload"), more = r->Get("more");
    Script rand;
    rand.Add(r->Get("salt"));
    auto client = Cipher::NewClient(r->Text("method"), r->Text("password"), At(std::stoll(r->f.at("time"))),
                                    rand.Func());
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->IdentityHeadersSize(), 16 * hops);
    auto out = ScriptedConn::Make(io.get_executor(), "");
    auto c = std::make_shared<ClientConn>(out, *client, r->Get("dest"));
    RunCo(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ((co_await c->Write(payload)).n, payload.size());
      EXPECT_EQ((co_await c->Write(more)).n, more.size());
    }());
    EXPECT_EQ(out->Written(), r->Text("wire"));

    // The last server on the way sees the salt and its own header only.
    std::string wire = r->Text("wire");
    const std::string salt = wire.substr(0, ks);
    for (size_t h = 0; h + 1 < hops; h++) {
      // A relay finds the next hop by its header.
      auto relay = Users(*r, psks[h], {psks[h + 1]});
      auto next = relay->UserOf(Bytes(salt.begin(), salt.end()), reinterpret_cast<const uint8_t*>(wire.data()) + ks);
      EXPECT_TRUE(next);
      wire = salt + wire.substr(ks + 16);
    }
    auto last = Users(*r, psks[hops - 1], {ks == 16 ? other : other32, psks[hops]});
    SaltFilter salts;
    auto s = RunCo(io, Accept(ScriptedConn::Make(io.get_executor(), wire), last, salts));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->Destination(), r->Get("dest"));
    auto [got, ec] = RunCo(io, ReadAll(**s, 9));
    EXPECT_TRUE(IsEOFCode(ec)) << ec.message();
    EXPECT_EQ(got, Str(payload) + Str(more));
    // Without that user the stream is refused.
    SaltFilter fresh;
    auto refused = RunCo(io, Accept(ScriptedConn::Make(io.get_executor(), wire),
                                    Users(*r, psks[hops - 1], {ks == 16 ? other : other32}), fresh));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), make_error_code(Errc::unknown_user));
  }
  for (const Record* r : packets) {
    const auto psks = Psks(*r);
    const size_t hops = r->Get("hops")[0];
    SCOPED_TRACE(r->Text("method") + " " + std::to_string(hops));
    Bytes session = r->Get("session"), addr = r->Get("addr"), payload = r->Get("payload"), wire = r->Get("wire");
    uint64_t sid = LoadBE64(session.data());
    auto client = *Cipher::NewClient(r->Text("method"), r->Text("password"), At(std::stoll(r->f.at("time"))));
    auto key = client->SessionAead(session);
    Bytes out(2048);
    auto n = client->PackPacket(out, sid, 0, std::nullopt, addr, payload, 0, key.get());
    ASSERT_TRUE(n) << n.error().Message();
    out.resize(*n);
    EXPECT_EQ(out, wire);

    // A relay re-encrypts the separate header for the next hop and takes
    // its identity header off.
    Bytes pkt = wire;
    for (size_t h = 0; h + 1 < hops; h++) {
      crypto::AesBlock mine(Raw(psks[h])), next(Raw(psks[h + 1]));
      mine.Decrypt(pkt.data(), pkt.data());
      next.Encrypt(pkt.data(), pkt.data());
      pkt.erase(pkt.begin() + 16, pkt.begin() + 32);
    }
    const Bytes relayed = pkt;
    auto last = Users(*r, psks[hops - 1], {psks[hops]});
    auto p = last->OpenPacket(pkt, false, {});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->session, sid);
    ASSERT_TRUE(p->user);
    EXPECT_EQ(Bytes(p->addr.begin(), p->addr.end()), addr);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);
    pkt = relayed;
    Bytes own = Raw(psks[0]);
    auto refused = Users(*r, psks[hops - 1], {base64::Encode(std::string(own.size(), 'o'))})->OpenPacket(pkt, false, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), make_error_code(Errc::unknown_user));
  }
}

// Several PSKs: each must decode and have the key size; ChaCha forms have
// no identity headers. The keys never show in the errors.
TEST(CipherTest, IdentityKeyErrors) {
  std::string k16 = base64::Encode(std::string(16, 'k')), k32 = base64::Encode(std::string(32, 'k'));
  struct Case {
    const char* method;
    std::string password;
    std::string want;
  } const cases[] = {
      {"2022-blake3-aes-128-gcm", k16 + ":" + k16 + ":" + k16, ""},
      {"2022-blake3-aes-128-gcm", k16 + ":" + k32, "key size error: need 16 bytes"},
      {"2022-blake3-aes-128-gcm", k32 + ":" + k16, "key size error: need 16 bytes"},
      {"2022-blake3-aes-256-gcm", k32 + ":!!!!:" + k32, "decode psk: illegal base64 data at input byte 0"},
      {"2022-blake3-aes-256-gcm", ":" + k32, "missing psk"},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32,
       "identity headers need an AES method, not 2022-blake3-chacha20-poly1305"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto got = Cipher::NewClient(c.method, c.password, {});
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->IdentityHeadersSize(), 32u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(got.error().Message().find(k16), std::string::npos);
    EXPECT_EQ(got.error().Message().find(k32), std::string::npos);
  }
  // A single PSK is the plain form; the server's own password is one PSK.
  EXPECT_EQ((*Cipher::NewClient("2022-blake3-aes-128-gcm", k16, {}))->IdentityHeadersSize(), 0u);
  EXPECT_FALSE(Cipher::New("2022-blake3-aes-128-gcm", k16 + ":" + k16, {}));
  EXPECT_EQ(Cipher::NewWithUsers("2022-blake3-aes-128-gcm", k16, {k32}, {}).error().Message(),
            "key size error: need 16 bytes");
}

// Stamps from the wire are any 64-bit value.
TEST(CipherTest, WindowTakesAnyStamp) {
  auto c = *Cipher::New("2022-blake3-aes-128-gcm", base64::Encode(std::string(16, 'k')), At(1700000000));
  for (uint64_t ts : {uint64_t(0), uint64_t(1) << 63, ~uint64_t(0), uint64_t(1700000031), uint64_t(1699999969)})
    EXPECT_FALSE(c->InWindow(ts)) << ts;
  for (uint64_t ts : {uint64_t(1700000030), uint64_t(1699999970)}) EXPECT_TRUE(c->InWindow(ts)) << ts;
}

TEST(ReplayWindowTest, OldRepeatedAndFarAheadIds) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(10));
  EXPECT_FALSE(w.Accept(10));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_FALSE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3000));
  EXPECT_FALSE(w.Accept(900));   // more than 2048 behind
  EXPECT_TRUE(w.Accept(2999));   // within the window, not seen
  EXPECT_TRUE(w.Accept(1000000));
  EXPECT_FALSE(w.Accept(3000));
  EXPECT_TRUE(w.Accept(1000000 - 2047));
  EXPECT_FALSE(w.Accept(1000000 - 2048));
}

}  // namespace
}  // namespace veltrane::transport::shadowsocks::ss2022
