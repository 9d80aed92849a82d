#include "core/transport/openvpn/control_conn.h"

#include "core/transport/openvpn/control_test_io.h"

#include <gtest/gtest.h>

namespace veltrane::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::Into;
using testing::ScriptedControlIO;

const SessionID kServer = {9, 9, 9, 9, 9, 9, 9, 9};

class ControlConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io = std::make_shared<ScriptedControlIO>(ctx.get_executor());
    ch = std::make_shared<ControlChannel>(ctx.get_executor(), io, nullptr);
    conn = std::make_shared<ControlConn>(ctx.get_executor(), ch);
    auto r = std::make_shared<std::optional<Error>>();
    asio::co_spawn(ctx, Into(ch->SendReset(Context::Background()), r), asio::detached);
    Push(P_CONTROL_HARD_RESET_SERVER_V2, 0, "");
    auto got = std::make_shared<std::optional<Result<ControlPacket>>>();
    asio::co_spawn(ctx, Into(ch->read(Context::Background(), false), got), asio::detached);
    Poll();
    ASSERT_TRUE(*got && **got);
    io->written.clear();
  }
  void Poll() {
    ctx.restart();
    ctx.poll();
  }
  void Push(Opcode op, uint32_t msg, const std::string& payload) {
    ControlPacket p;
    p.opcode = op;
    p.localSession = kServer;
    p.messageID = msg;
    p.payload.assign(payload.begin(), payload.end());
    io->Push(*Encode(p, nullptr, 0, 0));
  }
  std::shared_ptr<std::optional<net::IoResult>> Read(std::vector<uint8_t>& buf) {
    auto out = std::make_shared<std::optional<net::IoResult>>();
    asio::co_spawn(ctx, Into(conn->Read(buf), out), asio::detached);
    return out;
  }
  std::shared_ptr<std::optional<net::IoResult>> Write(const std::vector<uint8_t>& b) {
    auto out = std::make_shared<std::optional<net::IoResult>>();
    asio::co_spawn(ctx, Into(conn->Write(b), out), asio::detached);
    return out;
  }

  asio::io_context ctx;
  std::shared_ptr<ScriptedControlIO> io;
  std::shared_ptr<ControlChannel> ch;
  std::shared_ptr<ControlConn> conn;
};

TEST_F(ControlConnTest, WritesInPiecesOf1100) {
  std::vector<uint8_t> big(2500, 'x');
  auto w = Write(big);
  Poll();
  ASSERT_TRUE(*w);
  EXPECT_EQ((**w).n, 2500u);
  EXPECT_FALSE((**w).ec);
  // A bare ACK of the server's reset first, then the three pieces.
  ASSERT_EQ(io->written.size(), 4u);
  EXPECT_EQ(io->written[0][0] >> 3, P_ACK_V1);
  std::vector<size_t> sizes;
  std::vector<uint32_t> ids;
  for (size_t i = 1; i < 4; i++) {
    auto d = DecodeControlPacket(nullptr, io->written[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->packet.opcode, P_CONTROL_V1);
    sizes.push_back(d->packet.payload.size());
    ids.push_back(d->packet.messageID);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1100, 1100, 300}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  std::vector<uint8_t> one(1100, 'y');
  io->written.clear();
  auto w2 = Write(one);
  Poll();
  EXPECT_EQ(io->written.size(), 1u);
}

TEST_F(ControlConnTest, ReadsKeepWhatDoesNotFit) {
  Push(P_CONTROL_V1, 1, "");  // an empty payload is never a 0-byte read
  Push(P_CONTROL_V1, 2, std::string(1500, 'a'));
  std::vector<uint8_t> buf(1024);
  auto r = Read(buf);
  Poll();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r).n, 1024u);
  auto r2 = Read(buf);
  Poll();
  ASSERT_TRUE(*r2);
  EXPECT_EQ((**r2).n, 476u);

  Push(P_CONTROL_V1, 3, "held");
  auto r3 = Read(buf);
  Poll();
  ASSERT_TRUE(*r3);
  std::vector<uint8_t> small(2);
  Push(P_CONTROL_V1, 4, "abcd");
  auto r4 = Read(small);
  Poll();
  ASSERT_TRUE(*r4);
  EXPECT_EQ((**r4).n, 2u);
  conn->Close();
  auto closed = Read(buf);
  Poll();
  ASSERT_TRUE(*closed);
  EXPECT_EQ((**closed).ec, make_error_code(NetErrc::closed)) << "closed even with bytes kept";
  conn->Reset();
  std::string fed = "fed";
  conn->UnsafeFeed(std::span(reinterpret_cast<const uint8_t*>(fed.data()), fed.size()));
  auto r5 = Read(buf);
  Poll();
  ASSERT_TRUE(*r5);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>((**r5).n)), "fed");
}

TEST_F(ControlConnTest, DeadlinesAndClose) {
  std::vector<uint8_t> buf(100);
  conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto r = Read(buf);
  Poll();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r).ec, make_error_code(NetErrc::timeout));
  EXPECT_EQ(conn->LastError().Message(), "context deadline exceeded");
  conn->SetReadDeadline({});

  io->Hold(true);
  std::vector<uint8_t> data(10, 1);
  auto w = Write(data);
  Poll();
  EXPECT_FALSE(*w);
  conn->Close();
  Poll();
  ASSERT_TRUE(*w);
  EXPECT_EQ((**w).ec, make_error_code(NetErrc::closed));
}

}  // namespace
}  // namespace veltrane::transport::openvpn
