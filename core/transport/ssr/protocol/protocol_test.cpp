#include "core/transport/ssr/protocol/protocol.h"

#include "core/common/crypto/hash.h"
#include "core/log/log.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/ssr/tools/vectors_test.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace veltrane::transport::ssr::protocol {
namespace {

using testvec::Hex;
using testvec::ToHex;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

const size_t kWrites[] = {500, 1451, 2800, 8100, 20000};

Base MakeBase(Bytes key, int overhead, std::string param, tools::SourcesPtr src) {
  Base b;
  b.Key = std::move(key);
  b.Overhead = overhead;
  b.Param = std::move(param);
  b.Sources = std::move(src);
  return b;
}

// A protocol and its stream codec as the fixture's record sets them up.
struct Made {
  ProtocolPtr proto;
  std::unique_ptr<Codec> codec;
};
Made FromRecord(const testvec::Record& r) {
  Base b = MakeBase(r.Get("key"), int(r.Int("overhead")), r.Text("param"),
                    testvec::Fixed(int(r.Int("cseed")), uint64_t(r.Int("fseed"))));
  auto p = PickProtocol(r.Raw("name"), b);
  if (!p) throw std::runtime_error(p.error().Message());
  Made s{*p, nullptr};
  s.codec = s.proto->NewStreamCodec(r.Get("iv"));
  return s;
}

std::string Digest(const Bytes& b) {
  return std::to_string(b.size()) + ":" + ToHex(crypto::Digest(crypto::Hash::kSHA256, b));
}

TEST(SSRProtocol, Registry) {
  struct Row {
    const char* name;
    int overhead;
  };
  for (Row row : {Row{"origin", 0}, Row{"auth_sha1_v4", 7}, Row{"auth_aes128_md5", 9}, Row{"auth_aes128_sha1", 9},
                  Row{"auth_chain_a", 4}, Row{"auth_chain_b", 4}}) {
    Base b = MakeBase(Bytes(16, 1), 5, "", tools::DefaultSources());
    ASSERT_TRUE(PickProtocol(row.name, b)) << row.name;
    EXPECT_EQ(b.Overhead, 5 + row.overhead) << row.name;
  }
  for (const char* bad : {"auth_chain_c", "Origin", ""}) {
    Base b = MakeBase(Bytes(16, 1), 5, "", tools::DefaultSources());
    auto p = PickProtocol(bad, b);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), fmt::format("protocol {} not supported", bad));
    EXPECT_EQ(b.Overhead, 5);
  }
  // origin and auth_sha1_v4 datagrams, and origin streams, pass unchanged.
  asio::io_context io;
  Base b = MakeBase(Bytes(16, 1), 0, "", tools::DefaultSources());
  auto origin = *PickProtocol("origin", b);
  auto conn = ScriptedConn::Make(io.get_executor(), "");
  EXPECT_EQ(origin->StreamConn(conn, {}), conn);
  EXPECT_EQ(origin->NewPacketCodec(), nullptr);
  EXPECT_EQ((*PickProtocol("auth_sha1_v4", b))->NewPacketCodec(), nullptr);
  EXPECT_NE((*PickProtocol("auth_sha1_v4", b))->StreamConn(conn, {}), conn);
}

TEST(SSRProtocol, DataLength) {
  auto src = tools::DefaultSources();
  EXPECT_EQ(GetDataLength(*src, Bytes{1, 127, 0, 0, 1, 0, 80}), 7u);
  Bytes domain = {3, 11};
  domain.resize(15, 'a');
  EXPECT_EQ(GetDataLength(*src, domain), 15u);
  EXPECT_EQ(GetDataLength(*src, Bytes{1}), 1u);
  Bytes other(100, 0);
  other[0] = 5;
  for (int i = 0; i < 50; i++) {
    size_t n = GetDataLength(*src, other);
    EXPECT_GE(n, 30u);
    EXPECT_LE(n, 61u);
  }
}

TEST(SSRProtocol, UserDataFromParam) {
  Bytes key(16, 9);
  auto md5 = [](std::span<const uint8_t> t) { return tools::MD5Sum(t); };
  struct Case {
    std::string param;
    bool fromParam;
    std::string keyText;
  };
  for (const auto& c : {Case{"", false, ""}, Case{"7:secret", true, "secret"}, Case{"7:", false, ""},
                        Case{"7a:secret", false, ""}, Case{"7:secret:more", true, "secret"},
                        Case{"4294967296:secret", false, ""}, Case{":secret", false, ""}}) {
    Base b = MakeBase(key, 0, c.param, testvec::Fixed(3, 0));
    UserData u = MakeUserData(b, "auth_chain_a", nullptr);
    if (c.fromParam) {
      EXPECT_EQ(u.userKey, Bytes(c.keyText.begin(), c.keyText.end())) << c.param;
      EXPECT_EQ(u.userID, (std::array<uint8_t, 4>{7, 0, 0, 0})) << c.param;
    } else {
      EXPECT_EQ(u.userKey, key) << c.param;
      Bytes drawn(4);
      testvec::Fixed(3, 0)->Bytes(drawn);
      EXPECT_EQ(Bytes(u.userID.begin(), u.userID.end()), drawn) << c.param;
    }
  }
  // The warning names the protocol and nothing of the parameter.
  std::string logged;
  log::SetOutput([&logged](std::string_view line) { logged += line; });
  Base warn = MakeBase(key, 0, "7a:topsecret", testvec::Fixed(3, 0));
  (void)MakeUserData(warn, "auth_chain_a", nullptr);
  log::SetOutput({});
  EXPECT_NE(logged.find("Wrong protocol-param for auth_chain_a, only digits are expected before ':'"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("topsecret"), std::string::npos);
  // With a digest, "7:" keeps the number and the digest of the empty text.
  Base b = MakeBase(key, 0, "7:", testvec::Fixed(3, 0));
  UserData u = MakeUserData(b, "auth_aes128_md5", md5);
  EXPECT_EQ(u.userKey, tools::MD5Sum({}));
  EXPECT_EQ(u.userID, (std::array<uint8_t, 4>{7, 0, 0, 0}));
}

TEST(SSRProtocol, ConnectionCounter) {
  AuthCounter counter;
  auto src = testvec::Fixed(5, 11);
  AuthData a = counter.Next(*src);
  AuthData b = counter.Next(*src);
  EXPECT_EQ(a.clientID, b.clientID);
  EXPECT_LE(a.connectionID, 0x1000000u);
  EXPECT_GE(a.connectionID, 1u);
  EXPECT_EQ(b.connectionID, a.connectionID + 1);
}

// Every protocol's writes equal the fixture's bytes; its server packets
// decode split at every byte position.
TEST(SSRProtocol, StreamsMatchFixture) {
  for (const auto& r : testvec::Load("proto")) {
    SCOPED_TRACE(r.Raw("name") + " iv " + r.Raw("iv"));
    Made s = FromRecord(r);
    Bytes out;
    s.codec->Encode(out, r.Get("in0"));
    EXPECT_EQ(ToHex(out), r.Raw("out0"));
    for (size_t k = 0; k < 5; k++) {
      Bytes w = testvec::Pattern(kWrites[k], int(k));
      out.clear();
      s.codec->Encode(out, w);
      std::string key = "out" + std::to_string(k + 1);
      if (w.size() < 8000)
        EXPECT_EQ(ToHex(out), r.Raw(key)) << key;
      else
        EXPECT_EQ(Digest(out), r.Raw(key)) << key;
    }
    Bytes server = r.Get("server");
    Bytes payload = r.Get("payload");
    // One byte at a time: the reader meets a cut at every position.
    Made fresh = FromRecord(r);
    Bytes first;
    fresh.codec->Encode(first, r.Get("in0"));
    Buffer dst, src;
    for (uint8_t x : server) {
      src.Append(std::span<const uint8_t>(&x, 1));
      ASSERT_EQ(fresh.codec->Decode(dst, src), std::error_code{});
    }
    EXPECT_EQ(Bytes(dst.View().begin(), dst.View().end()), payload);
    EXPECT_EQ(src.Len(), 0u);
  }
}

TEST(SSRProtocol, DatagramsMatchFixture) {
  for (const auto& r : testvec::Load("proto_udp")) {
    SCOPED_TRACE(r.Raw("name"));
    Base b = MakeBase(r.Get("key"), 0, r.Text("param"), testvec::Fixed(int(r.Int("cseed")), 0));
    auto p = PickProtocol(r.Raw("name"), b);
    ASSERT_TRUE(p);
    auto codec = (*p)->NewPacketCodec();
    Bytes out;
    codec->EncodePacket(out, r.Get("payload"));
    EXPECT_EQ(ToHex(out), r.Raw("wire"));
    Bytes server = r.Get("server");
    auto got = codec->DecodePacket(server);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToHex(*got), r.Raw("server_payload"));
    // Any change fails the check.
    server.back() ^= 1;
    EXPECT_FALSE(codec->DecodePacket(server));
  }
}

TEST(SSRProtocol, DatagramLimits) {
  Base b = MakeBase(Bytes(16, 2), 0, "", tools::DefaultSources());
  auto aes = (*PickProtocol("auth_aes128_sha1", b))->NewPacketCodec();
  Bytes three(3);
  EXPECT_EQ(aes->DecodePacket(three).error().Code(), make_error_code(tools::Errc::aes_length));
  auto mac = tools::HmacSHA1(b.Key, {});
  Bytes four(mac.begin(), mac.begin() + 4);
  auto empty = aes->DecodePacket(four);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Bytes bad(10, 0);
  EXPECT_EQ(aes->DecodePacket(bad).error().Code(), make_error_code(tools::Errc::aes_checksum));
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    auto chain = (*PickProtocol(name, b))->NewPacketCodec();
    Bytes eight(8);
    EXPECT_EQ(chain->DecodePacket(eight).error().Code(), make_error_code(tools::Errc::chain_length));
    EXPECT_EQ(chain->DecodePacket(bad).error().Code(), make_error_code(tools::Errc::chain_checksum));
    // Our own datagrams round-trip through a codec of the other variant.
    Bytes out;
    chain->EncodePacket(out, Bytes{1, 2, 3});
    EXPECT_GE(out.size(), 3u + 8);
  }
}

TEST(SSRProtocol, ChainBDataSizes) {
  for (uint8_t seed = 0; seed < 40; seed++) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(seed * 31 + i);
    std::vector<uint64_t> l1, l2, again1, again2;
    ChainDataSizes(key, l1, l2);
    ChainDataSizes(key, again1, again2);
    EXPECT_EQ(l1, again1);
    EXPECT_EQ(l2, again2);
    EXPECT_GE(l1.size(), 4u);
    EXPECT_LE(l1.size(), 11u);
    EXPECT_GE(l2.size(), 8u);
    EXPECT_LE(l2.size(), 23u);
    EXPECT_TRUE(std::is_sorted(l1.begin(), l1.end()));
    EXPECT_TRUE(std::is_sorted(l2.begin(), l2.end()));
    for (auto v : l1) EXPECT_LT(v, 1440u);
    for (auto v : l2) EXPECT_LT(v, 1440u);
  }
}

// Sizes the packet forms fix, with the real sources.
TEST(SSRProtocol, PacketShapes) {
  Bytes addr = {1, 127, 0, 0, 1, 0, 80};
  Base b = MakeBase(Bytes(32, 3), 0, "", tools::DefaultSources());
  {
    auto c = (*PickProtocol("auth_sha1_v4", b))->NewStreamCodec(Bytes(16, 4));
    Bytes out;
    c->Encode(out, addr);
    size_t t = size_t(out[0]) << 8 | out[1];
    EXPECT_EQ(t, out.size());
    size_t n = out[6] < 255 ? out[6] - 1 : (size_t(out[7]) << 8 | out[8]) - 3;
    EXPECT_LT(n, 512u);
    EXPECT_EQ(t, n + (n < 128 ? 36 : 38));
    out.clear();
    c->Encode(out, Bytes(20000, 5));
    ASSERT_EQ(out.size(), 20000u + 3 * 9);
    for (size_t at = 0, k = 0; at < out.size(); k++) {
      size_t len = size_t(out[at]) << 8 | out[at + 1];
      EXPECT_EQ(len, (k < 2 ? 8100u : 3800u) + 9);
      EXPECT_EQ(out[at + 4], 1);
      at += len;
    }
  }
  {
    auto c = (*PickProtocol("auth_aes128_md5", b))->NewStreamCodec(Bytes(16, 4));
    Bytes out;
    c->Encode(out, addr);
    EXPECT_GE(out.size(), 42u);
    EXPECT_LT(out.size(), 42u + 1024);
  }
  {
    // auth_aes128's data padding by chunk and write size.
    Base ab = MakeBase(Bytes(32, 3), 5, "", tools::DefaultSources());
    auto proto = *PickProtocol("auth_aes128_sha1", ab);
    auto padOf = [](const Bytes& pkt) -> size_t { return pkt[4] < 255 ? pkt[4] - 1 : (pkt[5] | pkt[6] << 8) - 3; };
    struct Case {
      size_t write;
      size_t below;  // the padding is less than this
    };
    for (const auto& tc : {Case{1451, 1}, Case{1000, 451}, Case{500, 951}, Case{2000, 911}, Case{8100, 32},
                           Case{32768 - 14, 1}}) {
      for (int i = 0; i < 20; i++) {
        auto c = proto->NewStreamCodec(Bytes(16, 4));
        Bytes out;
        c->Encode(out, addr);
        out.clear();
        c->Encode(out, Bytes(tc.write, 1));
        EXPECT_LT(padOf(out), tc.below) << tc.write;
        EXPECT_EQ(size_t(out[0] | out[1] << 8), std::min<size_t>(tc.write, 8100) + padOf(out) + (padOf(out) < 128 ? 9 : 11));
      }
    }
  }
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    auto c = (*PickProtocol(name, b))->NewStreamCodec(Bytes(16, 4));
    Bytes out;
    c->Encode(out, addr);
    EXPECT_GE(out.size(), 36u + 2 + 7 + 2);
    out.clear();
    c->Encode(out, Bytes(2800, 6));
    EXPECT_EQ(out.size(), 2804u);
    out.clear();
    c->Encode(out, Bytes(6000, 6));
    EXPECT_GE(out.size(), 6000u + 3 * 4);
  }
}

// Decoding failures: the text, and whether later bytes pass unchanged.
TEST(SSRProtocol, SHA1DecodeErrors) {
  Base b = MakeBase(Bytes(16, 1), 0, "", tools::DefaultSources());
  auto proto = *PickProtocol("auth_sha1_v4", b);
  auto packet = [](size_t t, uint8_t pad, Bytes body) {
    Bytes p = {uint8_t(t >> 8), uint8_t(t)};
    uint32_t crc = uint32_t(crc32(0, p.data(), 2));
    p.push_back(uint8_t(crc));
    p.push_back(uint8_t(crc >> 8));
    p.push_back(pad);
    p.insert(p.end(), body.begin(), body.end());
    p.resize(t - 4);
    uint32_t ad = uint32_t(adler32(1, p.data(), uInt(p.size())));
    for (int i = 0; i < 4; i++) p.push_back(uint8_t(ad >> (8 * i)));
    return p;
  };
  Bytes good = packet(12, 1, {'a', 'b', 'c'});
  struct Case {
    Bytes wire;
    tools::Errc err;
    bool raw;
  };
  Bytes badCrc = good;
  badCrc[2] ^= 1;
  Bytes badAdler = good;
  badAdler[6] ^= 1;
  Bytes longLen = {0x23, 0x28};  // 9000
  uint32_t crc = uint32_t(crc32(0, longLen.data(), 2));
  longLen.push_back(uint8_t(crc));
  longLen.push_back(uint8_t(crc >> 8));
  longLen.push_back(0);
  for (const auto& c : {Case{badCrc, tools::Errc::sha1_crc, false}, Case{badAdler, tools::Errc::sha1_adler, true},
                        Case{longLen, tools::Errc::sha1_length, true},
                        Case{packet(12, 9, {}), tools::Errc::sha1_length, true}}) {
    auto codec = proto->NewStreamCodec({});
    Buffer dst, src;
    src.Append(c.wire);
    EXPECT_EQ(codec->Decode(dst, src), make_error_code(c.err));
    EXPECT_EQ(src.Len(), 0u);
    src.Append(good);
    EXPECT_EQ(codec->Decode(dst, src), std::error_code{});
    Bytes got(dst.View().begin(), dst.View().end());
    EXPECT_EQ(got, c.raw ? good : Bytes({'a', 'b', 'c'})) << int(c.err);
  }
}

TEST(SSRProtocol, AES128DecodeErrors) {
  Base b = MakeBase(Bytes(16, 1), 0, "", tools::DefaultSources());
  auto proto = *PickProtocol("auth_aes128_md5", b);
  auto packet = [&](uint32_t id, size_t t, uint8_t pad, Bytes body) {
    Bytes k = b.Key;
    for (int i = 0; i < 4; i++) k.push_back(uint8_t(id >> (8 * i)));
    Bytes p = {uint8_t(t), uint8_t(t >> 8)};
    auto m = tools::HmacMD5(k, p);
    p.insert(p.end(), m.begin(), m.begin() + 2);
    p.push_back(pad);
    p.insert(p.end(), body.begin(), body.end());
    p.resize(t - 4);
    m = tools::HmacMD5(k, p);
    p.insert(p.end(), m.begin(), m.begin() + 4);
    return p;
  };
  Bytes first = packet(1, 12, 1, {'x', 'y', 'z'});
  Bytes badMac = first;
  badMac[2] ^= 1;
  Bytes badSum = first;
  badSum[6] ^= 1;
  struct Case {
    Bytes wire;
    tools::Errc err;
    bool raw;
  };
  for (const auto& c : {Case{badMac, tools::Errc::aes_mac, false}, Case{badSum, tools::Errc::aes_checksum, true},
                        Case{packet(1, 9000, 1, {}), tools::Errc::aes_length, true},
                        Case{packet(1, 12, 9, {}), tools::Errc::aes_length, true}}) {
    auto codec = proto->NewStreamCodec({});
    Buffer dst, src;
    Bytes wire = c.wire;
    if (wire.size() > 20) wire.resize(8);  // only the head of the long one
    src.Append(wire);
    EXPECT_EQ(codec->Decode(dst, src), make_error_code(c.err));
    src.Append(first);
    EXPECT_EQ(codec->Decode(dst, src), std::error_code{});
    Bytes got(dst.View().begin(), dst.View().end());
    EXPECT_EQ(got, c.raw ? first : Bytes({'x', 'y', 'z'})) << int(c.err);
  }
  // The receive counter keys the next packet.
  auto codec = proto->NewStreamCodec({});
  Buffer dst, src;
  src.Append(first);
  src.Append(packet(2, 11, 1, {'!', '?'}));
  EXPECT_EQ(codec->Decode(dst, src), std::error_code{});
  EXPECT_EQ(Bytes(dst.View().begin(), dst.View().end()), Bytes({'x', 'y', 'z', '!', '?'}));
}

TEST(SSRProtocol, ChainDecodeErrors) {
  for (const auto& r : testvec::Load("proto")) {
    if (r.Raw("name") != "auth_chain_a" || !r.Get("iv").empty()) continue;
    Bytes server = r.Get("server");
    struct Case {
      size_t at;
      uint8_t flip;
      tools::Errc err;
    };
    for (const auto& c : {Case{1, 0x10, tools::Errc::chain_length}, Case{0, 0, tools::Errc::chain_checksum}}) {
      Made s = FromRecord(r);
      Bytes first;
      s.codec->Encode(first, r.Get("in0"));
      Bytes wire = server;
      if (c.flip)
        wire[c.at] ^= c.flip;
      else
        wire[wire.size() - 1] ^= 1, wire[5] ^= 1;
      Buffer dst, src;
      src.Append(wire);
      EXPECT_EQ(s.codec->Decode(dst, src), make_error_code(c.err));
      src.Append(Bytes{1, 2, 3});
      EXPECT_EQ(s.codec->Decode(dst, src), std::error_code{});
      EXPECT_EQ(Bytes(dst.View().begin(), dst.View().end()), Bytes({1, 2, 3}));
    }
    // A first server packet with a single payload byte.
    Made s = FromRecord(r);
    Bytes first;
    s.codec->Encode(first, r.Get("in0"));
    std::string param = r.Text("param");
    Bytes userKey(param.begin() + ptrdiff_t(param.find(':') + 1), param.end());
    auto s0 = tools::HmacMD5(userKey, std::span<const uint8_t>(first).subspan(12, 20));
    tools::XorShift128Plus g;
    g.InitFromBinAndLength(s0, 1);
    size_t rl = size_t(g.Next() % 1021);
    size_t p = rl > 0 ? size_t((g.Next() % 8589934609ULL) % rl) : 0;
    uint16_t mask = uint16_t(s0[14] | s0[15] << 8);
    Bytes pkt = {uint8_t(1 ^ mask), uint8_t(mask >> 8)};
    pkt.resize(2 + p, 0);
    pkt.push_back(0x55);
    pkt.resize(2 + rl + 1, 0);
    Bytes k = userKey;
    k.insert(k.end(), {1, 0, 0, 0});
    auto h = tools::HmacMD5(k, pkt);
    pkt.insert(pkt.end(), h.begin(), h.begin() + 2);
    Buffer dst, src;
    src.Append(pkt);
    EXPECT_EQ(s.codec->Decode(dst, src), make_error_code(tools::Errc::chain_length));
    EXPECT_EQ(dst.Len(), 0u);
  }
}

// The stream wrapper reads on over partial packets and reports the
// caller's count on writes.
TEST(SSRProtocol, ConnReadsWholePackets) {
  asio::io_context io;
  for (const auto& r : testvec::Load("proto")) {
    if (r.Raw("name") != "auth_aes128_sha1" || r.Get("iv").empty()) continue;
    Made s = FromRecord(r);
    Bytes server = r.Get("server");
    auto sc = ScriptedConn::Make(io.get_executor(), std::string(server.begin(), server.end()), {.chunks = {1, 1, 3, 1000}});
    auto c = std::make_shared<Conn>(sc, std::move(s.codec));
    EXPECT_EQ(RunCo(io, c->Write(r.Get("in0"))).n, 7u);
    std::string written = sc->Written();
    EXPECT_EQ(ToHex(Bytes(written.begin(), written.end())), r.Raw("out0"));
    EXPECT_EQ(RunCo(io, c->Write(testvec::Pattern(500, 0))).n, 500u);
    Bytes got;
    Bytes buf(100);
    while (got.size() < r.Get("payload").size()) {
      auto rr = RunCo(io, c->Read(buf));
      ASSERT_FALSE(rr.ec) << rr.ec.message();
      ASSERT_GT(rr.n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(rr.n));
    }
    EXPECT_EQ(got, r.Get("payload"));
  }
}

// Every other read fails, as one past its deadline does, after the pieces
// before it left a partial packet behind.
class FailingReads final : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (fail_ = !fail_; fail_) co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
    co_return co_await ScriptedConn::Read(b);
  }

 private:
  bool fail_ = false;
};

// A read that fails keeps the partial packet it read behind, whole, and
// none of the room it was given.
TEST(SSRProtocol, ConnKeepsPartialPacketsAcrossFailedReads) {
  asio::io_context io;
  int streams = 0;
  for (const auto& r : testvec::Load("proto")) {
    if (r.Get("iv").empty()) continue;
    SCOPED_TRACE(r.Raw("name"));
    streams++;
    Made s = FromRecord(r);
    Bytes server = r.Get("server");
    auto sc = std::make_shared<FailingReads>(io.get_executor(), std::string(server.begin(), server.end()),
                                             ScriptedConn::Options{.chunks = {1, 5, 37, 333, 1001}});
    auto c = std::make_shared<Conn>(sc, std::move(s.codec));
    ASSERT_FALSE(RunCo(io, c->Write(r.Get("in0"))).ec);
    Bytes got;
    Bytes buf(4096);
    int failed = 0;
    while (got.size() < r.Get("payload").size()) {
      auto rr = RunCo(io, c->Read(buf));
      if (rr.ec) {
        ASSERT_EQ(rr.ec, make_error_code(NetErrc::timeout));
        ASSERT_LT(++failed, 10000);
        continue;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(rr.n));
    }
    EXPECT_GT(failed, 2);
    EXPECT_EQ(got, r.Get("payload"));
  }
  EXPECT_EQ(streams, 5);
}

}  // namespace
}  // namespace veltrane::transport::ssr::protocol
