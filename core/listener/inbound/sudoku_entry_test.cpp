// The sudoku entry: the key check before anything else, one server per
// address with the failures joined (the started servers stay until
// Close), and the httpmask block over the flat keys.
#include "core/common/net/tcp.h"
#include "core/listener/inbound/registry.h"
#include "core/listener/testutil/direct_tunnel.h"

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

  auto bad = Parse("{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: '0,0', table-type: nope}");
  ASSERT_TRUE(bad);
  auto both = (*bad)->Listen(std::make_shared<testutil::DirectTunnel>());
  const std::string table = "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii";
  EXPECT_EQ(both.Message(), table + "\n" + table);
  EXPECT_EQ((*bad)->Address(), "");
  EXPECT_FALSE((*bad)->Close());
}

TEST(SudokuEntry, HTTPMaskBlockOverridesTheFlatKeys) {
  struct Case {
    std::string keys;
    bool listens;
  } cases[] = {
      // The block's disable always wins, also when false.
      {"disable-http-mask: true, http-mask-mode: stream, httpmask: {mode: ws}", false},
      {"disable-http-mask: false, http-mask-mode: stream, httpmask: {disable: true}", true},
      {"http-mask-mode: stream, httpmask: {disable: true, mode: legacy}", true},
      // An empty mode in the block leaves the flat one.
      {"http-mask-mode: stream, httpmask: {mode: ''}", false},
      {"http-mask-mode: legacy, path-root: ' r '", true},
  };
  for (const auto& c : cases) {
    auto in = Parse("{name: s, type: sudoku, key: k, listen: 127.0.0.1, port: 0, " + c.keys + "}");
    ASSERT_TRUE(in) << c.keys;
    auto err = (*in)->Listen(std::make_shared<testutil::DirectTunnel>());
    EXPECT_EQ(!err, c.listens) << c.keys << ": " << err.Message();
    if (err) { EXPECT_NE(err.Message().find("is not available in this build"), std::string::npos) << err.Message(); }
    EXPECT_FALSE((*in)->Close());
  }
}

}  // namespace
}  // namespace veltrane::listener::inbound
