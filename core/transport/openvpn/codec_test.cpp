#include "core/transport/openvpn/codec.h"

#include "core/transport/openvpn/vectors.h"

#include <gtest/gtest.h>

namespace veltrane::transport::openvpn {
namespace {

using testing::Vector;

const SessionID kClient = {1, 2, 3, 4, 5, 6, 7, 8};
const SessionID kServer = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

std::vector<uint8_t> MustEncode(const ControlPacket& p) {
  auto w = Encode(p, nullptr, 0, 0);
  EXPECT_TRUE(w) << w.error().Message();
  return w ? *w : std::vector<uint8_t>{};
}

TEST(OpenVPNCodec, OpcodeNames) {
  EXPECT_EQ(OpcodeString(P_CONTROL_HARD_RESET_CLIENT_V2), "P_CONTROL_HARD_RESET_CLIENT_V2");
  EXPECT_EQ(OpcodeString(P_CONTROL_WKC_V1), "P_CONTROL_WKC_V1");
  EXPECT_EQ(OpcodeString(0), "P_UNKNOWN");
  EXPECT_EQ(OpcodeString(12), "P_UNKNOWN");
  EXPECT_EQ(OpcodeString(255), "P_UNKNOWN");
  for (int op = 0; op < 256; op++) {
    bool control = op == 1 || op == 2 || op == 3 || op == 4 || op == 5 || op == 7 || op == 8 || op == 10 || op == 11;
    EXPECT_EQ(IsControlOpcode(static_cast<Opcode>(op)), control) << op;
    EXPECT_EQ(CarriesMessage(static_cast<Opcode>(op)), control && op != 5) << op;
  }
}

TEST(OpenVPNCodec, GoldenPackets) {
  ControlPacket reset;
  reset.opcode = P_CONTROL_HARD_RESET_CLIENT_V2;
  reset.localSession = kClient;
  auto w = MustEncode(reset);
  EXPECT_EQ(w, Vector("hard_reset_v2").Get("wire"));
  EXPECT_EQ(w[0], 0x38);

  ControlPacket ack;
  ack.opcode = P_ACK_V1;
  ack.localSession = kClient;
  ack.messageID = 99;                // never written for an ACK
  ack.payload = {1, 2, 3};
  w = MustEncode(ack);
  EXPECT_EQ(w, Vector("bare_ack").Get("wire"));
  EXPECT_EQ(w.size(), 10u);

  ControlPacket two;
  two.opcode = P_ACK_V1;
  two.keyID = 11;  // only the low 3 bits reach the wire
  two.localSession = kClient;
  two.ackIDs = {5, 0x01020304};
  two.ackRemoteSession = kServer;
  EXPECT_EQ(MustEncode(two), Vector("ack_two").Get("wire"));

  ControlPacket msg;
  msg.opcode = P_CONTROL_V1;
  msg.keyID = 1;
  msg.localSession = kClient;
  msg.ackIDs = {9};
  msg.ackRemoteSession = kServer;
  msg.messageID = 7;
  std::string tls = "tls bytes";
  msg.payload.assign(tls.begin(), tls.end());
  const auto& golden = Vector("control_v1").Get("wire");
  EXPECT_EQ(MustEncode(msg), golden);

  auto d = DecodeControlPacket(nullptr, golden);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->packet.opcode, P_CONTROL_V1);
  EXPECT_EQ(d->packet.keyID, 1);
  EXPECT_EQ(d->packet.localSession, kClient);
  EXPECT_EQ(d->packet.ackIDs, std::vector<uint32_t>{9});
  EXPECT_EQ(d->packet.ackRemoteSession, kServer);
  EXPECT_EQ(d->packet.messageID, 7u);
  EXPECT_EQ(d->packet.payload, msg.payload);
}

TEST(OpenVPNCodec, DecodesEdgeForms) {
  auto bare = DecodeControlPacket(nullptr, Vector("bare_ack").Get("wire"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->packet.ackIDs.empty());
  EXPECT_EQ(bare->packet.ackRemoteSession, SessionID{});
  EXPECT_EQ(bare->packet.messageID, 0u);
  EXPECT_TRUE(bare->packet.payload.empty());

  // Exactly the ACK part and the message id: an empty payload.
  auto p = DecodeControlPlain(P_CONTROL_V1, std::vector<uint8_t>{0, 0, 0, 0, 5});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->messageID, 5u);
  EXPECT_TRUE(p->payload.empty());
}

TEST(OpenVPNCodec, DecodeErrorsInOrder) {
  struct Case {
    const char* name;
    Opcode op;
    std::vector<uint8_t> body;
    const char* want;
  };
  const Case cases[] = {
      {"empty", P_CONTROL_V1, {}, "control payload too short"},
      {"nine acks", P_CONTROL_V1, {9}, "control ack array exceeds 8 entries"},
      {"255 acks", P_ACK_V1, {255, 0, 0}, "control ack array exceeds 8 entries"},
      {"ack ids cut", P_CONTROL_V1, {2, 0, 0, 0, 1, 0, 0}, "control ack array truncated"},
      {"remote cut", P_ACK_V1, {1, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7}, "control ack remote session truncated"},
      {"message id cut", P_CONTROL_V1, {0, 0, 0, 0}, "control message id truncated"},
      {"ack trailing", P_ACK_V1, {0, 1}, "ack packet has trailing payload"},
  };
  for (const auto& c : cases) {
    auto r = DecodeControlPlain(c.op, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  std::vector<uint8_t> nine(9, 0);
  nine[0] = 0x38;
  auto r = DecodeControlPacket(nullptr, nine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "control packet too short");
  std::vector<uint8_t> data(12, 0);
  data[0] = P_DATA_V2 << 3;
  r = DecodeControlPacket(nullptr, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "opcode P_DATA_V2 is not a control opcode");
}

TEST(OpenVPNCodec, EncodeErrors) {
  ControlPacket p;
  p.opcode = P_DATA_V1;
  auto r = EncodePlain(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "opcode P_DATA_V1 is not a control opcode");
  p.opcode = 12;
  EXPECT_EQ(EncodePlain(p).error().Message(), "opcode P_UNKNOWN is not a control opcode");
  p.opcode = P_ACK_V1;
  p.ackIDs = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(EncodePlain(p));
  p.ackIDs.push_back(9);
  EXPECT_EQ(EncodePlain(p).error().Message(), "too many ack ids: 9");
}

// A cryptor that hands back a header of the wrong length, or a fixed body.
class FakeCryptor : public ControlCryptor {
 public:
  size_t headerLen = 9;
  std::vector<uint8_t> body;
  Result<Unwrapped> Unwrap(std::span<const uint8_t>) const override {
    Unwrapped u;
    u.header.assign(headerLen, 0x20);  // P_CONTROL_V1, key 0
    u.packetID = 3;
    u.time = 4;
    u.body = body;
    return u;
  }
  Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t>, uint32_t, uint32_t,
                                    std::span<const uint8_t>) const override {
    return std::vector<uint8_t>{};
  }
};

TEST(OpenVPNCodec, CryptorResults) {
  FakeCryptor c;
  std::vector<uint8_t> any(1, 0);
  auto r = DecodeControlPacket(&c, any);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "control payload too short");
  c.headerLen = 8;
  EXPECT_EQ(DecodeControlPacket(&c, any).error().Message(), "invalid control header length 8");
  c.headerLen = 9;
  c.body = {0, 0, 0, 0, 1, 'x'};
  r = DecodeControlPacket(&c, any);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packetID, 3u);
  EXPECT_EQ(r->time, 4u);
  EXPECT_EQ(r->packet.messageID, 1u);
}

TEST(OpenVPNCodec, PacketDroppedReadsAndMatchesBoth) {
  Error cause = Error(std::make_error_code(std::errc::network_unreachable));
  Error e = packetDroppedError(cause);
  EXPECT_EQ(e.Message(), "openvpn packet dropped: " + cause.Message());
  EXPECT_TRUE(e.Is(ErrPacketDropped()));
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(e.Cause(), cause);
  EXPECT_EQ(e.Code(), std::make_error_code(std::errc::network_unreachable));
  Error wrapped = Error::Wrap("write", e);
  EXPECT_TRUE(wrapped.Is(ErrPacketDropped()));
  EXPECT_FALSE(cause.Is(ErrPacketDropped()));
}

}  // namespace
}  // namespace veltrane::transport::openvpn
