#include "core/transport/hysteria2/protocol.h"

#include "core/common/net/packet.h"
#include "core/transport/hysteria2/obfs.h"
#include "core/transport/hysteria2/realm.h"
#include "core/transport/hysteria2/stun.h"

#include "core/common/crypto/vectors_test.h"
#include "core/common/quic/quic.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::transport::hysteria2 {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
namespace testvec = veltrane::crypto::testvec;

std::string Str(const testvec::Bytes& b) { return {b.begin(), b.end()}; }

std::vector<testvec::Record> Kind(const std::string& kind) {
  std::vector<testvec::Record> out;
  for (auto& r : testvec::LoadFile("tests/vectors/hysteria2/hysteria2_vectors.txt"))
    if (Str(r.Get("kind")) == kind) out.push_back(r);
  return out;
}

std::shared_ptr<ScriptedConn> Chunked(asio::io_context& io, std::string in) {
  ScriptedConn::Options opt;
  opt.chunks = {1, 2, 3, 5, 8, 13, 200, 1};
  return ScriptedConn::Make(io.get_executor(), std::move(in), opt);
}

// The stream frames of tests/vectors/hysteria2: we write the same bytes and
// read them back when they arrive in uneven pieces.
TEST(Hysteria2FixtureTest, StreamFrames) {
  asio::io_context io;
  auto reqs = Kind("tcp-request"), resps = Kind("tcp-response");
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_EQ(resps.size(), 2u);
  for (auto& r : reqs) {
    const std::string wire = Str(r.Get("wire"));
    auto enc = EncodeTCPRequest(Str(r.Get("addr")), Str(r.Get("padding")));
    EXPECT_EQ(Str(enc), wire);
    ASSERT_EQ(wire.substr(0, 2), "\x44\x01");  // the frame type, which the server's hijacker takes
    auto c = Chunked(io, wire.substr(2));
    auto got = RunCo(io, ReadTCPRequest(*c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Str(r.Get("addr")));
    EXPECT_EQ(c->Consumed(), wire.size() - 2);
  }
  for (auto& r : resps) {
    const std::string wire = Str(r.Get("wire"));
    const bool ok = r.Get("ok")[0] == 1;
    EXPECT_EQ(Str(EncodeTCPResponse(ok, Str(r.Get("message")), Str(r.Get("padding")))), wire);
    auto c = Chunked(io, wire + "payload");
    auto got = RunCo(io, ReadTCPResponse(*c));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ok, ok);
    EXPECT_EQ(got->message, Str(r.Get("message")));
    EXPECT_EQ(c->Consumed(), wire.size());  // the payload after it stays unread
  }
}

TEST(Hysteria2FixtureTest, UDPMessagesAndFragments) {
  auto recs = Kind("udp");
  ASSERT_EQ(recs.size(), 3u);
  for (auto& r : recs) {
    UDPMessage m;
    auto s = r.Get("session"), p = r.Get("packet"), mx = r.Get("max");
    m.sessionID = uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
    m.packetID = uint16_t(p[0] << 8 | p[1]);
    m.address = Str(r.Get("addr"));
    m.data = r.Get("data");
    auto frags = FragUDPMessage(m, size_t(mx[0]) << 8 | mx[1]);
    ASSERT_TRUE(frags) << frags.error().Message();
    ASSERT_EQ(frags->size(), r.Count("wire"));
    Defragger d;
    std::optional<UDPMessage> whole;
    // Fed last first: order on the wire is not kept.
    for (size_t i = frags->size(); i-- > 0;) {
      EXPECT_EQ(Str((*frags)[i].Encode()), Str(r.Get("wire", i))) << i;
      auto parsed = ParseUDPMessage(r.Get("wire", i));
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_FALSE(whole);
      whole = d.Feed(std::move(*parsed));
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->sessionID, m.sessionID);
    EXPECT_EQ(whole->packetID, m.packetID);
    EXPECT_EQ(whole->address, m.address);
    EXPECT_EQ(whole->data, m.data);
  }
}

TEST(Hysteria2FixtureTest, Salamander) {
  auto recs = Kind("salamander");
  ASSERT_EQ(recs.size(), 2u);
  for (auto& r : recs) {
    Salamander s(Str(r.Get("psk")));
    auto payload = r.Get("payload"), salt = r.Get("salt"), wire = r.Get("wire");
    std::vector<uint8_t> out(payload.size() + 8);
    ASSERT_EQ(s.ObfuscateWithSalt(payload, out, std::span<const uint8_t, 8>(salt.data(), 8)), out.size());
    EXPECT_EQ(out, wire);
    std::vector<uint8_t> back(wire.size());
    ASSERT_EQ(s.Deobfuscate(wire, back), payload.size());
    back.resize(payload.size());
    EXPECT_EQ(back, payload);
  }
}

TEST(Hysteria2SalamanderTest, RandomSaltRoundTripsAndShortPacketsAreEmpty) {
  Salamander s("pw");
  std::vector<uint8_t> in(1200, 0x5a), a(1208), b(1208), back(1200);
  ASSERT_EQ(s.Obfuscate(in, a), 1208u);
  ASSERT_EQ(s.Obfuscate(in, b), 1208u);
  EXPECT_NE(a, b);  // a fresh salt each packet
  ASSERT_EQ(s.Deobfuscate(a, back), 1200u);
  EXPECT_EQ(back, in);
  EXPECT_EQ(s.Deobfuscate(std::span(a).first(8), back), 0u);
  EXPECT_EQ(s.Obfuscate(in, std::span(a).first(1207)), 0u);
  EXPECT_EQ(s.Deobfuscate(a, std::span(back).first(10)), 0u);
}

// Gecko's datagrams of the fixture: sealed with its salt and padding we
// write the same bytes; opened and reassembled they give the packet back.
TEST(Hysteria2GeckoTest, FixtureDatagrams) {
  auto recs = Kind("gecko");
  ASSERT_EQ(recs.size(), 3u);
  for (auto& r : recs) {
    auto opt = CheckGecko({Str(r.Get("psk")), 0, r.Get("max")[0] << 8 | r.Get("max")[1]});
    ASSERT_TRUE(opt) << opt.error().Message();
    Gecko g(*opt);
    const auto& data = r.Get("data");
    const uint16_t pid = uint16_t(r.Get("packet")[0] << 8 | r.Get("packet")[1]);
    const size_t count = r.Count("wire");
    GeckoDefragger defrag;
    std::optional<std::vector<uint8_t>> whole;
    size_t off = 0;
    for (size_t i = 0; i < count; i++) {
      const auto& salt = r.Get("salt", i);
      const size_t len = std::min(g.Room(), data.size() - off);
      std::vector<uint8_t> out(2048);
      const size_t n = g.SealWith(out, std::span<const uint8_t, 8>(salt.data(), 8), pid, uint8_t(i), uint8_t(count),
                                  std::span(data).subspan(off, len), r.Get("padding", i));
      out.resize(n);
      EXPECT_EQ(out, r.Get("wire", i)) << i;
      auto f = g.Open(out);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->packetID, pid);
      EXPECT_EQ(f->index, i);
      EXPECT_EQ(f->count, count);
      EXPECT_EQ(std::vector<uint8_t>(f->data.begin(), f->data.end()),
                std::vector<uint8_t>(data.begin() + long(off), data.begin() + long(off + len)));
      whole = count == 1 ? std::vector<uint8_t>(f->data.begin(), f->data.end())
                         : defrag.Feed(net::Address::UDP({*netip::IPAddr::Parse("10.0.0.1"), 9}), *f);
      EXPECT_EQ(whole.has_value(), i + 1 == count);
      off += len;
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, data);
  }
}

TEST(Hysteria2GeckoTest, SizeRange) {
  struct Case {
    int min, max;
    bool ok;
    int wantMin, wantMax;
  };
  const Case cases[] = {
      {0, 0, true, 512, 1200},  {100, 0, true, 100, 1200}, {0, 2048, true, 512, 2048}, {1300, 1200, false, 0, 0},
      {0, 2049, false, 0, 0},   {-1, 100, false, 0, 0},    {10, 14, false, 0, 0},      {15, 15, true, 15, 15},
  };
  for (const auto& c : cases) {
    auto r = CheckGecko({"pw", c.min, c.max});
    EXPECT_EQ(r.ok(), c.ok) << c.min << " " << c.max;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "gecko: invalid packet size range");
      continue;
    }
    EXPECT_EQ(r->minPacketSize, c.wantMin);
    EXPECT_EQ(r->maxPacketSize, c.wantMax);
  }
}

// Over real sockets every datagram lies in [min, max], a packet above max
// arrives whole, another password or a broken datagram reads as nothing.
TEST(Hysteria2GeckoTest, SocketsPadSplitAndReassemble) {
  asio::io_context io;
  auto raw = [&] { return *net::UdpConn::Listen(io.get_executor(), {*netip::IPAddr::Parse("127.0.0.1"), 0}); };
  auto a = raw(), b = raw(), spy = raw();
  auto ga = *NewGeckoPacketConn(a, {"pw", 300, 400});
  auto gb = *NewGeckoPacketConn(b, {"pw", 300, 400});
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> in(65536);
    for (size_t n : {size_t{1}, size_t{386}, size_t{387}, size_t{1400}}) {
      std::vector<uint8_t> out(n);
      for (size_t i = 0; i < n; i++) out[i] = uint8_t(i * 13);
      // Through the spy first: the sizes on the wire.
      EXPECT_FALSE(co_await ga->WriteTo(out, spy->LocalAddr()));
      const size_t frags = (n + 385) / 386;
      for (size_t i = 0; i < frags; i++) {
        spy->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        auto r = co_await spy->ReadFrom(in);
        EXPECT_FALSE(r.ec);
        EXPECT_GE(r.n, 300u);
        EXPECT_LE(r.n, 400u);
        co_await spy->WriteTo(std::span(in).first(r.n), b->LocalAddr());
      }
      gb->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      auto r = co_await gb->ReadFrom(in);
      EXPECT_FALSE(r.ec) << n;
      EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + long(r.n)), out) << n;
    }
    // Junk and another key are dropped; the read goes on to the next one.
    auto other = *NewGeckoPacketConn(spy, {"other", 0, 0});
    std::vector<uint8_t> junk(20, 0xee), ok{1, 2, 3};
    co_await spy->WriteTo(junk, b->LocalAddr());
    co_await other->WriteTo(ok, b->LocalAddr());
    co_await ga->WriteTo(ok, b->LocalAddr());
    gb->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    auto r = co_await gb->ReadFrom(in);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + long(r.n)), ok);
    EXPECT_EQ(r.from.String(), a->LocalAddr().String());
    // Over 255 fragments cannot be numbered.
    std::vector<uint8_t> huge(386 * 255 + 1);
    EXPECT_EQ(co_await ga->WriteTo(huge, b->LocalAddr()), std::make_error_code(std::errc::message_size));
  }());
}

TEST(Hysteria2GeckoTest, DefraggerKeepsSendersApartAndDropsDisagreement) {
  GeckoDefragger d;
  const auto x = net::Address::UDP({*netip::IPAddr::Parse("10.0.0.1"), 1});
  const auto y = net::Address::UDP({*netip::IPAddr::Parse("10.0.0.2"), 1});
  std::vector<uint8_t> p0{1}, p1{2}, q1{9};
  auto frag = [](uint16_t id, uint8_t i, uint8_t n, std::vector<uint8_t>& b) {
    return Gecko::Fragment{id, i, n, std::span(b)};
  };
  EXPECT_FALSE(d.Feed(x, frag(7, 0, 2, p0)));
  EXPECT_FALSE(d.Feed(y, frag(7, 1, 2, q1)));  // same id, another sender
  EXPECT_FALSE(d.Feed(x, frag(7, 0, 2, p0)));  // a duplicate counts once
  auto w = d.Feed(x, frag(7, 1, 2, p1));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(d.Feed(y, frag(7, 0, 3, p0)));  // the count changed: dropped
  EXPECT_FALSE(d.Feed(y, frag(7, 1, 3, p1)));
}

// STUN messages of the fixture, written from RFC 5389 (the IPv4 answer is
// RFC 5769's sample address), and the realm's punch packet.
TEST(Hysteria2FixtureTest, StunAndPunch) {
  for (auto& r : Kind("stun-request")) {
    stun::TransactionID id;
    std::copy_n(r.Get("tid").begin(), 12, id.begin());
    EXPECT_EQ(stun::BindingRequest(id), r.Get("wire"));
  }
  auto resps = Kind("stun-response");
  ASSERT_EQ(resps.size(), 3u);
  for (auto& r : resps) {
    stun::TransactionID id;
    std::copy_n(r.Get("tid").begin(), 12, id.begin());
    auto a = stun::ParseBindingResponse(r.Get("wire"), id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->String(), Str(r.Get("addr")));
    auto other = id;
    other[0] ^= 1;
    EXPECT_FALSE(stun::ParseBindingResponse(r.Get("wire"), other));  // not our transaction
  }
  auto p = Kind("punch");
  ASSERT_EQ(p.size(), 1u);
  realm::PunchKey key;
  realm::Nonce nonce;
  std::copy_n(p[0].Get("key").begin(), 32, key.begin());
  std::copy_n(p[0].Get("nonce").begin(), 16, nonce.begin());
  const auto& salt = p[0].Get("salt");
  EXPECT_EQ(realm::SealPunch(key, nonce, realm::PunchKind::server, std::span<const uint8_t, 8>(salt.data(), 8)),
            p[0].Get("wire"));
  EXPECT_EQ(realm::OpenPunch(p[0].Get("wire"), key, nonce), realm::PunchKind::server);
}

TEST(Hysteria2StreamReaderTest, BadFramesFailNamingTheField) {
  struct Case {
    bool response;
    std::string in;
    std::string want;  // empty: an I/O error (the stream ended)
  };
  const std::string longAddr = std::string("\x48\x01", 2) + std::string(2049, 'a');
  const Case cases[] = {
      {false, longAddr, "address too long (2049 bytes)"},
      {false, std::string("\x00\x00", 2), "empty address"},
      {false, std::string("\x01" "a" "\x50\x01", 4), "padding too long (4097 bytes)"},
      {false, std::string("\x05" "ab", 3), ""},
      {false, "", ""},
      {true, std::string("\x02\x00\x00", 3), "unknown response status 2"},
      {true, std::string("\x01\x48\x01", 3), "message too long (2049 bytes)"},
      {true, std::string("\x00\x00", 2), ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto conn = Chunked(io, c.in);
    Error err = c.response ? RunCo(io, ReadTCPResponse(*conn)).error() : RunCo(io, ReadTCPRequest(*conn)).error();
    ASSERT_TRUE(err);
    if (c.want.empty()) {
      EXPECT_TRUE(err.Code()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "hysteria2: " + c.want);
    }
  }
}

TEST(Hysteria2UDPTest, ParseRefusesBrokenMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0\0\0\1\0\0\0\1", 8), "UDP message too short (8 bytes)"},
      {std::string("\0\0\0\1\0\0\0\0\1a", 10), "bad UDP fragment 0 of 0"},
      {std::string("\0\0\0\1\0\0\2\2\1a", 10), "bad UDP fragment 2 of 2"},
      {std::string("\0\0\0\1\0\0\0\1\0", 9), "bad UDP message address length 0"},
      {std::string("\0\0\0\1\0\0\0\1\5ab", 11), "bad UDP message address length 5"},
      {std::string("\0\0\0\1\0\0\0\1\x40", 9), "UDP message address length cut short"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseUDPMessage(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), "hysteria2: " + want);
  }
  // An empty payload is a datagram like any other.
  const std::string empty("\0\0\0\1\0\0\0\1\1a", 10);
  auto r = ParseUDPMessage(std::span(reinterpret_cast<const uint8_t*>(empty.data()), empty.size()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.empty());
}

// A message needing more than 255 fragments, or whose header leaves no room
// for data, fails instead of wrapping the count.
TEST(Hysteria2UDPTest, FragmentationLimits) {
  UDPMessage m;
  m.address = "1.2.3.4:5";  // header 18 bytes
  m.data.assign(255 * 2, 1);
  auto ok = FragUDPMessage(m, 20);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 255u);
  EXPECT_EQ(ok->back().fragCount, 255);
  m.data.push_back(1);
  auto tooMany = FragUDPMessage(m, 20);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().Is(quic::Errc::datagram_too_large));
  auto noRoom = FragUDPMessage(m, 18);
  ASSERT_FALSE(noRoom);
  EXPECT_TRUE(noRoom.error().Is(quic::Errc::datagram_too_large));
}

TEST(Hysteria2UDPTest, DefraggerDropsInterruptedAndDuplicateFragments) {
  UDPMessage m;
  m.address = "a:1";
  m.data.assign(30, 0);
  for (size_t i = 0; i < m.data.size(); i++) m.data[i] = uint8_t(i);
  m.packetID = 1;
  auto one = *FragUDPMessage(m, 22);  // 12-byte header, 10 bytes each: 3 fragments
  ASSERT_EQ(one.size(), 3u);
  m.packetID = 2;
  auto two = *FragUDPMessage(m, 22);
  Defragger d;
  EXPECT_FALSE(d.Feed(one[0]));
  EXPECT_FALSE(d.Feed(one[0]));  // a duplicate counts once
  EXPECT_FALSE(d.Feed(one[1]));
  EXPECT_FALSE(d.Feed(two[2]));  // packet 2 replaces packet 1's fragments
  EXPECT_FALSE(d.Feed(one[2]));  // so packet 1 never completes and this restarts it
  EXPECT_FALSE(d.Feed(two[0]));
  EXPECT_FALSE(d.Feed(two[1]));
  auto whole = d.Feed(two[2]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->packetID, 2);
  EXPECT_EQ(whole->data, m.data);
}

}  // namespace
}  // namespace veltrane::transport::hysteria2
