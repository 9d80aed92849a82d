#include "core/transport/sudoku/address.h"
#include "core/transport/sudoku/kip.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

namespace veltrane::sudoku {
namespace {

std::span<const uint8_t> testvecB(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}
std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SudokuKIP, FramesAndHellos) {
  asio::io_context io;
  auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
  KIPClientHello h;
  h.Timestamp = 1700000000;
  h.Features = kKIPFeatures;
  h.HasTableHint = true;
  h.TableHint = 0xA1B2C3D4;
  auto p = h.EncodePayload();
  ASSERT_EQ(p.size(), 72u);
  auto e = testing::RunCo(io, WriteKIPMessage(*sink, KIPTypeClientHello, p));
  EXPECT_FALSE(e);
  EXPECT_EQ(Hex(testvecB(sink->Written()).first(6)), "6b6970010048");
  auto e2 = testing::RunCo(io, WriteKIPMessage(*sink, KIPTypeStartMux, {}));
  EXPECT_FALSE(e2);
  EXPECT_EQ(Hex(testvecB(sink->Written()).subspan(78)), "6b6970110000");
  auto addr = EncodeAddress("1.2.3.4:53");
  ASSERT_TRUE(addr);
  auto frame = EncodeKIPFrame(KIPTypeOpenTCP, *addr);
  EXPECT_EQ(Hex(*frame), "6b69701000070101020304" "0035");
  std::vector<uint8_t> big(65536);
  auto tooBig = testing::RunCo(io, WriteKIPMessage(*sink, 1, big));
  EXPECT_EQ(tooBig.Message(), "kip protocol error: payload too large: 65536");
  EXPECT_TRUE(tooBig.Is(ErrKIPProtocol()));

  // Reading back, and the ends at every cut.
  std::string wire = sink->Written();
  auto rd = testing::ScriptedConn::Make(io.get_executor(), wire.substr(0, 78));
  auto m = testing::RunCo(io, ReadKIPMessage(*rd));
  ASSERT_TRUE(m);
  auto back = DecodeKIPClientHelloPayload(m->Payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TableHint, 0xA1B2C3D4u);
  EXPECT_EQ(back->Timestamp, 1700000000);
  for (size_t cut = 0; cut < 78; ++cut) {
    auto c = testing::ScriptedConn::Make(io.get_executor(), wire.substr(0, cut));
    auto r = testing::RunCo(io, ReadKIPMessage(*c));
    ASSERT_FALSE(r);
    bool clean = cut == 0 || cut == 6;
    EXPECT_EQ(r.error().Is(NetErrc::eof), clean) << cut;
    EXPECT_EQ(r.error().Is(NetErrc::unexpected_eof), !clean) << cut;
  }
  auto bad = testing::ScriptedConn::Make(io.get_executor(), std::string("kiq\x01\x00\x00", 6));
  auto br = testing::RunCo(io, ReadKIPMessage(*bad));
  EXPECT_EQ(br.error().Message(), "kip protocol error: bad magic");

  for (size_t n : {67u, 68u, 71u, 72u}) {
    std::vector<uint8_t> pl(n);
    auto d = DecodeKIPClientHelloPayload(pl);
    EXPECT_EQ(d.ok(), n >= 68) << n;
    if (d) {
      EXPECT_EQ(d->HasTableHint, n >= 72);
    }
  }
  std::vector<uint8_t> s51(51), s53(53);
  EXPECT_EQ(DecodeKIPServerHelloPayload(s51).error().Message(), "kip protocol error: server hello bad len: 51");
  EXPECT_EQ(DecodeKIPServerHelloPayload(s53).error().Message(), "kip protocol error: server hello bad len: 53");
}

TEST(SudokuKIP, UserHashAndTableResolution) {
  EXPECT_EQ(Hex(KIPUserHashFromKey("abc")), "ba7816bf8f01cfea");
  EXPECT_EQ(Hex(KIPUserHashFromKey("ABcd")), "123d4c7ef2d1600a");
  EXPECT_EQ(Hex(KIPUserHashFromKey("  ")), "0000000000000000");

  auto mk = [](uint32_t hint, bool ascii) {
    auto t = std::make_shared<obfs::Table>();
    t->hint = hint;
    t->IsASCII = ascii;
    return obfs::TablePtr(t);
  };
  auto A = mk(1, true), Bt = mk(2, true), C = mk(3, false);
  std::vector<obfs::TablePtr> cands = {A, Bt, C};
  auto hello = [](uint32_t h) {
    KIPClientHello x;
    x.HasTableHint = true;
    x.TableHint = h;
    return x;
  };
  auto h1 = hello(1), h2 = hello(2), h3 = hello(3), h9 = hello(9);
  EXPECT_EQ(*ResolveClientHelloTable(A, cands, &h1), A);
  EXPECT_EQ(*ResolveClientHelloTable(A, cands, nullptr), A);
  EXPECT_EQ(*ResolveClientHelloTable(A, cands, &h2), Bt);
  EXPECT_EQ(ResolveClientHelloTable(A, cands, &h3).error().Message(), "table hint 3 mismatches probed uplink table");
  EXPECT_EQ(ResolveClientHelloTable(A, cands, &h9).error().Message(), "unknown table hint: 9");
  EXPECT_EQ(ResolveClientHelloTable(C, cands, &h2).error().Message(), "table hint 2 mismatches probed uplink table");
  EXPECT_EQ(ResolveClientHelloTable(nullptr, cands, &h2).error().Message(), "nil selected table");
  EXPECT_EQ(ResolveClientHelloTable(A, {}, &h2).error().Message(), "no table candidates");
}

TEST(SudokuAddress, EncodeDecodeTable) {
  struct Case {
    std::string in, hex, err;
  } cases[] = {
      {"1.2.3.4:53", "01010203040035", ""},
      {"[::ffff:1.2.3.4]:53", "01010203040035", ""},
      {"[fe80::1%eth0]:80", "04fe8000000000000000000000000000010050", ""},
      {"example.com:443", "030b6578616d706c652e636f6d01bb", ""},
      {"h:65535", "030168ffff", ""},
      {"h:65536", "", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"h:-1", "", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"h:ab", "", "strconv.ParseUint: parsing \"ab\": invalid syntax"},
      {std::string(256, 'a') + ":1", "", "domain too long"},
  };
  for (const auto& c : cases) {
    auto r = EncodeAddress(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << " " << r.error().Message();
    EXPECT_EQ(Hex(*r), c.hex) << c.in;
  }
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1"));
  EXPECT_FALSE(EncodeAddress("nohost"));
  struct Dec {
    std::string hex, text, err;
  } decs[] = {
      {"03000050", ":80", ""},
      {"0420010db8000000000000000000000001" "0035", "[2001:db8::1]:53", ""},
      {"0400000000000000000000ffff01020304" "0035", "1.2.3.4:53", ""},
      {"020000", "", "unknown address type: 2"},
  };
  for (const auto& d : decs) {
    auto r = DecodeAddress(Unhex(d.hex));
    if (!d.err.empty()) {
      EXPECT_EQ(r.error().Message(), d.err);
      continue;
    }
    ASSERT_TRUE(r) << d.hex;
    EXPECT_EQ(r->text, d.text);
  }
  EXPECT_TRUE(DecodeAddress({}).error().Is(NetErrc::eof));
  EXPECT_TRUE(DecodeAddress(Unhex("0101")).error().Is(NetErrc::unexpected_eof));
}

TEST(SudokuUoT, FramesOverAStream) {
  asio::io_context io;
  auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
  std::vector<uint8_t> pay = {'h', 'i'};
  EXPECT_FALSE(testing::RunCo(io, WriteDatagram(*sink, "1.2.3.4:53", pay)));
  EXPECT_EQ(Hex(testvecB(sink->Written())), "00070002010102030400356869");
  std::vector<uint8_t> big(65536);
  EXPECT_EQ(testing::RunCo(io, WriteDatagram(*sink, "1.2.3.4:53", big)).Message(), "payload too large: 65536");
  // A domain-named reply is skipped; an oversized one is dropped whole.
  auto w = testing::ScriptedConn::Make(io.get_executor(), "");
  std::vector<uint8_t> twenty(20, 'x'), empty;
  (void)testing::RunCo(io, WriteDatagram(*w, "example.com:53", pay));
  (void)testing::RunCo(io, WriteDatagram(*w, "[2001:db8::1]:53", twenty));
  (void)testing::RunCo(io, WriteDatagram(*w, "9.9.9.9:53", empty));
  (void)testing::RunCo(io, WriteDatagram(*w, "8.8.8.8:53", pay));
  auto pc = std::make_shared<UoTPacketConn>(testing::ScriptedConn::Make(io.get_executor(), w->Written()));
  uint8_t b[10];
  auto r1 = testing::RunCo(io, pc->ReadFrom(b));
  EXPECT_EQ(r1.ec, make_error_code(NetErrc::short_buffer));
  auto r2 = testing::RunCo(io, pc->ReadFrom(b));
  EXPECT_FALSE(r2.ec);
  EXPECT_EQ(r2.n, 0u);
  EXPECT_EQ(r2.from.String(), "9.9.9.9:53");
  auto r3 = testing::RunCo(io, pc->ReadFrom(b));
  EXPECT_EQ(r3.n, 2u);
  EXPECT_EQ(r3.from.String(), "8.8.8.8:53");
  auto zero = testing::ScriptedConn::Make(io.get_executor(), std::string("\x00\x00\x00\x01x", 5));
  auto z = testing::RunCo(io, ReadDatagram(*zero));
  EXPECT_EQ(z.error().Message(), "invalid address length: 0");
  // WriteTo renders the address.
  auto out = testing::ScriptedConn::Make(io.get_executor(), "");
  UoTPacketConn wc(out);
  auto ec = testing::RunCo(io, wc.WriteTo(pay, net::Address::UDP({netip::IPAddr::V4(1, 2, 3, 4), 53})));
  EXPECT_FALSE(ec);
  EXPECT_EQ(Hex(testvecB(out->Written())), "00070002010102030400356869");
}

}  // namespace
}  // namespace veltrane::sudoku
