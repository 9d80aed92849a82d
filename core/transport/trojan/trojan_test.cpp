#include "core/transport/trojan/trojan.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::transport::trojan {
namespace {

using veltrane::testing::RunCo;
using veltrane::testing::ScriptedConn;

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
net::Address UDP(const char* ip, uint16_t port) {
  return net::Address::UDP({*netip::IPAddr::Parse(ip), port});
}

const std::string kV4 = std::string("\x01\x7f\x00\x00\x01\x00\x35", 7);  // 127.0.0.1:53

// One packet on the wire: address, length, CRLF, payload.
std::string Packet(const std::string& addr, const std::string& payload, const std::string& crlf = "\r\n") {
  std::string s = addr;
  s += char(payload.size() >> 8);
  s += char(payload.size() & 0xff);
  return s + crlf + payload;
}

TEST(TrojanKeyTest, LowerHexSHA224) {
  struct Case {
    const char* password;
    const char* key;
  } cases[] = {
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
  };
  for (const auto& c : cases) {
    Key k = NewKey(c.password);
    EXPECT_EQ(std::string(k.begin(), k.end()), c.key) << c.password;
  }
}

TEST(TrojanHeaderTest, OneWriteInOrder) {
  asio::io_context io;
  Key key = NewKey("pw");
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto dest = socks5::ParseAddr("example.com:443");
  ASSERT_FALSE(RunCo(io, WriteHeader(*out, CommandUDP, dest, key)));
  std::string want = std::string(key.begin(), key.end()) + "\r\n\x03" + std::string("\x03\x0b" "example.com\x01\xbb", 15) + "\r\n";
  EXPECT_EQ(out->Written(), want);

  // The server's reader takes exactly the header, delivered in pieces.
  ScriptedConn::Options opt;
  opt.chunks = {1, 3, 50, 7, 1};
  auto in = ScriptedConn::Make(io.get_executor(), want + "DATA", opt);
  auto h = RunCo(io, ReadHeader(*in));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->key, key);
  EXPECT_EQ(h->command, CommandUDP);
  EXPECT_EQ(socks5::String(h->addr), "example.com:443");
  EXPECT_EQ(in->Consumed(), want.size());
}

TEST(TrojanHeaderTest, ReaderRejects) {
  Key key = NewKey("pw");
  const std::string k(key.begin(), key.end());
  struct Case {
    const char* name;
    std::string wire;
    std::error_code want;
  } cases[] = {
      {"no CRLF after the key", k + "\n\n\x01" + kV4 + "\r\n", make_error_code(Errc::bad_header)},
      {"unknown address type", k + "\r\n\x01\x05" + "abcdef\r\n", make_error_code(Errc::bad_header)},
      {"no CRLF after the address", k + "\r\n\x01" + kV4 + "xx", make_error_code(Errc::bad_header)},
      {"ends inside", k + "\r\n\x01" + kV4.substr(0, 3), make_error_code(NetErrc::unexpected_eof)},
      {"nothing", "", make_error_code(NetErrc::eof)},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto in = ScriptedConn::Make(io.get_executor(), c.wire);
    auto h = RunCo(io, ReadHeader(*in));
    ASSERT_FALSE(h) << c.name;
    EXPECT_TRUE(h.error().Is(c.want)) << c.name << ": " << h.error().Message();
    EXPECT_FALSE(ParseHeader(Span(c.wire)) && ParseHeader(Span(c.wire))->size) << c.name;
  }
}

TEST(TrojanHeaderTest, NameOver255BytesFailsBeforeWriting) {
  asio::io_context io;
  auto out = ScriptedConn::Make(io.get_executor(), "");
  // What a destination with a 256-byte name becomes: no address at all.
  socks5::Addr none = socks5::ParseAddr(std::string(256, 'a') + ":80");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(RunCo(io, WriteHeader(*out, CommandTCP, none, NewKey(""))), make_error_code(Errc::bad_address));
  // A truncated address is refused too.
  socks5::AddrView cut = Span(kV4).first(5);
  EXPECT_EQ(RunCo(io, WriteHeader(*out, CommandTCP, cut, NewKey(""))), make_error_code(Errc::bad_address));
  auto pc = NewPacketConn(out);
  net::Address longName = net::Address::Socks({}, std::string(256, 'a'), 53);
  EXPECT_EQ(RunCo(io, pc->WriteTo(Span("x"), longName)), make_error_code(Errc::bad_address));
  EXPECT_EQ(out->Written(), "");
}

TEST(TrojanPacketTest, WritesSplitAt8192) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {{0, {0}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  asio::io_context io;
  for (const auto& c : cases) {
    auto out = ScriptedConn::Make(io.get_executor(), "");
    auto pc = NewPacketConn(out);
    std::string payload(c.size, 0);
    for (size_t i = 0; i < c.size; i++) payload[i] = char(i * 7);
    ASSERT_FALSE(RunCo(io, pc->WriteTo(Span(payload), UDP("127.0.0.1", 53)))) << c.size;
    std::string want;
    size_t off = 0;
    for (size_t p : c.pieces) {
      want += Packet(kV4, payload.substr(off, p));
      off += p;
    }
    EXPECT_EQ(out->Written(), want) << c.size;
  }
}

TEST(TrojanPacketTest, FailedPieceCountsWhatWasSent) {
  asio::io_context io;
  auto out = ScriptedConn::Make(io.get_executor(), "");
  out->FailWrites(make_error_code(NetErrc::closed), 7 + 4 + 8192);
  std::string payload(9000, 'x');
  auto r = RunCo(io, WritePacket(*out, Span(kV4), Span(payload)));
  EXPECT_EQ(r.n, 8192u);
  EXPECT_EQ(r.ec, make_error_code(NetErrc::closed));
}

// Both read paths: the stream reader and the packet connection.
TEST(TrojanPacketTest, ReadErrors) {
  const std::string domain = std::string("\x03\x03" "abc\x00\x35", 7);
  std::string tooLong = kV4 + std::string("\x20\x01\r\n", 4) + std::string(8193, 'x');
  struct Case {
    const char* name;
    std::string wire;
    std::error_code want;
  } cases[] = {
      {"domain source", Packet(domain, "hi"), make_error_code(Errc::parse_addr)},
      {"length 8193", tooLong, make_error_code(Errc::packet_invalid)},
      {"bad address type", std::string("\x09\x01\x02", 3), make_error_code(Errc::read_addr)},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto in = ScriptedConn::Make(io.get_executor(), c.wire);
    std::vector<uint8_t> b(1024);
    EXPECT_EQ(RunCo(io, ReadPacket(*in, b)).ec, c.want) << c.name;
    auto in2 = ScriptedConn::Make(io.get_executor(), c.wire);
    auto pc = NewPacketConn(in2);
    EXPECT_EQ(RunCo(io, pc->ReadFrom(b)).ec, c.want) << c.name;
    EXPECT_TRUE(in2->Closed()) << c.name;
    auto in3 = ScriptedConn::Make(io.get_executor(), c.wire);
    EXPECT_EQ(RunCo(io, NewPacketConn(in3)->WaitReadFrom()).ec, c.want) << c.name;
  }
  // The stream reader needs room for the longest address.
  auto in = ScriptedConn::Make(io.get_executor(), Packet(kV4, "x"));
  std::vector<uint8_t> small(100);
  EXPECT_EQ(RunCo(io, ReadPacket(*in, small)).ec, make_error_code(Errc::read_addr));
}

// Standard clients name their destinations, IP literals included.
TEST(TrojanPacketTest, ServerSideTakesNamedDestinations) {
  asio::io_context io;
  const std::string literal = std::string("\x03\x09" "127.0.0.1\x00\x35", 13);
  const std::string name = std::string("\x03\x03" "abc\x01\xbb", 7);
  // A name no text form could hold is kept as it came.
  const std::string odd = std::string("\x03\x04" "a:[b\x00\x07", 8);
  auto pc = NewPacketConn(ScriptedConn::Make(io.get_executor(), Packet(literal, "q") + Packet(name, "r") + Packet(odd, "s")), true);
  std::vector<uint8_t> b(64);
  auto r = RunCo(io, pc->ReadFrom(b));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.from.AddrPort(), UDP("127.0.0.1", 53).AddrPort());
  r = RunCo(io, pc->ReadFrom(b));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.from.Host(), "abc");
  EXPECT_EQ(r.from.Port(), 443);
  r = RunCo(io, pc->ReadFrom(b));
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.from.IsValid());
  EXPECT_EQ(r.from.Host(), "a:[b");
  EXPECT_EQ(r.from.Port(), 7);
}

TEST(TrojanPacketTest, LongPacketInSeveralReadsWithOneAddress) {
  asio::io_context io;
  std::string payload(3000, 0);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char(i);
  const std::string v6 = std::string("\x04", 1) + std::string(15, '\0') + "\x01" + "\x12\x34";
  // Any two bytes stand for the CRLF.
  std::string wire = Packet(kV4, payload, "zz") + Packet(v6, "tail");
  ScriptedConn::Options opt;
  opt.chunks = {2, 5, 100, 1, 3000};
  auto pc = NewPacketConn(ScriptedConn::Make(io.get_executor(), wire, opt));
  std::vector<uint8_t> b(1000);
  std::string got;
  for (int i = 0; i < 3; i++) {
    auto r = RunCo(io, pc->ReadFrom(b));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.n, 1000u);
    EXPECT_EQ(r.from, UDP("127.0.0.1", 53));
    got += Str(std::span<const uint8_t>(b).first(r.n));
  }
  EXPECT_EQ(got, payload);
  auto r = RunCo(io, pc->ReadFrom(b));
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(Str(std::span<const uint8_t>(b).first(r.n)), "tail");
  EXPECT_EQ(r.from, UDP("::1", 0x1234));
  EXPECT_EQ(RunCo(io, pc->ReadFrom(b)).ec, make_error_code(NetErrc::eof));

  // The stream reader says how much of the packet is left.
  auto in = ScriptedConn::Make(io.get_executor(), wire);
  std::vector<uint8_t> big(1000);
  auto rp = RunCo(io, ReadPacket(*in, big));
  EXPECT_EQ(rp.n, 1000u);
  EXPECT_EQ(rp.remain, 2000u);
}

TEST(TrojanPacketTest, WaitReadFromPooledAndEmpty) {
  asio::io_context io;
  std::string wire = Packet(kV4, "") + Packet(kV4, "hello") + Packet(kV4, "ab");
  wire.resize(wire.size() - 1);  // the stream ends inside the last packet
  auto pc = NewPacketConn(ScriptedConn::Make(io.get_executor(), wire));
  auto d = RunCo(io, pc->WaitReadFrom());
  ASSERT_FALSE(d.ec);
  EXPECT_TRUE(d.payload.IsEmpty());
  EXPECT_EQ(d.from, UDP("127.0.0.1", 53));
  d = RunCo(io, pc->WaitReadFrom());
  ASSERT_FALSE(d.ec);
  EXPECT_EQ(Str(d.payload.Bytes()), "hello");
  EXPECT_TRUE(d.payload.IsManaged());
  EXPECT_EQ(RunCo(io, pc->WaitReadFrom()).ec, make_error_code(NetErrc::unexpected_eof));
}

// A stream whose writes go out in small steps with a suspension between
// them, as a TLS or WebSocket layer's do.
class SteppedConn : public net::WrapperConn {
 public:
  using net::WrapperConn::WrapperConnT;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    size_t n = 0;
    while (n < b.size()) {
      size_t k = std::min<size_t>(1000, b.size() - n);
      auto r = co_await conn_->Write(b.subspan(n, k));
      n += r.n;
      if (r.ec) co_return net::IoResult{n, r.ec};
      auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    }
    co_return net::IoResult{n, {}};
  }
};

TEST(TrojanPacketTest, ConcurrentWritersDoNotInterleave) {
  asio::io_context io;
  auto out = ScriptedConn::Make(io.get_executor(), "");
  auto pc = NewPacketConn(std::make_shared<SteppedConn>(out));
  const std::string a(5000, 'a'), b(5000, 'b');
  int done = 0;
  for (const std::string* p : {&a, &b})
    asio::co_spawn(io, [&, p]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await pc->WriteTo(Span(*p), UDP("127.0.0.1", 53)));
      done++;
    }, asio::detached);
  io.run();
  EXPECT_EQ(done, 2);
  const std::string w = out->Written();
  EXPECT_TRUE(w == Packet(kV4, a) + Packet(kV4, b) || w == Packet(kV4, b) + Packet(kV4, a));
}

}  // namespace
}  // namespace veltrane::transport::trojan
