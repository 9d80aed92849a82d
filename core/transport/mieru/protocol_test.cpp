// The formats against the golden bytes of tests/vectors/mieru (computed by
// an independent fixture from the written description), with the time,
// nonces and padding fixed; then the decoders' refusals.
#include "core/common/utils/hash.h"
#include "core/transport/mieru/packet.h"
#include "core/transport/mieru/pattern.h"
#include "core/transport/mieru/protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace veltrane::transport::mieru {
namespace {

std::map<std::string, std::string> Vectors() {
  std::ifstream f(std::string(VELTRANE_SOURCE_DIR) + "/tests/vectors/mieru/mieru_vectors.txt");
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) { return utils::detail::HexEncode(b); }

constexpr int64_t kNow = 1700000000;
constexpr uint32_t kSession = 0x01020304;

Nonce Counting(uint8_t from) {
  Nonce n{};
  for (size_t i = 0; i < n.size(); i++) n[i] = uint8_t(from + i);
  return n;
}

const RandomSource kPad = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), uint8_t(0xAA)); };

Metadata Session(ProtocolType t, uint32_t seq, uint8_t suffix) {
  Metadata m;
  m.type = t;
  m.timestamp = uint32_t(kNow / 60);
  m.sessionID = kSession;
  m.seq = seq;
  m.suffixPadding = suffix;
  return m;
}

TEST(MieruVectors, KeysHintAndSegments) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty()) << "vector file missing";
  const auto hp = HashPassword("fixture-user", "fixture password");
  EXPECT_EQ(Hex(hp), v["hashed_password"]);
  EXPECT_EQ(std::to_string(KeyTime(kNow)), v["key_time"]);
  const Key key = DeriveKey(hp, kNow);
  EXPECT_EQ(Hex(key), v["key"]);
  auto cands = CandidateKeys(hp, kNow);
  EXPECT_EQ(Hex(cands[0]), v["key_before"]);
  EXPECT_EQ(Hex(cands[1]), v["key"]);
  EXPECT_EQ(Hex(cands[2]), v["key_after"]);

  Nonce cn = Counting(0x10);
  SetUserHint("fixture-user", cn);
  EXPECT_EQ(Hex(cn), v["client_nonce"]);
  EXPECT_TRUE(HintMatches("fixture-user", cn));
  EXPECT_FALSE(HintMatches("other-user", cn));

  Request req;
  req.fqdn = "example.com";
  req.port = 443;
  auto head = EncodeRequest(req);
  ASSERT_TRUE(head);
  EXPECT_EQ(Hex(*head), v["request"]);

  Cipher c(key, cn);
  std::vector<uint8_t> first(cn.begin(), cn.end());
  AppendSegment(first, c, Session(ProtocolType::kOpenSessionRequest, 0, 3), *head, kPad);
  EXPECT_EQ(Hex(first), v["client_open"]);
  std::vector<uint8_t> data;
  Metadata dm = Session(ProtocolType::kDataClientToServer, 1, 2);
  const std::string hello = "hello";
  AppendSegment(data, c, dm, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, kPad);
  EXPECT_EQ(Hex(data), v["client_data"]);
  std::vector<uint8_t> close;
  AppendSegment(close, c, Session(ProtocolType::kCloseSessionRequest, 0, 0), {}, kPad);
  EXPECT_EQ(Hex(close), v["client_close"]);

  const Nonce sn = Counting(0x80);
  Cipher s(key, sn);
  std::vector<uint8_t> sfirst(sn.begin(), sn.end());
  AppendSegment(sfirst, s, Session(ProtocolType::kOpenSessionResponse, 0, 1), {}, kPad);
  AppendSegment(sfirst, s, Session(ProtocolType::kDataServerToClient, 1, 0), kSuccessReply, kPad);
  EXPECT_EQ(Hex(sfirst), v["server_first"]);
  EXPECT_EQ(Hex(kSuccessReply), v["reply"]);

  // The receiving side opens what the fixture sealed.
  Cipher r(key, cn);
  std::vector<uint8_t> meta(kMetadataSize);
  ASSERT_TRUE(r.Open(std::span<const uint8_t>(first.data() + kNonceSize, kSealedMetadataSize), meta.data()));
  auto m = Metadata::Decode(std::span<const uint8_t, kMetadataSize>(meta.data(), kMetadataSize));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, ProtocolType::kOpenSessionRequest);
  EXPECT_EQ(m->payloadLen, head->size());
  EXPECT_EQ(m->suffixPadding, 3);
}

// Datagrams of the UDP underlay: each with its own nonce; the receiver
// opens them with any cipher of the key, and refuses one cut, extended or
// changed.
TEST(MieruVectors, Datagrams) {
  auto v = Vectors();
  const Key key = DeriveKey(HashPassword("fixture-user", "fixture password"), kNow);
  Cipher c(key, Nonce{});
  Request req;
  req.fqdn = "example.com";
  req.port = 443;
  auto head = EncodeRequest(req);
  ASSERT_TRUE(head);

  Nonce n1 = Counting(0x40), n2 = Counting(0x60);
  SetUserHint("fixture-user", n1);
  SetUserHint("fixture-user", n2);
  std::vector<uint8_t> open;
  AppendDatagram(open, c, n1, Session(ProtocolType::kOpenSessionRequest, 0, 3), *head, kPad);
  EXPECT_EQ(Hex(open), v["udp_open"]);

  Metadata dm = Session(ProtocolType::kDataClientToServer, 1, 2);
  dm.unAckSeq = 1;
  dm.windowSize = 512;
  std::vector<uint8_t> data;
  const std::string hello = "hello";
  AppendDatagram(data, c, n2, dm, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, kPad);
  EXPECT_EQ(Hex(data), v["udp_data"]);

  Metadata am = Session(ProtocolType::kAckServerToClient, 1, 0);
  am.unAckSeq = 2;
  am.windowSize = 256;
  std::vector<uint8_t> ack;
  AppendDatagram(ack, c, Counting(0x80), am, {}, kPad);
  EXPECT_EQ(Hex(ack), v["udp_ack"]);

  Cipher r(key, Counting(0));
  auto m = OpenDatagramMetadata(r, data);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->seq, 1u);
  EXPECT_EQ(m->unAckSeq, 1u);
  EXPECT_EQ(m->windowSize, 512);
  auto body = OpenDatagramPayload(r, *m, data);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(std::string(body->begin(), body->end()), "hello");

  std::vector<uint8_t> cut(open.begin(), open.end() - 1), longer = open, changed = open;
  longer.push_back(0);
  changed[kNonceSize + 3] ^= 1;
  for (const auto* bad : {&cut, &longer, &changed}) EXPECT_FALSE(OpenDatagramMetadata(r, *bad));
  Cipher wrong(DeriveKey(HashPassword("fixture-user", "other"), kNow), Nonce{});
  EXPECT_EQ(OpenDatagramMetadata(wrong, open).error().Message(), "datagram metadata does not verify");

  // A segment's suffix padding is cut to what the MTU leaves.
  std::vector<uint8_t> big(kMaxDatagramPayload - 10, 7), full;
  AppendDatagram(full, c, n1, Session(ProtocolType::kDataClientToServer, 2, 200), big, kPad);
  EXPECT_EQ(full.size(), kDatagramMTU);
}

TEST(MieruVectors, TrafficPatternAndFrame) {
  auto v = Vectors();
  auto p = DecodeTrafficPattern(v["pattern"]);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->seed, 42);
  EXPECT_TRUE(p->unlockAll);
  EXPECT_TRUE(p->tcpFragment);
  EXPECT_EQ(p->maxSleepMs, 50);
  EXPECT_EQ(p->nonceType, int32_t(NonceType::kPrintableSubset));
  EXPECT_TRUE(p->applyToAllUDPPacket);
  EXPECT_EQ(p->nonceMinLen, 4);
  EXPECT_EQ(p->nonceMaxLen, 8);
  EXPECT_EQ(p->customHexStrings, (std::vector<std::string>{"a1b2", "00ff00"}));
  EXPECT_FALSE(ValidateTrafficPattern(*p));
  EXPECT_EQ(EncodeTrafficPattern(*p), v["pattern"]);

  const std::vector<uint8_t> dgram = {0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'd', 'n', 's'};
  std::vector<uint8_t> frame;
  AppendFrame(frame, dgram);
  EXPECT_EQ(Hex(frame), v["udp_frame"]);
  auto parsed = ParseFrame(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, frame.size());
  EXPECT_EQ(std::vector<uint8_t>(parsed->second.begin(), parsed->second.end()), dgram);
}

TEST(MieruProtocol, Refusals) {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = 10;
  EXPECT_FALSE(Metadata::Decode(b));
  b[0] = 2;
  b[31] = 1;
  EXPECT_FALSE(Metadata::Decode(b));
  b[31] = 0;
  b[15] = 0xff;  // payload length 65280
  EXPECT_FALSE(Metadata::Decode(b));

  struct RequestCase {
    std::vector<uint8_t> bytes;
    bool ok;
  } reqs[] = {
      {{5, 1, 0, 1, 1, 2, 3, 4, 0, 80}, true},
      {{5, 1, 0, 1, 1, 2, 3, 4, 0}, false},
      {{4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, false},
      {{5, 1, 1, 1, 1, 2, 3, 4, 0, 80}, false},
      {{5, 1, 0, 3, 0, 0, 80}, false},
      {{5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, false},
  };
  for (const auto& c : reqs) EXPECT_EQ(bool(DecodeRequest(c.bytes)), c.ok);

  EXPECT_FALSE(ParseFrame(std::vector<uint8_t>{1, 0, 0, 0xff}));
  EXPECT_FALSE(ParseFrame(std::vector<uint8_t>{0, 0, 1, 7, 0}));
  auto partial = ParseFrame(std::vector<uint8_t>{0, 0, 5, 1});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->first, 0u);

  struct PatternCase {
    TrafficPattern p;
    std::string text;
  };
  auto with = [](auto f) {
    TrafficPattern p;
    f(p);
    return p;
  };
  std::vector<PatternCase> pats = {
      {with([](TrafficPattern& p) { p.maxSleepMs = 101; }), "tcpFragment maxSleepMs 101 is out of range [0, 100]"},
      {with([](TrafficPattern& p) { p.nonceType = 4; }), "nonce type 4 is unknown"},
      {with([](TrafficPattern& p) { p.nonceMaxLen = 13; }), "nonce maxLen 13 is out of range [0, 12]"},
      {with([](TrafficPattern& p) { p.nonceMinLen = 5; p.nonceMaxLen = 4; }), "nonce minLen 5 is greater than maxLen 4"},
      {with([](TrafficPattern& p) { p.customHexStrings = {"zz"}; }), "custom hex string \"zz\" is not valid hex"},
      {with([](TrafficPattern& p) { p.nonceType = 3; }), "nonce type FIXED needs at least one custom hex string"},
  };
  for (const auto& c : pats) EXPECT_EQ(ValidateTrafficPattern(c.p).Message(), c.text);
  EXPECT_FALSE(DecodeTrafficPattern("CA=="));  // a varint cut short
}

TEST(MieruProtocol, NoncePatternsShapeTheClearNonce) {
  TrafficPattern p;
  p.nonceType = int32_t(NonceType::kPrintable);
  Nonce n{};
  for (size_t i = 0; i < n.size(); i++) n[i] = uint8_t(200 + i);
  ApplyNoncePattern(p, n, kPad);
  for (size_t i = 0; i < 12; i++) EXPECT_TRUE(n[i] >= 0x20 && n[i] < 0x7f) << i;
  p.nonceType = int32_t(NonceType::kFixed);
  p.customHexStrings = {"c0ffee"};
  ApplyNoncePattern(p, n, kPad);
  EXPECT_EQ(n[0], 0xc0);
  EXPECT_EQ(n[2], 0xee);
}

}  // namespace
}  // namespace veltrane::transport::mieru
