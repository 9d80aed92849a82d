#include "core/transport/socks5/socks5.h"

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace veltrane::transport::socks5 {
namespace {

using testing::RunCo;
using testing::ScriptedConn;

// "05 01 00" -> bytes; text in single quotes is taken as it stands: "03 0b 'example.com' 00 35".
std::string Hex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// RunCo for results, which have no empty state of their own.
template <typename T>
Result<T> Await(asio::io_context& io, asio::awaitable<Result<T>> aw) {
  auto wrap = [](asio::awaitable<Result<T>> a) -> asio::awaitable<std::optional<Result<T>>> {
    co_return co_await std::move(a);
  };
  return *RunCo(io, wrap(std::move(aw)));
}

std::string Str(AddrView a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }
std::span<const uint8_t> View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::span<uint8_t> MutView(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

const std::string kAddr1234 = Hex("01 01 02 03 04 00 50");  // 1.2.3.4:80
const std::string kAddrV6 = Hex("04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb");  // [2001:db8::1]:443
const std::string kAddrName = Hex("03 0b 'example.com' 00 35");  // example.com:53
const std::string kBoundLocal = Hex("01 7f 00 00 01 04 38");  // 127.0.0.1:1080, ScriptedConn's default

// The scripted connection the tables below run on (it belongs to
// core/testing, which has no test target of its own).
TEST(ScriptedConn, ChunksEndAndClose) {
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), "abcdefgh", {.chunks = {3, 0, 2}, .end = {}});
  auto reads = RunCo(io, [](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::array<uint8_t, 2> small;
    std::array<uint8_t, 16> big;
    for (auto b : {std::span<uint8_t>(small), std::span<uint8_t>(big), std::span<uint8_t>(big),
                   std::span<uint8_t>(big)}) {
      auto r = co_await c->Read(b);
      out.emplace_back(reinterpret_cast<const char*>(b.data()), r.n);
    }
    co_return out;
  }(conn));
  // A chunk cut by a small span goes on in the next read; after the chunks, all that fits.
  EXPECT_EQ(reads, (std::vector<std::string>{"ab", "c", "de", "fgh"}));
  EXPECT_EQ(conn->Consumed(), 8u);

  // With no end code a read at the end waits, here until another thread closes.
  std::thread closer([conn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn->Close();
  });
  auto r = RunCo(io, [](std::shared_ptr<ScriptedConn> c) -> asio::awaitable<net::IoResult> {
    std::array<uint8_t, 4> b;
    co_return co_await c->Read(b);
  }(conn));
  closer.join();
  EXPECT_EQ(r.ec, NetErrc::closed);
  EXPECT_TRUE(conn->Closed());
}

TEST(Socks5Error, TextsAndIdentity) {
  EXPECT_EQ(veltrane::Error(ErrCommandNotSupported).Message(), "SOCKS error: 7");
  EXPECT_EQ(veltrane::Error(ErrAddressNotSupported).Message(), "SOCKS error: 8");
  veltrane::Error e = veltrane::Error::Wrap("handshake", veltrane::Error(ErrCommandNotSupported));
  EXPECT_TRUE(e.Is(ErrCommandNotSupported));
  EXPECT_FALSE(e.Is(ErrAddressNotSupported));
  EXPECT_TRUE(veltrane::Error::Wrap("x", ErrAuthFailed).Is(ErrAuthFailed));
  EXPECT_FALSE(veltrane::Error::New("auth failed").Is(ErrAuthFailed));
  const std::pair<veltrane::Error, const char*> texts[] = {
      {ErrAuthFailed, "auth failed"},
      {ErrVersion, "SOCKS version error"},
      {ErrRejectedUserPass, "rejected username/password"},
      {ErrNeedAuth, "SOCKS need auth"},
      {ErrInsufficientLength, "insufficient length of packet"},
      {ErrReservedNotZero, "reserved fields should be zero"},
      {ErrFragmented, "discarding fragmented payload"},
      {ErrUDPHeader, "failed to read UDP header"},
      {ErrAddressInvalid, "address is invalid"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err.Message(), text);
}

TEST(Socks5Addr, ParseAddr) {
  const std::string name255(255, 'a'), name256(256, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: no address
  };
  const Case cases[] = {
      {"1.2.3.4:80", kAddr1234},
      {"[::ffff:1.2.3.4]:80", kAddr1234},
      {"[2001:db8::1]:443", kAddrV6},
      {"example.com:53", kAddrName},
      {":80", Hex("03 00 00 50")},
      {"1.2.3.4:0080", kAddr1234},
      {"1.2.3.4:65535", Hex("01 01 02 03 04 ff ff")},
      {name255 + ":1", Hex("03 ff") + name255 + Hex("00 01")},
      {"[fe80::1%eth0]:80", Hex("03 0c 'fe80::1%eth0' 00 50")},  // a zone is no plain IP
      {"01.2.3.4:80", Hex("03 08 '01.2.3.4' 00 50")},             // not an IP: leading zero
      {name256 + ":1", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:-1", std::nullopt},
      {"example.com:+80", std::nullopt},
      {"example.com:8a", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com", std::nullopt},
      {"::1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Addr a = ParseAddr(c.in);
    if (!c.want) {
      EXPECT_TRUE(a.empty()) << c.in;
    } else {
      EXPECT_EQ(Str(a), *c.want) << c.in;
    }
  }
}

TEST(Socks5Addr, StringAndUDPAddr) {
  struct Case {
    std::string addr;
    std::string text;
    std::string udp;  // empty: no UDP address
  };
  const Case cases[] = {
      {kAddr1234, "1.2.3.4:80", "1.2.3.4:80"},
      {kAddrV6, "[2001:db8::1]:443", "[2001:db8::1]:443"},
      {Hex("04 00000000 00000000 00000000 00000001 00 50"), "[::1]:80", "[::1]:80"},
      {Hex("04 00000000 00000000 0000ffff 01020304 00 50"), "1.2.3.4:80", "[::ffff:1.2.3.4]:80"},
      {kAddrName, "example.com:53", ""},
      {Hex("03 00 00 50"), ":80", ""},
      {Hex("03 03 'a:b' 00 50"), "[a:b]:80", ""},
      // Not whole addresses: nothing is read past the end.
      {"", ":", ""},
      {Hex("05 01 02 03 04 00 50"), ":", ""},
      {Hex("01 01 02 03 04 00"), ":", ""},
      {Hex("03 05 'abc' 00"), ":", ""},
      {Hex("04 00 00"), ":", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(View(c.addr)), c.text) << c.text;
    net::Address u = UDPAddr(View(c.addr));
    if (c.udp.empty()) {
      EXPECT_FALSE(u.IsValid()) << c.text;
    } else {
      EXPECT_EQ(u.kind(), net::Address::Kind::kUDP);
      EXPECT_EQ(u.String(), c.udp);
    }
  }
  // What String prints parses back to the same bytes.
  for (std::string s : {"1.2.3.4:80", "[2001:db8::1]:443", "example.com:53", ":0"}) {
    EXPECT_EQ(String(ParseAddr(s)), s);
  }
}

TEST(Socks5Addr, SplitAddrCutsInPlace) {
  struct Case {
    std::string in;
    size_t want;  // 0: no address
  };
  const Case cases[] = {
      {kAddr1234, 7},
      {kAddr1234 + "payload", 7},
      {kAddrV6 + "x", 19},
      {kAddrName + "rest", 15},
      {Hex("03 00 00 50"), 4},
      {"", 0},
      {Hex("03"), 0},
      {Hex("03 05 'abc' 00 50"), 0},
      {kAddr1234.substr(0, 6), 0},
      {kAddrV6.substr(0, 18), 0},
      {Hex("00 01 02 03 04 00 50"), 0},
      {Hex("02 01 02 03 04 00 50"), 0},
  };
  for (const auto& c : cases) {
    AddrView a = SplitAddr(View(c.in));
    EXPECT_EQ(a.size(), c.want) << ::testing::PrintToString(c.in);
    if (c.want) {
      EXPECT_EQ(a.data(), reinterpret_cast<const uint8_t*>(c.in.data()));
    }
  }
}

TEST(Socks5Addr, FromNetworkAddresses) {
  using net::Address;
  auto v4 = netip::IPAddr::V4(1, 2, 3, 4);
  auto mapped = *netip::IPAddr::Parse("::ffff:1.2.3.4");
  auto v6 = *netip::IPAddr::Parse("2001:db8::1");
  struct Case {
    Address in;
    std::string want;
  };
  const Case cases[] = {
      {Address(), ""},
      {Address::TCP({v4, 80}), kAddr1234},
      {Address::UDP({mapped, 80}), kAddr1234},
      {Address::TCP({v6, 443}), kAddrV6},
      {Address::Socks({}, "example.com", 53), kAddrName},
      {Address::Socks(v4, {}, 80), kAddr1234},
      {Address::Unix("/run/x.sock"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(ParseAddrToSocksAddr(c.in)), c.want) << c.in.String();

  EXPECT_EQ(Str(AddrFromStdAddrPort({v4, 80})), kAddr1234);
  EXPECT_EQ(Str(AddrFromStdAddrPort({v6, 443})), kAddrV6);
  // The mapped form keeps its 16 bytes here; an unset address is all zeros.
  EXPECT_EQ(Str(AddrFromStdAddrPort({mapped, 80})), Hex("04 00000000 00000000 0000ffff 01020304 00 50"));
  EXPECT_EQ(Str(AddrFromStdAddrPort({{}, 7})), Hex("04 00000000 00000000 00000000 00000000 00 07"));
}

TEST(Socks5Addr, FromDestination) {
  auto v4 = netip::IPAddr::V4(1, 2, 3, 4);
  auto mapped = *netip::IPAddr::Parse("::ffff:1.2.3.4");
  const std::string name255(255, 'a');
  struct Case {
    std::string host;
    netip::IPAddr ip;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"", v4, 80, kAddr1234},
      {"example.com", v4, 53, kAddrName},  // a known name wins over its address
      {"", mapped, 80, Hex("04 00000000 00000000 0000ffff 01020304 00 50")},
      {"", {}, 80, Hex("03 00 00 50")},  // neither: an empty name
      {name255, {}, 1, Hex("03 ff") + name255 + Hex("00 01")},
  };
  for (const auto& c : cases) {
    auto a = AddrFromDestination(c.host, c.ip, c.port);
    ASSERT_TRUE(a.ok()) << c.host << " " << a.error().Message();
    EXPECT_EQ(Str(*a), c.want) << c.host;
  }
  // A name the one-byte length cannot carry is refused, not cut.
  auto refused = AddrFromDestination(std::string(256, 'a'), v4, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrHostTooLong));
  EXPECT_EQ(refused.error().Message(), "host name too long: 256 bytes");
  EXPECT_FALSE(AddrFromName(std::string(300, 'b'), 1).ok());
}

TEST(Socks5UDP, DecodeInPlace) {
  struct Case {
    std::string in;
    const veltrane::Error* err;
    std::string addr, payload;
  };
  const Case cases[] = {
      {Hex("00 00 00") + kAddr1234 + "hello", nullptr, kAddr1234, "hello"},
      {Hex("00 00 00") + kAddrName, nullptr, kAddrName, ""},
      {Hex("00 00 00") + kAddrV6 + "x", nullptr, kAddrV6, "x"},
      {Hex("00 00 00 01"), &ErrInsufficientLength, "", ""},
      {"", &ErrInsufficientLength, "", ""},
      {Hex("00 01 00") + kAddr1234, &ErrReservedNotZero, "", ""},
      {Hex("01 00 00") + kAddr1234, &ErrReservedNotZero, "", ""},
      {Hex("00 00 01") + kAddr1234 + "hello", &ErrFragmented, "", ""},
      {Hex("00 00 00 03 05 'abc'"), &ErrUDPHeader, "", ""},
      {Hex("00 00 00 05 01 02 03 04 00 50"), &ErrUDPHeader, "", ""},
      {Hex("00 00 00 01 01 02 03"), &ErrUDPHeader, "", ""},
  };
  for (auto c : cases) {
    auto r = DecodeUDPPacket(MutView(c.in));
    if (c.err) {
      ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.in);
      EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Str(r->addr), c.addr);
    EXPECT_EQ(Str(r->payload), c.payload);
    auto* base = reinterpret_cast<uint8_t*>(c.in.data());
    EXPECT_EQ(r->addr.data(), base + 3);
    EXPECT_EQ(r->payload.data(), base + 3 + c.addr.size());
  }
}

TEST(Socks5UDP, EncodeAndRoundTrip) {
  auto none = EncodeUDPPacket({}, View("x"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrAddressInvalid));

  for (const auto& addr : {kAddr1234, kAddrV6, kAddrName}) {
    std::string payload = "datagram body";
    auto enc = EncodeUDPPacket(View(addr), View(payload));
    ASSERT_TRUE(enc.ok());
    std::string wire(enc->begin(), enc->end());
    EXPECT_EQ(wire, Hex("00 00 00") + addr + payload);
    auto dec = DecodeUDPPacket(MutView(wire));
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(Str(dec->addr), addr);
    EXPECT_EQ(Str(dec->payload), payload);
  }
}

// ReadAddr and ReadAddr0 read the same addresses; each takes exactly the
// address from the stream.
TEST(Socks5Read, ReadAddrAndReadAddr0) {
  struct Case {
    std::string in;
    std::string want{};                   // the address, when no error
    std::optional<std::error_code> ec{};  // an I/O code, or
    bool unsupported = false;             // "SOCKS error: 8"
  };
  const Case cases[] = {
      {kAddr1234, kAddr1234},
      {kAddr1234 + "next request", kAddr1234},
      {kAddrV6 + "x", kAddrV6},
      {kAddrName + "x", kAddrName},
      {Hex("03 00 00 50"), Hex("03 00 00 50")},
      {Hex("03 ff") + std::string(255, 'n') + Hex("01 bb"), Hex("03 ff") + std::string(255, 'n') + Hex("01 bb")},
      {"", "", make_error_code(NetErrc::eof)},
      {Hex("01 01 02"), "", make_error_code(NetErrc::unexpected_eof)},
      {Hex("03"), "", make_error_code(NetErrc::eof)},
      {Hex("03 05 'ab'"), "", make_error_code(NetErrc::unexpected_eof)},
      {Hex("04"), "", make_error_code(NetErrc::eof)},
      {Hex("05 01 02 03 04 00 50"), "", std::nullopt, true},
      {Hex("00"), "", std::nullopt, true},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    for (bool zero : {false, true}) {
      for (bool bytewise : {false, true}) {
        ScriptedConn::Options opt;
        if (bytewise) opt.chunks.assign(c.in.size(), 1);
        auto conn = ScriptedConn::Make(io.get_executor(), c.in, opt);
        std::string got;
        veltrane::Error err;
        if (zero) {
          auto r = Await(io, ReadAddr0(*conn));
          if (r.ok()) got = Str(*r);
          err = r.error();
        } else {
          auto r = Await(io, [](std::shared_ptr<ScriptedConn> conn) -> asio::awaitable<Result<Addr>> {
            std::array<uint8_t, MaxAddrLen> buf;
            auto r = co_await ReadAddr(*conn, buf);
            if (!r.ok()) co_return Result<Addr>(r.error());
            EXPECT_EQ(r->data(), buf.data());  // the start of the caller's buffer
            co_return Addr(r->begin(), r->end());
          }(conn));
          if (r.ok()) got = Str(*r);
          err = r.error();
        }
        std::string what = ::testing::PrintToString(c.in) + (zero ? " ReadAddr0" : " ReadAddr") +
                           (bytewise ? " bytewise" : "");
        if (c.ec) {
          EXPECT_EQ(err.Code(), *c.ec) << what << ": " << err.Message();
        } else if (c.unsupported) {
          EXPECT_TRUE(err.Is(ErrAddressNotSupported)) << what << ": " << err.Message();
          EXPECT_EQ(err.Message(), "SOCKS error: 8");
        } else {
          EXPECT_FALSE(err) << what << ": " << err.Message();
          EXPECT_EQ(got, c.want) << what;
          EXPECT_EQ(conn->Consumed(), c.want.size()) << what;
        }
      }
    }
  }
}

TEST(Socks5Read, ShortBufferFailsBeforeReading) {
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), kAddr1234);
  auto r = Await(io, [](std::shared_ptr<ScriptedConn> conn) -> asio::awaitable<Result<AddrView>> {
    std::array<uint8_t, MaxAddrLen - 1> buf;
    co_return co_await ReadAddr(*conn, buf);
  }(conn));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), NetErrc::short_buffer);
  EXPECT_EQ(r.error().Message(), "short buffer");
  EXPECT_EQ(conn->Consumed(), 0u);
}

TEST(Socks5Read, ReadByteAndErrors) {
  asio::io_context io;
  auto conn = ScriptedConn::Make(io.get_executor(), "ab", {.end = make_error_code(std::errc::connection_reset)});
  auto a = Await(io, ReadByte(*conn));
  auto b = Await(io, ReadByte(*conn));
  auto c = Await(io, ReadByte(*conn));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 'a');
  EXPECT_EQ(*b, 'b');
  ASSERT_FALSE(c.ok());
  // The reader's own error, not an end of stream.
  EXPECT_EQ(c.error().Code(), std::errc::connection_reset);
}

// The server side: a client's bytes in, the server's bytes out.
struct ServerCase {
  std::string name{};
  std::string in{};                            // what the client sends
  bool with_auth = false;                      // a user table with bob:pw
  std::string written{};                       // exactly what the server answers
  std::string addr{};                          // the destination returned
  uint8_t command = 0;
  std::string user{};
  const veltrane::Error* sentinel = nullptr;   // expected error, or
  std::optional<std::error_code> ec{};         // expected code
  net::Address local = net::Address::TCP({netip::IPAddr::V4(127, 0, 0, 1), 1080});
};

std::vector<ServerCase> ServerCases() {
  const std::string connect = Hex("05 01 00") + kAddr1234;
  const std::string ok_reply = Hex("05 00 00") + kBoundLocal;
  const std::string creds = Hex("01 03 'bob' 02 'pw'");
  std::vector<ServerCase> v;
  v.push_back({.name = "no auth, connect", .in = Hex("05 01 00") + connect, .written = Hex("05 00") + ok_reply,
               .addr = kAddr1234, .command = CmdConnect});
  v.push_back({.name = "no auth, methods 0 and 2: none asked", .in = Hex("05 02 00 02") + connect,
               .written = Hex("05 00") + ok_reply, .addr = kAddr1234, .command = CmdConnect});
  v.push_back({.name = "no auth, no methods at all", .in = Hex("05 00") + connect, .written = Hex("05 00") + ok_reply,
               .addr = kAddr1234, .command = CmdConnect});
  v.push_back({.name = "no auth, lone method 2 accepts any pair", .in = Hex("05 01 02 01 03 'eve' 03 'any'") + connect,
               .written = Hex("05 02 01 00") + ok_reply, .addr = kAddr1234, .command = CmdConnect, .user = "eve"});
  // An empty name or password is refused before any authenticator is asked.
  v.push_back({.name = "no auth, lone method 2, empty password", .in = Hex("05 01 02 01 03 'eve' 00"),
               .written = Hex("05 02 01 01"), .user = "eve", .sentinel = &ErrAuthFailed});
  v.push_back({.name = "no auth, lone method 2, empty user name", .in = Hex("05 01 02 01 00"),
               .written = Hex("05 02 01 01"), .sentinel = &ErrAuthFailed});
  v.push_back({.name = "auth, right pair", .in = Hex("05 01 02") + creds + connect, .with_auth = true,
               .written = Hex("05 02 01 00") + ok_reply, .addr = kAddr1234, .command = CmdConnect, .user = "bob"});
  v.push_back({.name = "auth asked although the client offers only none", .in = Hex("05 01 00") + creds + connect,
               .with_auth = true, .written = Hex("05 02 01 00") + ok_reply, .addr = kAddr1234,
               .command = CmdConnect, .user = "bob"});
  v.push_back({.name = "auth, empty user name", .in = Hex("05 01 02 01 00"), .with_auth = true,
               .written = Hex("05 02 01 01"), .sentinel = &ErrAuthFailed});
  v.push_back({.name = "auth, empty password", .in = Hex("05 01 02 01 03 'bob' 00"), .with_auth = true,
               .written = Hex("05 02 01 01"), .user = "bob", .sentinel = &ErrAuthFailed});
  v.push_back({.name = "auth, wrong password", .in = Hex("05 01 02 01 03 'bob' 02 'px'"), .with_auth = true,
               .written = Hex("05 02 01 01"), .user = "bob", .sentinel = &ErrAuthFailed});
  v.push_back({.name = "auth, unknown user", .in = Hex("05 01 02 01 03 'eve' 02 'pw'"), .with_auth = true,
               .written = Hex("05 02 01 01"), .user = "eve", .sentinel = &ErrAuthFailed});
  v.push_back({.name = "auth, stream ends before the password length", .in = Hex("05 01 02 01 03 'bob'"),
               .with_auth = true, .written = Hex("05 02"), .user = "bob", .ec = make_error_code(NetErrc::eof)});
  v.push_back({.name = "auth, stream ends inside the user name", .in = Hex("05 01 02 01 03 'bo'"),
               .with_auth = true, .written = Hex("05 02"), .ec = make_error_code(NetErrc::unexpected_eof)});
  v.push_back({.name = "udp associate", .in = Hex("05 01 00 05 03 00") + kAddr1234,
               .written = Hex("05 00") + ok_reply, .addr = kAddr1234, .command = CmdUDPAssociate});
  v.push_back({.name = "connect by name", .in = Hex("05 01 00 05 01 00") + kAddrName,
               .written = Hex("05 00") + ok_reply, .addr = kAddrName, .command = CmdConnect});
  v.push_back({.name = "bind gets no reply", .in = Hex("05 01 00 05 02 00") + kAddr1234, .written = Hex("05 00"),
               .addr = kAddr1234, .command = CmdBind, .sentinel = nullptr,
               .ec = make_error_code(ErrCommandNotSupported)});
  v.push_back({.name = "unknown command gets no reply", .in = Hex("05 01 00 05 09 00") + kAddr1234,
               .written = Hex("05 00"), .addr = kAddr1234, .command = 9,
               .ec = make_error_code(ErrCommandNotSupported)});
  v.push_back({.name = "unknown address type gets no reply", .in = Hex("05 01 00 05 01 00 05 01 02 03 04 00 50"),
               .written = Hex("05 00"), .command = CmdConnect, .ec = make_error_code(ErrAddressNotSupported)});
  v.push_back({.name = "user returned with a request failure", .in = Hex("05 01 02") + creds + Hex("05 02 00") +
                                                                  kAddr1234,
               .with_auth = true, .written = Hex("05 02 01 00"), .addr = kAddr1234, .command = CmdBind,
               .user = "bob", .ec = make_error_code(ErrCommandNotSupported)});
  v.push_back({.name = "local address without IP", .in = Hex("05 01 00") + connect, .written = Hex("05 00"),
               .addr = kAddr1234, .command = CmdConnect, .ec = make_error_code(ErrAddressNotSupported),
               .local = net::Address::Unix("/run/socks.sock")});
  v.push_back({.name = "no local address", .in = Hex("05 01 00") + connect, .written = Hex("05 00"),
               .addr = kAddr1234, .command = CmdConnect, .ec = make_error_code(ErrAddressNotSupported),
               .local = net::Address()});
  v.push_back({.name = "IPv6 local address", .in = Hex("05 01 00") + connect,
               .written = Hex("05 00 05 00 00 04 00000000 00000000 00000000 00000001 04 38"), .addr = kAddr1234,
               .command = CmdConnect, .local = net::Address::TCP({*netip::IPAddr::Parse("::1"), 1080})});
  v.push_back({.name = "empty stream", .in = "", .ec = make_error_code(NetErrc::eof)});
  v.push_back({.name = "stream ends in the greeting", .in = Hex("05"), .ec = make_error_code(NetErrc::unexpected_eof)});
  v.push_back({.name = "stream ends in the methods", .in = Hex("05 02 00"),
               .ec = make_error_code(NetErrc::unexpected_eof)});
  v.push_back({.name = "stream ends before the request", .in = Hex("05 01 00"), .written = Hex("05 00"),
               .ec = make_error_code(NetErrc::eof)});
  v.push_back({.name = "stream ends in the destination", .in = Hex("05 01 00 05 01 00 01 01 02"),
               .written = Hex("05 00"), .command = CmdConnect, .ec = make_error_code(NetErrc::unexpected_eof)});
  return v;
}

TEST(Socks5Server, Handshake) {
  asio::io_context io;
  auto users = auth::NewAuthenticator({{"bob", "pw"}});
  const std::string after = "GET / HTTP/1.1\r\n\r\n";  // data the handshake must leave alone
  for (const auto& c : ServerCases()) {
    for (bool bytewise : {false, true}) {
      bool ok = !c.sentinel && !c.ec;
      std::string in = ok ? c.in + after : c.in;
      ScriptedConn::Options opt{.local = c.local};
      if (bytewise) opt.chunks.assign(in.size(), 1);
      auto conn = ScriptedConn::Make(io.get_executor(), in, opt);
      auto r = RunCo(io, ServerHandshake(*conn, c.with_auth ? users.get() : nullptr));
      std::string what = c.name + (bytewise ? " (bytewise)" : "");
      EXPECT_EQ(::testing::PrintToString(conn->Written()), ::testing::PrintToString(c.written)) << what;
      EXPECT_EQ(Str(r.addr), c.addr) << what;
      EXPECT_EQ(r.command, c.command) << what;
      EXPECT_EQ(r.user, c.user) << what;
      if (c.sentinel) {
        EXPECT_TRUE(r.err.Is(*c.sentinel)) << what << ": " << r.err.Message();
        EXPECT_EQ(r.err.Message(), c.sentinel->Message()) << what;
      } else if (c.ec) {
        EXPECT_EQ(r.err.Code(), *c.ec) << what << ": " << r.err.Message();
      } else {
        EXPECT_FALSE(r.err) << what << ": " << r.err.Message();
        EXPECT_EQ(conn->Consumed(), c.in.size()) << what;
      }
      EXPECT_FALSE(conn->Closed()) << what;  // closing is the caller's
    }
  }
}

TEST(Socks5Server, WriteErrorsEndTheHandshake) {
  asio::io_context io;
  const std::string connect = Hex("05 01 00 05 01 00") + kAddr1234;
  auto broken = make_error_code(std::errc::broken_pipe);
  {
    // The success reply fails: the request is still returned, with the write error.
    auto conn = ScriptedConn::Make(io.get_executor(), connect);
    conn->FailWrites(broken, 2);
    auto r = RunCo(io, ServerHandshake(*conn, nullptr));
    EXPECT_EQ(r.err.Code(), std::errc::broken_pipe);
    EXPECT_EQ(Str(r.addr), kAddr1234);
    EXPECT_EQ(r.command, CmdConnect);
  }
  {
    // The refusal of a bad pair fails: the write error wins over "auth failed".
    auto users = auth::NewAuthenticator({{"bob", "pw"}});
    auto conn = ScriptedConn::Make(io.get_executor(), Hex("05 01 02 01 03 'bob' 01 'x'"));
    conn->FailWrites(broken, 2);
    auto r = RunCo(io, ServerHandshake(*conn, users.get()));
    EXPECT_EQ(r.err.Code(), std::errc::broken_pipe);
    EXPECT_FALSE(r.err.Is(ErrAuthFailed));
    EXPECT_EQ(r.user, "bob");
  }
  {
    // The method choice fails: nothing more is read.
    auto conn = ScriptedConn::Make(io.get_executor(), connect);
    conn->FailWrites(broken);
    auto r = RunCo(io, ServerHandshake(*conn, nullptr));
    EXPECT_EQ(r.err.Code(), std::errc::broken_pipe);
    EXPECT_EQ(conn->Consumed(), 3u);
  }
}

TEST(Socks5Server, DeadlineEndsAStalledHandshake) {
  asio::io_context io;
  // The client sends its greeting and then nothing.
  auto conn = ScriptedConn::Make(io.get_executor(), Hex("05 01 00"), {.end = {}});
  conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
  auto r = RunCo(io, ServerHandshake(*conn, nullptr));
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Message();
  EXPECT_EQ(conn->Written(), Hex("05 00"));
}

// The client side: the server's bytes in, the client's bytes out.
TEST(Socks5Client, Handshake) {
  const std::string reply = Hex("05 00 00") + kBoundLocal;
  const std::string request = Hex("05 01 00") + kAddr1234;
  const Credentials bob{"bob", "pw"};
  struct Case {
    std::string name;
    std::string in;  // what the server sends
    const Credentials* creds;
    uint8_t command;
    std::string written;
    std::string bound;
    const veltrane::Error* sentinel = nullptr;
    std::optional<std::error_code> ec{};
  };
  const Case cases[] = {
      {"no auth", Hex("05 00") + reply, nullptr, CmdConnect, Hex("05 01 00") + request, kBoundLocal},
      {"user and password", Hex("05 02 01 00") + reply, &bob, CmdConnect,
       Hex("05 01 02 01 03 'bob' 02 'pw'") + request, kBoundLocal},
      {"credentials, server asks none", Hex("05 00") + reply, &bob, CmdConnect, Hex("05 01 02") + request,
       kBoundLocal},
      {"udp associate, bound by name", Hex("05 00 05 00 00") + kAddrName, nullptr, CmdUDPAssociate,
       Hex("05 01 00 05 03 00") + kAddr1234, kAddrName},
      {"reply code not examined", Hex("05 00 05 05 00") + kBoundLocal, nullptr, CmdConnect,
       Hex("05 01 00") + request, kBoundLocal},
      {"rejected pair", Hex("05 02 01 01"), &bob, CmdConnect, Hex("05 01 02 01 03 'bob' 02 'pw'"), "",
       &ErrRejectedUserPass},
      {"server wants a pair we lack", Hex("05 02"), nullptr, CmdConnect, Hex("05 01 00"), "", &ErrAuthFailed},
      {"no acceptable method", Hex("05 ff"), nullptr, CmdConnect, Hex("05 01 00"), "", &ErrNeedAuth},
      {"unknown method", Hex("05 01"), &bob, CmdConnect, Hex("05 01 02"), "", &ErrNeedAuth},
      {"wrong version", Hex("04 00"), nullptr, CmdConnect, Hex("05 01 00"), "", &ErrVersion},
      {"closed after the greeting", "", nullptr, CmdConnect, Hex("05 01 00"), "", nullptr,
       make_error_code(NetErrc::eof)},
      {"closed instead of a reply", Hex("05 00"), nullptr, CmdConnect, Hex("05 01 00") + request, "", nullptr,
       make_error_code(NetErrc::eof)},
      {"bound address of unknown type", Hex("05 00 05 00 00 07 00"), nullptr, CmdConnect,
       Hex("05 01 00") + request, "", nullptr, make_error_code(ErrAddressNotSupported)},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto conn = ScriptedConn::Make(io.get_executor(), c.in);
    auto r = Await(io, ClientHandshake(*conn, View(kAddr1234), c.command, c.creds));
    EXPECT_EQ(::testing::PrintToString(conn->Written()), ::testing::PrintToString(c.written)) << c.name;
    if (c.sentinel) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.name << ": " << r.error().Message();
    } else if (c.ec) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Code(), *c.ec) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(Str(*r), c.bound) << c.name;
      EXPECT_EQ(conn->Consumed(), c.in.size()) << c.name;
    }
  }
}

TEST(Socks5Client, OverlongCredentialsAreRefusedBeforeSending) {
  // A length above 255 cannot go into its length byte.
  asio::io_context io;
  for (const Credentials& creds : {Credentials{std::string(256, 'u'), "pw"}, Credentials{"u", std::string(256, 'p')}}) {
    auto conn = ScriptedConn::Make(io.get_executor(), Hex("05 02 01 00 05 00 00") + kBoundLocal);
    auto r = Await(io, ClientHandshake(*conn, View(kAddr1234), CmdConnect, &creds));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrCredentialsTooLong));
    EXPECT_EQ(conn->Written(), "");
  }
  // 255 bytes each still fit.
  Credentials longest{std::string(255, 'u'), std::string(255, 'p')};
  auto conn = ScriptedConn::Make(io.get_executor(), Hex("05 02 01 00 05 00 00") + kBoundLocal);
  auto r = Await(io, ClientHandshake(*conn, View(kAddr1234), CmdConnect, &longest));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(conn->Written(), Hex("05 01 02 01 ff") + longest.Username + Hex("ff") + longest.Password +
                                 Hex("05 01 00") + kAddr1234);
}

// Our client against our server over a real TCP pair.
TEST(Socks5ClientServer, OverTcp) {
  asio::io_context io;
  auto [c, s] = testing::MakeTcpPair(io);
  auto users = auth::NewAuthenticator({{"bob", "pw"}});
  ServerHandshakeResult sr;
  asio::co_spawn(io, [](std::shared_ptr<net::TcpConn> s, const auth::Authenticator* a,
                        ServerHandshakeResult* out) -> asio::awaitable<void> {
    *out = co_await ServerHandshake(*s, a);
  }(s, users.get(), &sr), asio::detached);
  Credentials bob{"bob", "pw"};
  Addr dst = ParseAddr("example.com:443");
  auto r = Await(io, ClientHandshake(*c, dst, CmdConnect, &bob));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Str(*r), Str(ParseAddrToSocksAddr(s->LocalAddr())));
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sr.err) << sr.err.Message();
  EXPECT_EQ(Str(sr.addr), Str(dst));
  EXPECT_EQ(sr.user, "bob");
}

}  // namespace
}  // namespace veltrane::transport::socks5
