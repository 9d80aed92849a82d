// The sudoku entry: the key check before anything else, one server per
// address with the failures joined (the started servers stay until
// Close), and the httpmask block over the flat keys.
#include "core/common/net/tcp.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/testutil/direct_tunnel.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

namespace veltrane::listener::inbound {
namespace {

Result<InboundListenerPtr> Parse(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) throw std::runtime_error(v.error().Message());
  return ParseListener(v->AsMapping());
}

TEST(SudokuEntry, KeyIsRequired) {
  for (std::string key : {"", "key: '', ", "key: '  \t', "}) {
    auto in = Parse("{name: s, type: sudoku, " + key + "listen: 127.0.0.1, port: 0, table-type: bad}");
    ASSERT_FALSE(in) << key;
    EXPECT_EQ(in.error().Message(), "sudoku inbound requires key") << key;
  }
}

TEST(SudokuEntry, OneServerPerAddress) {
  auto in = Parse("{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: '0,0', fallback: ' 127.0.0.1:80 '}");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ((*in)->Address(), "");
  ASSERT_FALSE((*in)->Listen(std::make_shared<testutil::DirectTunnel>()));
  const std::string addr = (*in)->Address();
  EXPECT_EQ(std::count(addr.begin(), addr.end(), ','), 1) << addr;
  EXPECT_EQ(addr.find("127.0.0.1:0"), std::string::npos) << addr;
  EXPECT_FALSE((*in)->Close());
}

TEST(SudokuEntry, FailuresAreJoinedAndStartedServersStay) {
  asio::io_context io;
  auto busy = *net::TcpListener::Listen(io.get_executor(), {netip::IPAddr::V4(127, 0, 0, 1), 0});
  const uint16_t taken = busy->Addr().Port();
  auto in = Parse(fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: '{},0,{}'}}", taken, taken));
  ASSERT_TRUE(in);
  auto err = (*in)->Listen(std::make_shared<testutil::DirectTunnel>());
  ASSERT_TRUE(err);
  const std::string text = err.Message();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The middle address started and is held until Close.
  const std::string addr = (*in)->Address();
  EXPECT_NE(addr.find("127.0.0.1:"), std::string::npos) << addr;
  EXPECT_EQ(addr.find(fmt::format(":{}", taken)), std::string::npos) << addr;
  EXPECT_FALSE((*in)->Close());
  busy->Close();
}

// Settings that no client's handshake could pass fail the parse, as a
// configuration test sees it, with the server's own message.
TEST(SudokuEntry, UnusableSettingsFailTheParse) {
  struct Case {
    const char* keys;
    const char* want;
  } cases[] = {
      {"table-type: nope",
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {"padding-min: 40, padding-max: 20", "padding-max (20) must be >= padding-min (40)"},
      {"aead-method: rot13", "invalid aead-method: rot13, must be one of: aes-128-gcm, chacha20-poly1305, none"},
  };
  for (const auto& c : cases) {
    auto in = Parse(fmt::format("{{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: 0, {}}}", c.keys));
    ASSERT_FALSE(in) << c.keys;
    EXPECT_EQ(in.error().Message(), c.want) << c.keys;
  }
  EXPECT_TRUE(Parse("{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: 0, padding-min: 20, padding-max: 20}"));
}

// Whether the listener at address answers an authorize request of the
// stream mode with a session token (its tunnel front is on).
asio::awaitable<bool> AnswersAuthorize(std::string address) {
  auto colon = address.rfind(':');
  auto ip = netip::IPAddr::Parse(address.substr(0, colon));
  if (!ip) co_return false;
  netip::AddrPort ap{*ip, static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await net::DialTCP(ex, ap);
  if (!c) co_return false;
  (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  std::string req = "GET /session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
  auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return false;
  (*c)->CloseWrite();
  std::string got;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await (*c)->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.ec) break;
  }
  (*c)->Close();
  co_return got.find("token=") != std::string::npos;
}

TEST(SudokuEntry, HTTPMaskBlockOverridesTheFlatKeys) {
  struct Case {
    std::string keys;
    bool tunnel;
  } cases[] = {
      // The block's disable always wins, also when false.
      {"disable-http-mask: true, http-mask-mode: stream, httpmask: {mode: ws}", false},
      {"disable-http-mask: false, http-mask-mode: stream, httpmask: {disable: true}", false},
      {"http-mask-mode: stream, httpmask: {disable: true, mode: legacy}", false},
      // An empty mode in the block leaves the flat one.
      {"http-mask-mode: stream, httpmask: {mode: ''}", true},
      {"http-mask-mode: legacy, path-root: ' r '", false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto in = Parse("{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: 0, " + c.keys + "}");
    ASSERT_TRUE(in) << c.keys;
    auto err = (*in)->Listen(std::make_shared<testutil::DirectTunnel>());
    ASSERT_FALSE(err) << c.keys << ": " << err.Message();
    EXPECT_EQ(testing::RunCo(io, AnswersAuthorize((*in)->Address())), c.tunnel) << c.keys;
    EXPECT_FALSE((*in)->Close());
  }
}

}  // namespace
}  // namespace veltrane::listener::inbound
