#include "core/transport/openvpn/control_channel.h"

#include "core/transport/openvpn/control_test_io.h"
#include "core/transport/openvpn/control_crypt.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace veltrane::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::Into;
using testing::ScriptedControlIO;

const SessionID kServer = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

std::vector<uint8_t> StaticKey() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 3 + 1);
  return k;
}

class ChannelTest : public ::testing::Test {
 protected:
  void Make(std::shared_ptr<ControlCryptor> ours = nullptr, std::shared_ptr<ControlCryptor> server = nullptr) {
    io = std::make_shared<ScriptedControlIO>(ctx.get_executor());
    serverCrypt = server;
    ch = std::make_shared<ControlChannel>(ctx.get_executor(), io, ours, [this] { return wall; },
                                          [this] { return wall; });
  }
  void Poll() {
    ctx.restart();
    ctx.poll();
  }
  // A packet from the server, protected as the server would.
  void FromServer(Opcode op, uint32_t msg, std::vector<uint32_t> acks = {}, std::string payload = {},
                  uint8_t key = 0, std::optional<SessionID> ackRemote = std::nullopt) {
    ControlPacket p;
    p.opcode = op;
    p.keyID = key;
    p.localSession = kServer;
    p.ackIDs = std::move(acks);
    p.ackRemoteSession = ackRemote ? *ackRemote : ch->LocalSessionID();
    p.messageID = msg;
    p.payload.assign(payload.begin(), payload.end());
    auto w = Encode(p, serverCrypt.get(), ++serverPID, 1000);
    ASSERT_TRUE(w);
    io->Push(*w);
  }
  ControlPacket Sent(size_t i) {
    auto d = DecodeControlPacket(serverCrypt.get(), io->written.at(i));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? d->packet : ControlPacket{};
  }
  std::shared_ptr<std::optional<Result<ControlPacket>>> Read(bool soft = false,
                                                              Context::Ptr c = Context::Background()) {
    auto out = std::make_shared<std::optional<Result<ControlPacket>>>();
    asio::co_spawn(ctx, Into(ch->read(c, soft), out), asio::detached);
    return out;
  }
  std::shared_ptr<std::optional<Error>> Run(asio::awaitable<Error> aw) {
    auto out = std::make_shared<std::optional<Error>>();
    asio::co_spawn(ctx, Into(std::move(aw), out), asio::detached);
    return out;
  }
  // Sends the hard reset and takes the server's answer.
  void Establish() {
    auto r = Run(ch->SendReset(Context::Background()));
    Poll();
    ASSERT_TRUE(*r);
    FromServer(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0});
    auto got = Read();
    Poll();
    ASSERT_TRUE(*got && **got);
    EXPECT_EQ((**got)->opcode, P_CONTROL_HARD_RESET_SERVER_V2);
  }

  asio::io_context ctx;
  std::shared_ptr<ScriptedControlIO> io;
  std::shared_ptr<ControlChannel> ch;
  std::shared_ptr<ControlCryptor> serverCrypt;
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(1700000000s);
  uint32_t serverPID = 0;
};

TEST_F(ChannelTest, HardResetAndServerSession) {
  Make();
  auto r = Run(ch->SendReset(Context::Background()));
  Poll();
  ASSERT_TRUE(*r);
  ControlPacket reset = Sent(0);
  EXPECT_EQ(reset.opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
  EXPECT_EQ(reset.messageID, 0u);
  EXPECT_TRUE(reset.ackIDs.empty());
  EXPECT_EQ(reset.localSession, ch->LocalSessionID());

  auto got = Read();
  // Before the server's reset: a P_CONTROL_V1, a reset with message id 1 or
  // another key id are dropped.
  FromServer(P_CONTROL_V1, 0, {}, "x");
  FromServer(P_CONTROL_HARD_RESET_SERVER_V2, 1);
  FromServer(P_CONTROL_HARD_RESET_SERVER_V2, 0, {}, {}, 2);
  Poll();
  EXPECT_FALSE(*got);
  EXPECT_FALSE(io->initial);
  FromServer(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0});
  Poll();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(ch->RemoteSessionID(), kServer);
  EXPECT_TRUE(io->initial);
  EXPECT_EQ(ch->PendingACKs(), 1u);
  auto woke = Run([](std::shared_ptr<ControlChannel> c) -> asio::awaitable<Error> {
    co_await c->WaitAckWake();
    co_return Error();
  }(ch));
  Poll();
  EXPECT_TRUE(*woke) << "the ACK sender is woken";
  // Its ACK of our reset took message 0 out of pending: nothing to resend.
  auto re = Run(ch->RetransmitPending(Context::Background()));
  Poll();
  EXPECT_EQ(io->written.size(), 1u);
}

TEST_F(ChannelTest, InOrderDeliveryAndReorderWindow) {
  Make();
  Establish();
  FromServer(P_CONTROL_V1, 1, {}, "one");
  FromServer(P_CONTROL_V1, 3, {}, "three");
  FromServer(P_CONTROL_V1, 2, {}, "two");
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    auto r = Read();
    Poll();
    ASSERT_TRUE(*r && **r) << i;
    got.emplace_back((**r)->payload.begin(), (**r)->payload.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  // The retransmitted copy of a delivered message is acknowledged again
  // and not delivered twice.
  auto ack = Run(ch->SendAck(Context::Background()));
  Poll();
  FromServer(P_CONTROL_V1, 2, {}, "two");
  FromServer(P_CONTROL_V1, 4 + 11, {}, "11 ahead");
  FromServer(P_CONTROL_V1, 4 + 12, {}, "12 ahead");
  FromServer(P_CONTROL_V1, 4, {}, "four");
  auto r = Read();
  Poll();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ(std::string((**r)->payload.begin(), (**r)->payload.end()), "four");
  size_t before = io->written.size();
  auto ack2 = Run(ch->SendAck(Context::Background()));
  Poll();
  ASSERT_EQ(io->written.size(), before + 1);
  ControlPacket bare = Sent(before);
  EXPECT_EQ(bare.opcode, P_ACK_V1);
  // 2 again, 15 (buffered), 4; never 16.
  EXPECT_EQ(std::vector<uint32_t>(bare.ackIDs.begin(), bare.ackIDs.begin() + 3), (std::vector<uint32_t>{2, 15, 4}));
  EXPECT_EQ(std::count(bare.ackIDs.begin(), bare.ackIDs.end(), 16u), 0);
}

TEST_F(ChannelTest, AckListsWithAndWithoutCryptor) {
  for (bool withCryptor : {true, false}) {
    SCOPED_TRACE(withCryptor);
    if (withCryptor) {
      auto key = StaticKey();
      Make(*TLSCrypt::New(key, true), *TLSCrypt::New(key, false));
    } else {
      Make();
    }
    Establish();
    auto first = Run(ch->SendAck(Context::Background()));  // acknowledges the reset (id 0)
    Poll();
    for (uint32_t i = 1; i <= 6; i++) FromServer(P_CONTROL_V1, i, {}, "m");
    for (int i = 0; i < 6; i++) {
      auto r = Read();
      Poll();
      ASSERT_TRUE(*r && **r);
    }
    ASSERT_EQ(ch->PendingACKs(), 6u);
    auto s = std::make_shared<std::optional<Result<uint32_t>>>();
    asio::co_spawn(ctx, Into(ch->Send(Context::Background(), P_CONTROL_V1, {1, 2}), s), asio::detached);
    Poll();
    ASSERT_TRUE(*s && **s);
    ControlPacket msg = Sent(io->written.size() - 1);
    EXPECT_EQ(msg.ackIDs, (std::vector<uint32_t>{1, 2, 3, 4}));
    auto ack = Run(ch->SendAck(Context::Background()));
    Poll();
    ControlPacket bare = Sent(io->written.size() - 1);
    if (withCryptor) {
      // The two new ones, then those sent before (the reset's ACK as well).
      EXPECT_EQ(bare.ackIDs, (std::vector<uint32_t>{5, 6, 1, 2, 3, 4, 0}));
    } else {
      EXPECT_EQ(bare.ackIDs, (std::vector<uint32_t>{5, 6, 1, 2}));
    }
  }
}

TEST_F(ChannelTest, AcksStopRetransmissionAndForeignAcksDropThePacket) {
  Make();
  Establish();
  auto s = std::make_shared<std::optional<Result<uint32_t>>>();
  asio::co_spawn(ctx, Into(ch->Send(Context::Background(), P_CONTROL_V1, {7}), s), asio::detached);
  Poll();
  ASSERT_TRUE(*s && **s);
  EXPECT_EQ(***s, 1u);
  size_t n = io->written.size();
  auto re = Run(ch->RetransmitPending(Context::Background()));
  Poll();
  ASSERT_EQ(io->written.size(), n + 1) << "unacknowledged: sent again";
  ControlPacket copy = Sent(n);
  EXPECT_EQ(copy.messageID, 1u);
  EXPECT_EQ(copy.payload, (std::vector<uint8_t>{7}));
  // An ACK naming another session: the whole packet is dropped.
  SessionID other{};
  other[0] = 9;
  FromServer(P_CONTROL_V1, 1, {1}, "dropped", 0, other);
  FromServer(P_ACK_V1, 0, {1});
  FromServer(P_CONTROL_V1, 1, {}, "kept");
  auto r = Read();
  Poll();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ(std::string((**r)->payload.begin(), (**r)->payload.end()), "kept");
  re = Run(ch->RetransmitPending(Context::Background()));
  Poll();
  EXPECT_EQ(io->written.size(), n + 1) << "acknowledged: never sent again";
  auto bad = std::make_shared<std::optional<Result<uint32_t>>>();
  asio::co_spawn(ctx, Into(ch->Send(Context::Background(), P_ACK_V1, {}), bad), asio::detached);
  Poll();
  ASSERT_TRUE(*bad);
  EXPECT_EQ((*bad)->error().Message(), "opcode P_ACK_V1 cannot carry a reliable message");
}

TEST_F(ChannelTest, TLSCryptV2ResetCarriesTheWrappedKey) {
  auto key = StaticKey();
  std::vector<uint8_t> wkc(100, 0x77);
  Make(*TLSCryptV2::New(key, wkc), *TLSCrypt::New(key, false));
  auto r = Run(ch->SendReset(Context::Background()));
  Poll();
  auto re = Run(ch->RetransmitPending(Context::Background()));
  Poll();
  ASSERT_EQ(io->written.size(), 2u);
  for (const auto& w : io->written) {
    ASSERT_EQ(w.size(), 54u + wkc.size());
    EXPECT_TRUE(std::equal(wkc.begin(), wkc.end(), w.end() - static_cast<ptrdiff_t>(wkc.size())));
    auto d = DecodeControlPacket(serverCrypt.get(), std::span(w).first(54));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->packet.opcode, P_CONTROL_HARD_RESET_CLIENT_V3);
  }
  // Protected packet ids count every packet.
  EXPECT_EQ(DecodeControlPacket(serverCrypt.get(), std::span(io->written[1]).first(54))->packetID, 2u);
}

TEST_F(ChannelTest, SoftResetIsHeldForTheWatcher) {
  Make();
  Establish();
  auto r = Read();
  FromServer(P_CONTROL_SOFT_RESET_V1, 0, {}, {}, 1);
  FromServer(P_CONTROL_SOFT_RESET_V1, 0, {}, {}, 3);  // not the next key: ignored
  FromServer(P_CONTROL_V1, 1, {}, "data");
  Poll();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ((**r)->opcode, P_CONTROL_V1);
  auto soft = std::make_shared<std::optional<Result<ControlPacket>>>();
  asio::co_spawn(ctx, Into(ch->waitForSoftReset(Context::Background()), soft), asio::detached);
  Poll();
  ASSERT_TRUE(*soft && **soft);
  EXPECT_EQ((**soft)->opcode, P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ((**soft)->keyID, 1);
  EXPECT_NE((**soft)->receivedAt, std::chrono::steady_clock::time_point{});

  // TLS text while waiting is parked for ReadAll.
  auto parked = std::make_shared<std::optional<Result<ControlPacket>>>();
  asio::co_spawn(ctx, Into(ch->waitForSoftReset(Context::Background()), parked), asio::detached);
  FromServer(P_CONTROL_V1, 2, {}, "PUSH_REPLY");
  Poll();
  ASSERT_TRUE(*parked);
  EXPECT_EQ((*parked)->error(), ErrParkedTLSControlPayload());
  auto all = ch->ReadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::string(all[0].payload.begin(), all[0].payload.end()), "PUSH_REPLY");

  // The key change: message ids restart, packet ids and sessions stay.
  ch->AdoptKeyID(1);
  EXPECT_EQ(ch->KeyID(), 1);
  auto s = std::make_shared<std::optional<Result<uint32_t>>>();
  asio::co_spawn(ctx, Into(ch->Send(Context::Background(), P_CONTROL_SOFT_RESET_V1, {}), s), asio::detached);
  Poll();
  ASSERT_TRUE(*s && **s);
  EXPECT_EQ(***s, 0u);
  ControlPacket last = Sent(io->written.size() - 1);
  EXPECT_EQ(last.keyID, 1);
  EXPECT_EQ(last.messageID, 0u);
}

TEST_F(ChannelTest, ReadDeadlines) {
  Make();
  Establish();
  auto r = Read();
  Poll();
  EXPECT_FALSE(*r);
  ch->SetReadDeadline(std::chrono::steady_clock::now() + 1h);  // the read goes on under it
  Poll();
  EXPECT_FALSE(*r);
  FromServer(P_CONTROL_V1, 1, {}, "late");
  Poll();
  ASSERT_TRUE(*r && **r);
  auto r2 = Read();
  Poll();
  ch->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  Poll();
  ASSERT_TRUE(*r2);
  EXPECT_EQ((*r2)->error().Message(), "context deadline exceeded");
}

TEST_F(ChannelTest, WriteDeadlineInThePastCancelsABlockedWrite) {
  Make();
  Establish();
  io->Hold(true);
  auto s = std::make_shared<std::optional<Result<uint32_t>>>();
  asio::co_spawn(ctx, Into(ch->Send(Context::Background(), P_CONTROL_V1, {1}), s), asio::detached);
  Poll();
  EXPECT_FALSE(*s);
  ch->SetWriteDeadline(std::chrono::steady_clock::now() - 1s);
  Poll();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->error().Message(), "context deadline exceeded");
  ch->SetWriteDeadline({});  // does not revive it
  Poll();
  io->Hold(false);
  // The message stayed pending and goes out with the next retransmission.
  auto re = Run(ch->RetransmitPending(Context::Background()));
  Poll();
  ASSERT_TRUE(*re);
  EXPECT_FALSE(**re);
  EXPECT_EQ(Sent(io->written.size() - 1).payload, (std::vector<uint8_t>{1}));
}

TEST(OpenVPNControlReplay, Window) {
  ControlReplayWindow w;
  auto t0 = std::chrono::system_clock::time_point(1700000000s);
  EXPECT_EQ(w.Check(0, 5, t0).Message(), "openvpn control replay: packet id 0");
  EXPECT_FALSE(w.Check(100, 5, t0));
  EXPECT_FALSE(w.Check(37, 5, t0));  // 63 below: accepted once
  EXPECT_EQ(w.Check(37, 5, t0).Message(), "openvpn control replay: replayed or expired packet id 37");
  EXPECT_EQ(w.Check(36, 5, t0).Message(), "openvpn control replay: stale packet id 36");
  EXPECT_EQ(w.Check(101, 4, t0).Message(), "openvpn control replay: timestamp backtrack 4 < 5");
  EXPECT_FALSE(w.Check(300, 5, t0));  // a jump of 64 or more clears the window
  EXPECT_FALSE(w.Check(299, 5, t0));
  // 15 seconds on: entries older than that expire, unseen ids with them.
  EXPECT_EQ(w.Check(298, 5, t0 + 16s).Message(), "openvpn control replay: replayed or expired packet id 298");
  EXPECT_FALSE(w.Check(301, 5, t0 + 16s));
  EXPECT_FALSE(w.Check(50, 6, t0 + 16s));  // a later time starts a new window
}

TEST(OpenVPNControlReplay, SerialOrder) {
  EXPECT_TRUE(MessageIDAfter(1, 0));
  EXPECT_TRUE(MessageIDAfter(0, 0xFFFFFFFF));
  EXPECT_FALSE(MessageIDAfter(0, 0));
  EXPECT_FALSE(MessageIDAfter(0x80000000, 0));
  EXPECT_TRUE(MessageIDAfter(0x7FFFFFFF, 0));
}

}  // namespace
}  // namespace veltrane::transport::openvpn
