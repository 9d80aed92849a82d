#include "core/transport/vmess/protocol/protocol.h"

#include "core/common/crypto/vectors_test.h"
#include "core/common/net/tcp.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrane::transport::vmess::protocol {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;
namespace testvec = veltrane::crypto::testvec;
using Bytes = testvec::Bytes;

std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }
utils::UUID Id(const Bytes& b) {
  utils::UUID u;
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}
Key16 K(const Bytes& b) {
  Key16 k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
int64_t Time(const Bytes& b) {
  int64_t t = 0;
  for (uint8_t c : b) t = t << 8 | c;
  return t;
}

std::vector<testvec::Record> Vectors(const std::string& kind) {
  std::vector<testvec::Record> out;
  for (auto& r : testvec::LoadFile("tests/vectors/vmess/vmess_vectors.txt"))
    if (Str(r.Get("kind")) == kind) out.push_back(r);
  return out;
}

// The padding source of the fixture: one counter modulo 251 over all chunks.
std::function<void(std::span<uint8_t>)> CounterPadding() {
  auto k = std::make_shared<size_t>(0);
  return [k](std::span<uint8_t> b) {
    for (auto& c : b) c = uint8_t((*k)++ % 251);
  };
}

TEST(VmessKeysTest, KDFAndAlterIDsMatchTheFixture) {
  auto kdfs = Vectors("kdf");
  ASSERT_EQ(kdfs.size(), 2u);
  for (const auto& r : kdfs) {
    std::vector<std::string> path;
    for (size_t i = 0; i < r.Count("path"); i++) path.push_back(Str(r.Get("path", i)));
    std::array<uint8_t, 32> got{};
    if (path.empty()) got = KDF(r.Get("key"), {});
    else got = KDF(r.Get("key"), {path[0], path[1]});
    EXPECT_EQ(Bytes(got.begin(), got.end()), r.Get("out"));
  }
  auto alt = Vectors("alter").at(0);
  auto ids = NewAlterIDs(Id(alt.Get("uuid")), uint16_t(alt.Count("id")));
  ASSERT_EQ(ids.size(), alt.Count("id"));
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(Bytes(ids[i].bytes.begin(), ids[i].bytes.end()), alt.Get("id", i));
}

TEST(VmessSecurityTest, Names) {
  struct Case {
    const char* name;
    Security sec;
    bool zero;
  } cases[] = {{"auto", Security::kAES128GCM, false},         {"aes-128-gcm", Security::kAES128GCM, false},
               {"chacha20-poly1305", Security::kChaCha20Poly1305, false}, {"aes-128-cfb", Security::kLegacy, false},
               {"none", Security::kNone, false},              {"zero", Security::kNone, true}};
  for (const auto& c : cases) {
    auto s = ParseSecurity(c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->security, c.sec) << c.name;
    EXPECT_EQ(s->zero, c.zero) << c.name;
  }
  auto bad = ParseSecurity("aes-256-gcm");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown security type: aes-256-gcm");
}

// Our encoder writes the fixture's bytes; our server parser reads the
// fixture's sealed headers back to the same fields, and waits on every
// shorter prefix.
TEST(VmessRequestTest, AEADHeadersMatchTheFixture) {
  auto recs = Vectors("aead");
  ASSERT_EQ(recs.size(), 5u);
  for (const auto& r : recs) {
    RequestHeader h;
    h.bodyIV = K(r.Get("iv"));
    h.bodyKey = K(r.Get("key"));
    h.responseAuth = r.Get("v")[0];
    h.option = r.Get("opt")[0];
    h.security = Security(r.Get("sec")[0]);
    h.command = r.Get("cmd")[0];
    if (!r.Get("addr").empty()) h.addr = socks5::ParseAddr(Str(r.Get("addr")));
    h.padding = r.Get("padding");
    SCOPED_TRACE(Str(r.Get("addr")));
    auto plain = EncodeRequest(h);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, r.Get("plain"));

    const auto id = Id(r.Get("uuid"));
    SealRandoms rnd;
    std::copy_n(r.Get("rand").begin(), 4, rnd.authRandom.begin());
    std::copy_n(r.Get("nonce").begin(), 8, rnd.nonce.begin());
    const int64_t t = Time(r.Get("time"));
    const Bytes& sealed = r.Get("sealed");
    EXPECT_EQ(SealAEAD(CmdKey(id), *plain, t, rnd), sealed);

    UserTable users;
    users.Add(utils::UUIDMap("someone else"), 0);
    users.Add(id, 0);
    for (size_t n : {size_t(0), size_t(15), size_t(41), sealed.size() - 1}) {
      auto p = ParseSealedRequest(std::span<const uint8_t>(sealed).first(n), users, t + 100);
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->size, 0u);
    }
    auto p = ParseSealedRequest(sealed, users, t + 100);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->size, sealed.size());
    EXPECT_EQ(p->user, 1u);
    EXPECT_TRUE(p->aead);
    EXPECT_EQ(p->header.bodyKey, h.bodyKey);
    EXPECT_EQ(p->header.addr, h.addr);
    EXPECT_EQ(p->header.padding, h.padding);

    const BodyKeys rk = ResponseKeys(h, true);
    EXPECT_EQ(SealResponse(rk, h.responseAuth, true), r.Get("response"));
    auto n = OpenResponse(r.Get("response"), rk, h.responseAuth, true);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, r.Get("response").size());
    EXPECT_FALSE(OpenResponse(r.Get("response"), rk, uint8_t(h.responseAuth + 1), true));
  }
}

TEST(VmessRequestTest, AEADRefusals) {
  const auto r = Vectors("aead").at(0);
  const auto id = Id(r.Get("uuid"));
  const int64_t t = Time(r.Get("time"));
  Bytes sealed = r.Get("sealed");
  UserTable users;
  users.Add(id, 0);
  // Two minutes away is the limit.
  EXPECT_TRUE(ParseSealedRequest(sealed, users, t - 120));
  auto late = ParseSealedRequest(sealed, users, t + 121);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "vmess: invalid auth id: time out of range");
  // A replayed auth id.
  std::set<Bytes> seen;
  auto filter = [&](std::span<const uint8_t, 16> a) { return !seen.insert(Bytes(a.begin(), a.end())).second; };
  EXPECT_TRUE(ParseSealedRequest(sealed, users, t, filter));
  auto again = ParseSealedRequest(sealed, users, t, filter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "vmess: replayed request");
  // A changed header byte and an unknown user.
  sealed[50] ^= 1;
  EXPECT_FALSE(ParseSealedRequest(sealed, users, t));
  UserTable other;
  other.Add(utils::UUIDMap("x"), 0);
  auto nobody = ParseSealedRequest(r.Get("sealed"), other, t);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(), "vmess: invalid user");
}

TEST(VmessRequestTest, LegacyHeaderMatchesTheFixture) {
  const auto r = Vectors("legacy").at(0);
  const auto id = Id(r.Get("uuid"));
  const int64_t t = Time(r.Get("time"));
  EXPECT_EQ(SealLegacy(id, Id(r.Get("authid")), r.Get("plain"), t), r.Get("sealed"));
  UserTable users;
  users.Add(id, r.Get("alterids")[0]);
  const Bytes& sealed = r.Get("sealed");
  auto part = ParseSealedRequest(std::span<const uint8_t>(sealed).first(sealed.size() - 1), users, t - 60);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->size, 0u);
  auto p = ParseSealedRequest(sealed, users, t - 60);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(p->aead);
  EXPECT_EQ(p->size, sealed.size());
  EXPECT_EQ(p->header.bodyKey, K(r.Get("key")));
  EXPECT_EQ(p->header.security, Security::kLegacy);
  EXPECT_EQ(socks5::String(p->header.addr), "10.0.0.1:22");
  const BodyKeys rk = ResponseKeys(p->header, false);
  EXPECT_EQ(SealResponse(rk, r.Get("v")[0], false), r.Get("response"));
  auto n = OpenResponse(r.Get("response"), rk, r.Get("v")[0], false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
}

TEST(VmessChunkTest, EverySecurityAndOptionMatchesTheFixture) {
  auto recs = Vectors("chunks");
  ASSERT_EQ(recs.size(), 19u);
  for (const auto& r : recs) {
    BodyParams p{Security(r.Get("sec")[0]), r.Get("opt")[0], r.Get("packet")[0] != 0,
                 {K(r.Get("key")), K(r.Get("iv"))}};
    SCOPED_TRACE(::testing::Message() << "sec " << int(p.security) << " opt " << int(p.option) << " packet "
                                      << p.packet);
    ChunkSealer s(p);
    s.SetPaddingSource(CounterPadding());
    std::vector<uint8_t> wire;
    for (size_t i = 0; i < r.Count("payload"); i++) s.Seal(r.Get("payload", i), wire);
    EXPECT_EQ(wire, r.Get("wire"));

    // The fixture's bytes, arriving a few at a time.
    Bytes in = r.Get("wire");
    ChunkOpener o(p);
    size_t at = 0, have = 0, i = 0;
    while (at < in.size()) {
      have = std::min(in.size(), have + 7);
      auto c = o.Open(std::span<uint8_t>(in).subspan(at, have - at));
      ASSERT_TRUE(c) << c.error().Message();
      if (c->size == 0) continue;
      Bytes got(in.begin() + at + c->offset, in.begin() + at + c->offset + c->length);
      EXPECT_EQ(got, r.Get("payload", i));
      EXPECT_EQ(c->eof, r.Get("payload", i).empty());
      at += c->size;
      i++;
    }
    EXPECT_EQ(i, r.Count("payload"));

    // A flipped bit anywhere in a sealed chunk fails it.
    if (p.security == Security::kAES128GCM || p.security == Security::kChaCha20Poly1305 ||
        p.security == Security::kLegacy) {
      Bytes bad = r.Get("wire");
      bad[bad.size() / 3] ^= 0x10;
      ChunkOpener o2(p);
      bool failed = false;
      for (size_t a = 0; a < bad.size() && !failed;) {
        auto c = o2.Open(std::span<uint8_t>(bad).subspan(a));
        if (!c) failed = true;
        else if (c->size == 0) break;
        else a += c->size;
      }
      EXPECT_TRUE(failed);
    }
  }
}

TEST(VmessDatagramTest, XUDPFramesMatchTheFixture) {
  const auto r = Vectors("xudp").at(0);
  GlobalID gid;
  std::copy_n(r.Get("globalid").begin(), 8, gid.begin());
  asio::io_context io;
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto first = net::Address::ParseSocks(Str(r.Get("addr", 0)));
  auto pc = NewXUDPConn(out, first, gid);
  for (size_t i = 0; i < r.Count("payload"); i++) {
    auto ec = RunCo(io, pc->WriteTo(r.Get("payload", i), net::Address::ParseSocks(Str(r.Get("addr", i)))));
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(B(out->Written()), r.Get("wire"));

  // Parsed back: the New frame carries the global id.
  const Bytes& wire = r.Get("wire");
  size_t at = 0;
  for (size_t i = 0; i < r.Count("payload"); i++) {
    auto f = ParseXUDPFrame(std::span<const uint8_t>(wire).subspan(at));
    ASSERT_TRUE(f && f->size);
    EXPECT_EQ(f->status, i == 0 ? kStatusNew : kStatusKeep);
    EXPECT_EQ(f->globalID.has_value(), i == 0);
    ASSERT_TRUE(f->addr);
    EXPECT_EQ(f->addr->String(), Str(r.Get("addr", i)));
    EXPECT_EQ(Bytes(wire.begin() + at + f->offset, wire.begin() + at + f->offset + f->length), r.Get("payload", i));
    at += f->size;
  }
  auto part = ParseXUDPFrame(std::span<const uint8_t>(wire).first(10));
  EXPECT_TRUE(part && part->size == 0);

  // Read by the client: data frames in small pieces; keep-alives skipped,
  // and an End frame ends the stream.
  std::string in(wire.begin(), wire.end());
  in += std::string("\x00\x04\x00\x00\x04\x00", 6);
  in += std::string("\x00\x04\x00\x00\x03\x00", 6);
  ScriptedConn::Options opt;
  opt.chunks = {1, 2, 3, 5, 8, 13};
  auto rc = NewXUDPConn(ScriptedConn::Make(io.get_executor(), in, opt), first, gid);
  std::vector<uint8_t> b(2048);
  for (size_t i = 0; i < r.Count("payload"); i++) {
    auto p = RunCo(io, rc->ReadFrom(b));
    ASSERT_FALSE(p.ec) << p.ec.message();
    EXPECT_EQ(Bytes(b.begin(), b.begin() + p.n), r.Get("payload", i));
    EXPECT_EQ(p.from.String(), Str(r.Get("addr", i)));
  }
  EXPECT_EQ(RunCo(io, rc->ReadFrom(b)).ec, NetErrc::eof);
  EXPECT_FALSE(ParseXUDPFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x00\x02\x00\x00"), 4)));
}

TEST(VmessDatagramTest, PacketAddrMatchesTheFixture) {
  for (const auto& r : Vectors("packetaddr")) {
    auto addr = net::Address::ParseSocks(Str(r.Get("addr")));
    std::vector<uint8_t> out;
    ASSERT_FALSE(AppendPacketAddr(out, net::Address::UDP(addr.AddrPort()), r.Get("payload")));
    EXPECT_EQ(out, r.Get("wire"));
    auto p = ParsePacketAddr(r.Get("wire"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->addr.String(), Str(r.Get("addr")));
    EXPECT_EQ(Bytes(r.Get("wire").begin() + p->offset, r.Get("wire").end()), r.Get("payload"));
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(AppendPacketAddr(out, net::Address::Socks({}, "example.com", 53), {}));
  EXPECT_FALSE(ParsePacketAddr(B("\x03\x01\x02")));
  EXPECT_FALSE(ParsePacketAddr(B("\x01\x01\x02\x03\x04\x00")));
}

// Client and server streams over TCP, for each security and the two
// options: the request goes with the first write when lazy, the end chunk
// ends the peer's reads, and datagrams keep their bounds.
TEST(VmessConnTest, ClientAndServerRoundTrip) {
  struct Case {
    const char* cipher;
    bool padding, authLen;
    uint16_t alterIds;
    bool lazy;
  } cases[] = {{"aes-128-gcm", false, false, 0, false},   {"chacha20-poly1305", true, true, 0, true},
               {"aes-128-cfb", true, false, 0, false},    {"none", true, false, 0, true},
               {"zero", false, false, 0, false},          {"aes-128-gcm", true, true, 2, true},
               {"chacha20-poly1305", false, false, 1, false}};
  const auto id = utils::UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cipher << " alterIds " << c.alterIds << " lazy " << c.lazy);
    asio::io_context io;
    auto pair = veltrane::testing::MakeTcpPair(io);
    UserTable users;
    users.Add(id, c.alterIds);
    auto req = NewClientRequest(id, c.alterIds, *ParseSecurity(c.cipher), c.padding, c.authLen, kCommandTCP,
                                socks5::ParseAddr("example.com:80"));
    auto client = NewClientConn(pair.client, req);
    const std::string big(100000, 'x');
    RunCo(io, [&]() -> asio::awaitable<void> {
      if (!c.lazy) {
        EXPECT_FALSE(co_await Handshake(*client));
      }
      EXPECT_EQ(client->NeedHandshake(), std::optional<bool>(c.lazy));
      auto w = co_await client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
      EXPECT_FALSE(w.ec);
      client->CloseWrite();

      // The server reads the request and the whole body.
      std::vector<uint8_t> in(4096);
      size_t have = 0;
      ParsedRequest p;
      for (;;) {
        auto r = co_await pair.server->Read(std::span<uint8_t>(in).subspan(have));
        EXPECT_FALSE(r.ec);
        if (r.ec) co_return;
        have += r.n;
        auto pr = ParseSealedRequest(std::span<const uint8_t>(in).first(have), users,
                                     std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
        EXPECT_TRUE(pr) << pr.error().Message();
        if (!pr) co_return;
        if (pr->size) {
          p = *pr;
          break;
        }
      }
      EXPECT_EQ(socks5::String(p.header.addr), "example.com:80");
      auto server = NewServerConn(pair.server, p, std::vector<uint8_t>(in.begin() + p.size, in.begin() + have));
      std::string got;
      std::vector<uint8_t> b(3000);
      for (;;) {
        auto r = co_await server->Read(b);
        got.append(b.begin(), b.begin() + r.n);
        if (r.ec) {
          // zero has no end chunk: the half-close ends it.
          EXPECT_EQ(r.ec, NetErrc::eof);
          break;
        }
      }
      EXPECT_EQ(got.size(), big.size());
      EXPECT_TRUE(got == big);
      EXPECT_FALSE((co_await server->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4))).ec);
      auto r = co_await client->Read(b);
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(std::string(b.begin(), b.begin() + r.n), "pong");
    }());
  }
}

// A read takes every whole chunk already received (so a relay writes what
// one socket read brought, not a chunk at a time), the bytes intact
// whatever the read's size; an end or a corrupt chunk behind the data comes
// with the read after it, and a corrupt chunk fails every later read.
TEST(VmessConnTest, ReadsTakeEveryWholeChunkReceived) {
  using veltrane::testing::ScriptedConn;
  const auto id = utils::UUIDMap("reads");
  struct Case {
    const char* cipher;
    bool padding, authLen;
    size_t read;
  } cases[] = {{"aes-128-gcm", false, false, 65536}, {"chacha20-poly1305", true, true, 65536},
               {"aes-128-gcm", true, true, 1},        {"aes-128-gcm", false, false, kMaxChunkPayload},
               {"aes-128-gcm", true, false, kMaxChunkPayload + 1}, {"chacha20-poly1305", false, true, 20000},
               {"none", false, false, 65536}};
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  for (const auto& c : cases) {
    for (const bool corrupt : {false, true}) {
      // "none" has no tag: a corrupt chunk reads as data.
      if (corrupt && std::string_view(c.cipher) == "none") continue;
      SCOPED_TRACE(::testing::Message() << c.cipher << " padding " << c.padding << " authLen " << c.authLen
                                        << " read " << c.read << (corrupt ? " corrupt" : " end"));
      asio::io_context io;
      UserTable users;
      users.Add(id, 0);
      auto req = NewClientRequest(id, 0, *ParseSecurity(c.cipher), c.padding, c.authLen, kCommandTCP,
                                  socks5::ParseAddr("example.com:80"));
      // The request, as the client sends it, gives the server its stream.
      auto toServer = ScriptedConn::Make(io.get_executor(), "");
      auto sender = NewClientConn(toServer, req);
      RunCo(io, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await Handshake(*sender)); }());
      const std::string request = toServer->Written();
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto parsed = ParseSealedRequest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()), users, now);
      ASSERT_TRUE(parsed && parsed->size) << (parsed ? "short" : parsed.error().Message());
      auto toClient = ScriptedConn::Make(io.get_executor(), "");
      auto server = NewServerConn(toClient, *parsed, {});
      RunCo(io, [&]() -> asio::awaitable<void> {
        auto w = co_await server->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        EXPECT_FALSE(w.ec);
      }());
      if (!corrupt) {
        server->CloseWrite();
        io.restart();
        io.run();
      }
      std::string wire = toClient->Written();
      // More than the longest chunk: the opener then has a whole "chunk"
      // to check, whatever length it reads.
      if (corrupt) wire += std::string(70000, '\x5a');

      // All of it arrives with the client's first socket read.
      auto client = NewClientConn(ScriptedConn::Make(io.get_executor(), wire), req);
      RunCo(io, [&]() -> asio::awaitable<void> {
        std::string got;
        std::vector<uint8_t> b(c.read);
        for (;;) {
          auto r = co_await client->Read(b);
          got.append(b.begin(), b.begin() + static_cast<long>(r.n));
          if (r.ec) {
            EXPECT_EQ(r.n, 0u);
            if (corrupt) {
              EXPECT_EQ(r.ec, make_error_code(Errc::bad_chunk));
              auto again = co_await client->Read(b);
              EXPECT_EQ(again.ec, make_error_code(Errc::bad_chunk));
            } else {
              EXPECT_EQ(r.ec, NetErrc::eof);
            }
            break;
          }
          // Every read is full but the data's last.
          EXPECT_EQ(r.n, std::min(c.read, data.size() - (got.size() - r.n)));
          if (got.size() > data.size()) break;
        }
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
      }());
    }
  }
}

TEST(VmessConnTest, DatagramsKeepTheirBounds) {
  const auto id = utils::UUIDMap("user");
  asio::io_context io;
  auto pair = veltrane::testing::MakeTcpPair(io);
  UserTable users;
  users.Add(id, 0);
  auto dest = net::Address::UDP({netip::IPAddr::V4(1, 2, 3, 4), 53});
  auto req = NewClientRequest(id, 0, *ParseSecurity("aes-128-gcm"), true, true, kCommandUDP,
                              socks5::ParseAddrToSocksAddr(dest));
  auto client = NewClientConn(pair.client, req);
  auto pc = NewPacketConn(client, dest);
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto one = co_await pc->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("one"), 3), dest);
    EXPECT_FALSE(one);
    auto second = co_await pc->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("second"), 6), dest);
    EXPECT_FALSE(second);
    const auto elsewhere = net::Address::UDP({netip::IPAddr::V4(1, 2, 3, 5), 53});
    auto other = co_await pc->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1), elsewhere);
    EXPECT_EQ(other.message(), "udp packet dropped due to mismatched remote address");
    std::vector<uint8_t> in(4096);
    size_t have = 0;
    ParsedRequest p;
    while (p.size == 0) {
      auto r = co_await pair.server->Read(std::span<uint8_t>(in).subspan(have));
      if (r.ec) co_return;
      have += r.n;
      auto pr = ParseSealedRequest(std::span<const uint8_t>(in).first(have), users,
                                   std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
      if (!pr) co_return;
      p = *pr;
    }
    EXPECT_EQ(p.header.command, kCommandUDP);
    auto server = NewServerConn(pair.server, p, std::vector<uint8_t>(in.begin() + p.size, in.begin() + have));
    std::vector<uint8_t> b(64);
    auto a = co_await ReadChunkPacket(*server, b);
    EXPECT_TRUE(a && *a == 3);
    auto s = co_await ReadChunkPacket(*server, b);
    EXPECT_TRUE(s && *s == 6);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "second");
    auto answered = co_await server->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("answer"), 6));
    EXPECT_FALSE(answered.ec);
    auto r = co_await pc->ReadFrom(b);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(std::string(b.begin(), b.begin() + r.n), "answer");
    EXPECT_EQ(r.from.String(), "1.2.3.4:53");
  }());
}

}  // namespace
}  // namespace veltrane::transport::vmess::protocol
