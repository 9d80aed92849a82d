// The codec against the golden bytes of tests/vectors/shadowquic, which a
// python fixture builds from the wire tables alone.
#include "core/transport/shadowquic/protocol.h"

#include "core/common/crypto/vectors_test.h"
#include "core/constant/metadata.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <cstring>

namespace veltrane::transport::shadowquic {
namespace {

namespace testvec = crypto::testvec;
using Bytes = std::vector<uint8_t>;
using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

std::vector<testvec::Record> Vectors(const std::string& kind) {
  static const auto all = testvec::LoadFile("tests/vectors/shadowquic/shadowquic_vectors.txt");
  std::vector<testvec::Record> out;
  for (const auto& r : all) {
    const auto& k = r.Get("kind");
    if (std::string(k.begin(), k.end()) == kind) out.push_back(r);
  }
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
uint64_t U64(const Bytes& b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// What f writes to a recording connection.
template <class F>
Bytes Written(F f) {
  asio::io_context io;
  auto c = ScriptedConn::Make(io.get_executor(), "");
  RunCo(io, f(c));
  return B(c->Written());
}

TEST(ShadowQUIC, RequestsAndControlRecords) {
  for (const auto& r : Vectors("request")) {
    const Bytes want = r.Get("bytes");
    const socks5::Addr addr(want.begin() + 1, want.end());
    auto got = Written([&](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<void> {
      auto got1 = co_await WriteRequest(*c, want[0], addr);
      EXPECT_FALSE(got1);
    });
    EXPECT_EQ(got, want);
  }
  Bytes assoc{CommandAssociateDatagram};
  const auto unspecified = UnspecifiedAddr();
  assoc.insert(assoc.end(), unspecified.begin(), unspecified.end());
  EXPECT_EQ(Vectors("request")[2].Get("bytes"), assoc);
  for (const auto& r : Vectors("control")) {
    const Bytes want = r.Get("bytes");
    const socks5::Addr addr(want.begin(), want.end() - 2);
    const uint16_t id = uint16_t(want[want.size() - 2] << 8 | want.back());
    auto got = Written([&](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<void> {
      auto got2 = co_await WriteUDPControl(*c, addr, id);
      EXPECT_FALSE(got2);
    });
    EXPECT_EQ(got, want);
    asio::io_context io;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = ScriptedConn::Make(io.get_executor(), Text(want));
      auto back = co_await ReadUDPControl(*c);
      EXPECT_TRUE(back.ok());
      if (back) {
        EXPECT_EQ(back->addr, addr);
        EXPECT_EQ(back->id, id);
      }
    }());
  }
  // An empty address writes nothing.
  auto none = Written([](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<void> {
    const socks5::AddrView empty;
    Error request = co_await WriteRequest(*c, CommandConnect, empty);
    Error control = co_await WriteUDPControl(*c, empty, 1);
    EXPECT_TRUE(request.Is(ErrInvalidAddress));
    EXPECT_TRUE(control.Is(ErrInvalidAddress));
  });
  EXPECT_TRUE(none.empty());
}

TEST(ShadowQUIC, AddressesOfNetworkAddresses) {
  for (const auto& r : Vectors("netaddr")) {
    auto m = std::make_shared<constant::Metadata>();
    ASSERT_FALSE(m->SetRemoteAddress(Text(r.Get("text"))));
    auto a = MetadataAddr(*m);
    ASSERT_TRUE(a.ok()) << Text(r.Get("text"));
    EXPECT_EQ(*a, r.Get("bytes"));
  }
  const auto bad = Vectors("netaddr-invalid")[0];
  auto a = AddrFromNetAddr(net::Address::Custom("udp", Text(bad.Get("text")), {}));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), Text(bad.Get("error")));
  EXPECT_TRUE(a.error().Is(ErrInvalidAddress));
  EXPECT_EQ(AddrFromNetAddr(net::Address{}).error().Message(), "shadowquic: invalid address");
  // A name comes back as a "udp" address that is encoded by name again.
  const socks5::Addr byName = Vectors("netaddr")[2].Get("bytes");
  auto n = AddrToNetAddr(byName);
  EXPECT_EQ(n.String(), "dns.test:53");
  EXPECT_EQ(*AddrFromNetAddr(n), byName);
  auto ip = AddrToNetAddr(Vectors("netaddr")[1].Get("bytes"));
  EXPECT_EQ(ip.String(), "[2001:db8::1]:53");
}

TEST(ShadowQUIC, PacketFramings) {
  for (const auto& r : Vectors("stream-record")) {
    const size_t n = size_t(U64(r.Get("size")));
    Bytes payload(n, 0x42);
    auto got = Written([&](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<void> {
      auto got3 = co_await WritePacketStreamPayload(*c, payload);
      EXPECT_FALSE(got3);
    });
    Bytes want = r.Get("bytes");
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(got, want);
  }
  Bytes over(65536);
  auto got = Written([&](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<void> {
    Error e = co_await WritePacketStreamPayload(*c, over);
    EXPECT_TRUE(e.Is(ErrPacketTooLarge));
  });
  EXPECT_TRUE(got.empty());
}

TEST(ShadowQUIC, ExtensionResults) {
  const auto st = Vectors("stats")[0];
  ConnStats s{U64(st.Get("lost")), U64(st.Get("sent")), uint16_t(U64(st.Get("mtu"))),
              double(U64(st.Get("rtt_ns"))) / 1e6};
  EXPECT_EQ(ConnStatsResult(s), st.Get("bytes"));
  EXPECT_EQ(ConnStatsResult(s).size(), 31u);
  EXPECT_EQ(ErrorResult(0), Vectors("error-result")[0].Get("bytes"));
  const auto m = Vectors("error-result-message")[0];
  EXPECT_EQ(ErrorResult(0xFF, Text(m.Get("message"))), m.Get("bytes"));
  asio::io_context io;
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto c = ScriptedConn::Make(io.get_executor(), Text(st.Get("bytes")));
    auto r = co_await ReadExtensionResult(*c);
    EXPECT_TRUE(r.ok() && r->ok);
    if (r) {
      auto back = ParseConnStats(r->payload);
      EXPECT_EQ(back.lost, s.lost);
      EXPECT_EQ(back.sent, s.sent);
      EXPECT_EQ(back.mtu, s.mtu);
      EXPECT_EQ(back.rttMillis, 1.5);
    }
    auto e = ScriptedConn::Make(io.get_executor(), Text(m.Get("bytes")));
    auto er = co_await ReadExtensionResult(*e);
    EXPECT_TRUE(er.ok() && !er->ok && er->code == 0xFF);
    if (er) {
      EXPECT_EQ(Text(er->payload), "nope");
    }
  }());
}

TEST(ShadowQUIC, BrutalFrames) {
  const auto req = Vectors("brutal-request")[0];
  EXPECT_EQ(BrutalNegotiationRequest(U64(req.Get("rate"))), req.Get("bytes"));
  EXPECT_EQ(req.Get("bytes").size(), 21u);
  for (const auto& r : Vectors("brutal-response")) {
    EXPECT_EQ(BrutalNegotiationResponse(U64(r.Get("rate")), r.Get("declined")[0] == 1), r.Get("bytes"));
    EXPECT_EQ(r.Get("bytes").size(), 12u);
  }
  asio::io_context io;
  for (const auto& r : Vectors("brutal-frame")) {
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = ScriptedConn::Make(io.get_executor(), Text(r.Get("bytes")));
      auto f = co_await ReadBrutalNegotiationFrame(*c);
      EXPECT_EQ(f.ok(), r.Get("ok")[0] == 1);
      if (f) {
        EXPECT_EQ(f->rate, U64(r.Get("rate")));
      }
      if (f) {
        EXPECT_EQ(c->Consumed(), r.Get("bytes").size());  // the ignored body is read too
      }
      if (!f) {
        EXPECT_EQ(f.error().Message(), Text(r.Get("error")));
      }
    }());
  }
}

TEST(ShadowQUIC, QuicVersionNames) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t c; (c = s.find(',', at)) != std::string::npos; at = c + 1) out.push_back(s.substr(at, c - at));
    out.push_back(s.substr(at));
    return out;
  };
  for (const auto& r : Vectors("versions")) {
    auto v = ParseQUICVersions(split(Text(r.Get("names"))));
    ASSERT_TRUE(v.ok());
    const Bytes want = r.Get("versions");
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 4 <= want.size(); i += 4) w.push_back(uint32_t(U64(Bytes(want.begin() + long(i), want.begin() + long(i) + 4))));
    EXPECT_EQ(*v, w);
  }
  const auto bad = Vectors("versions-invalid")[0];
  auto v = ParseQUICVersions({Text(bad.Get("names"))});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), Text(bad.Get("error")));
  auto empty = ParseQUICVersions({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace veltrane::transport::shadowquic
