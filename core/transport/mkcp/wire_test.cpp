#include "core/transport/mkcp/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace veltrane::transport::mkcp {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Packet(PacketWriter& w, const Segment& s) {
  std::vector<uint8_t> out;
  w.Build(s, out);
  return out;
}

TEST(MkcpWireTest, ChecksumSealsTheKnownBytes) {
  auto a = NewSimpleAuthenticator();
  std::vector<uint8_t> out;
  a->Seal({}, Bytes("abc"), out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x88, 0x40, 0x88, 0x3C, 0x88, 0x43, 0xE9, 0x5E, 0xEB}));
  auto opened = a->Open({}, out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), Bytes("abc"));

  // Any flipped byte breaks the checksum or the length.
  std::vector<uint8_t> sealed;
  a->Seal({}, Bytes("hello mkcp"), sealed);
  for (size_t i = 0; i < sealed.size(); i++) {
    auto c = sealed;
    c[i] ^= 0x20;
    EXPECT_FALSE(a->Open({}, c)) << i;
  }
  std::vector<uint8_t> shortBlock(5, 0);
  EXPECT_FALSE(a->Open({}, shortBlock));
}

TEST(MkcpWireTest, SegmentLayouts) {
  DataSegment d;
  d.conv = 0x1234;
  d.option = kOptionClose;
  d.timestamp = 0x01020304;
  d.number = 5;
  d.sendingNext = 3;
  d.payload = Bytes("xy");
  AckSegment a;
  a.conv = 7;
  a.receivingWindow = 0x100;
  a.receivingNext = 9;
  a.timestamp = 0xAABBCCDD;
  a.numbers = {1, 0x01000002};
  CmdOnlySegment c;
  c.conv = 0xFFFF;
  c.cmd = kCmdTerminate;
  c.sendingNext = 1;
  c.receivingNext = 2;
  c.peerRTO = 300;
  struct Case {
    Segment seg;
    std::vector<uint8_t> wire;
  } cases[] = {
      {d, {0x12, 0x34, 1, 1, 1, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 3, 0, 2, 'x', 'y'}},
      {a, {0, 7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD, 2, 0, 0, 0, 1, 1, 0, 0, 2}},
      {c, {0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0x2C}},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> out(ByteSize(tc.seg));
    Serialize(tc.seg, out.data());
    EXPECT_EQ(out, tc.wire);
    std::span<const uint8_t> in(tc.wire);
    auto back = ReadSegment(in);
    ASSERT_TRUE(back);
    EXPECT_TRUE(in.empty());
    std::vector<uint8_t> again(ByteSize(*back));
    Serialize(*back, again.data());
    EXPECT_EQ(again, tc.wire);
  }
}

TEST(MkcpWireTest, ReadSegmentEdges) {
  // An unknown command reads as a 16-byte command segment and keeps it.
  std::vector<uint8_t> seven = {0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
  std::span<const uint8_t> in(seven);
  auto s = ReadSegment(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(CommandOf(*s), 7);
  EXPECT_EQ(in.size(), 1u);
  // An acknowledgement with no numbers is 17 bytes.
  std::vector<uint8_t> ack(17, 0);
  in = ack;
  ASSERT_TRUE(ReadSegment(in));
  EXPECT_TRUE(in.empty());
  // Short inputs of each kind fail.
  for (std::vector<uint8_t> b : {std::vector<uint8_t>{0, 1, 1}, std::vector<uint8_t>(17, 0),
                                 std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1},
                                 std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
                                 std::vector<uint8_t>(15, 3)}) {
    if (b.size() == 17) b[2] = kCmdData;
    in = b;
    EXPECT_FALSE(ReadSegment(in));
  }
}

TEST(MkcpWireTest, HeadersOverSuccessivePackets) {
  auto dtls = NewPacketHeader("DTLS");
  ASSERT_EQ(dtls->Size(), 13u);
  std::vector<uint16_t> lengths;
  uint8_t b[13];
  for (uint32_t i = 0; i < 9; i++) {
    dtls->Serialize(b);
    EXPECT_EQ(b[0], 0x17);
    EXPECT_EQ(b[1], 0xFE);
    EXPECT_EQ(b[2], 0xFD);
    EXPECT_EQ(uint32_t(b[7]) << 24 | b[8] << 16 | b[9] << 8 | b[10], i);
    lengths.push_back(uint16_t(b[11] << 8 | b[12]));
  }
  EXPECT_EQ(lengths, (std::vector<uint16_t>{17, 34, 51, 68, 85, 52, 69, 86, 53}));

  auto wg = NewPacketHeader("wireguard");
  ASSERT_EQ(wg->Size(), 4u);
  wg->Serialize(b);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{4, 0, 0, 0}));

  auto srtp = NewPacketHeader("srtp");
  srtp->Serialize(b);
  EXPECT_EQ(b[0], 0xB5);
  EXPECT_EQ(b[1], 0xE8);
  const uint16_t first = uint16_t(b[2] << 8 | b[3]);
  srtp->Serialize(b);
  EXPECT_EQ(uint16_t(b[2] << 8 | b[3]), uint16_t(first + 1));

  for (const char* name : {"wechat", "WeChat-Video", "wechat-video"}) {
    auto w = NewPacketHeader(name);
    ASSERT_EQ(w->Size(), 13u) << name;
    w->Serialize(b);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[1], 0x08);
    const uint32_t sn = uint32_t(b[2]) << 24 | b[3] << 16 | b[4] << 8 | b[5];
    EXPECT_EQ(std::vector<uint8_t>(b + 6, b + 13), (std::vector<uint8_t>{0, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
    w->Serialize(b);
    EXPECT_EQ(uint32_t(b[2]) << 24 | b[3] << 16 | b[4] << 8 | b[5], sn + 1);
  }
  auto utp = NewPacketHeader("utp");
  ASSERT_EQ(utp->Size(), 4u);
  utp->Serialize(b);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b[3], 0);
  for (const char* name : {"", "none", "quic", "dtls2"}) EXPECT_EQ(NewPacketHeader(name)->Size(), 0u) << name;
}

TEST(MkcpWireTest, PacketsThroughReaderAndWriter) {
  CmdOnlySegment ping;
  ping.conv = 42;
  for (const char* seed : {"", "s3cret"}) {
    for (const char* header : {"", "srtp", "dtls", "wechat-video"}) {
      SCOPED_TRACE(std::string(seed) + "/" + header);
      Config cfg;
      cfg.Seed = seed;
      auto auth = *Security(cfg);
      PacketWriter w(auth, NewPacketHeader(header));
      PacketReader r(auth, NewPacketHeader(header)->Size());
      auto p = Packet(w, ping);
      const size_t nonce = *seed ? 12 : 0;
      EXPECT_EQ(p.size(), NewPacketHeader(header)->Size() + nonce + 16 + auth->Overhead());
      auto segs = r.Read(p);
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(ConversationOf(segs[0]), 42);
      // A packet no longer than its header, or cut short, gives nothing.
      auto cut = Packet(w, ping);
      std::vector<uint8_t> head(cut.begin(), cut.begin() + long(NewPacketHeader(header)->Size()));
      EXPECT_TRUE(r.Read(head).empty());
      cut.pop_back();
      EXPECT_TRUE(r.Read(cut).empty());
    }
  }
  // Headers of one size read each other's packets.
  auto simple = NewSimpleAuthenticator();
  PacketWriter srtp(simple, NewPacketHeader("srtp"));
  auto p = Packet(srtp, ping);
  EXPECT_EQ(PacketReader(simple, NewPacketHeader("utp")->Size()).Read(p).size(), 1u);
}

TEST(MkcpWireTest, SeedsSealApart) {
  auto a = NewAESGCMAuthenticator("one");
  auto b = NewAESGCMAuthenticator("two");
  CmdOnlySegment ping;
  PacketWriter w1(a, NewPacketHeader("")), w2(a, NewPacketHeader(""));
  auto p1 = Packet(w1, ping), p2 = Packet(w2, ping);
  EXPECT_NE(std::vector<uint8_t>(p1.begin(), p1.begin() + 12), std::vector<uint8_t>(p2.begin(), p2.begin() + 12));
  EXPECT_TRUE(PacketReader(b, 0).Read(p1).empty());
  EXPECT_EQ(PacketReader(a, 0).Read(p2).size(), 1u);
}

TEST(MkcpWireTest, SeveralSegmentsInOnePacketAndATruncatedTail) {
  DataSegment d;
  d.conv = 1;
  d.payload = Bytes("data");
  std::vector<uint8_t> plain(ByteSize(d));
  Serialize(d, plain.data());
  std::vector<uint8_t> two = plain;
  two.insert(two.end(), plain.begin(), plain.end() - 1);
  auto auth = NewSimpleAuthenticator();
  std::vector<uint8_t> sealed;
  auth->Seal({}, two, sealed);
  auto segs = PacketReader(auth, 0).Read(sealed);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(std::get<DataSegment>(segs[0]).payload, Bytes("data"));
}

std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The vectors of tests/vectors/mkcp, computed by the python fixture from
// the wire tables: our bytes equal them, and ours read theirs.
TEST(MkcpWireTest, FixtureVectors) {
  std::ifstream f(std::string(VELTRANE_SOURCE_DIR) + "/tests/vectors/mkcp/mkcp_vectors.txt");
  ASSERT_TRUE(f) << "missing vectors";
  std::string line;
  int seen = 0;
  while (std::getline(f, line)) {
    SCOPED_TRACE(line.substr(0, 60));
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    seen++;
    if (kind == "segment") {
      std::string name, hex;
      in >> name >> hex;
      const auto wire = Hex(hex);
      std::span<const uint8_t> rest(wire);
      auto seg = ReadSegment(rest);
      ASSERT_TRUE(seg);
      EXPECT_TRUE(rest.empty());
      std::vector<uint8_t> out(ByteSize(*seg));
      Serialize(*seg, out.data());
      EXPECT_EQ(out, wire);
    } else if (kind == "simple") {
      std::string p, sealed;
      in >> p >> sealed;
      std::vector<uint8_t> out;
      NewSimpleAuthenticator()->Seal({}, Hex(p), out);
      EXPECT_EQ(out, Hex(sealed));
      auto theirs = Hex(sealed);
      auto opened = NewSimpleAuthenticator()->Open({}, theirs);
      ASSERT_TRUE(opened);
      EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), Hex(p));
    } else if (kind == "gcm") {
      std::string seed, seg, sealed;
      in >> seed >> seg >> sealed;
      std::replace(seed.begin(), seed.end(), '_', ' ');
      auto a = NewAESGCMAuthenticator(seed);
      auto theirs = Hex(sealed);
      std::vector<uint8_t> nonce(theirs.begin(), theirs.begin() + 12);
      std::vector<uint8_t> out(nonce);
      a->Seal(nonce, Hex(seg), out);
      EXPECT_EQ(out, theirs);
      // The whole packet through the reader.
      auto segs = PacketReader(a, 0).Read(theirs);
      ASSERT_EQ(segs.size(), 1u);
      std::vector<uint8_t> back(ByteSize(segs[0]));
      Serialize(segs[0], back.data());
      EXPECT_EQ(back, Hex(seg));
    } else if (kind == "header") {
      std::string name, initial, h;
      in >> name >> initial;
      auto header = NewPacketHeader(name, uint32_t(std::stoul(initial, nullptr, 16)));
      while (in >> h) {
        std::vector<uint8_t> out(header->Size());
        header->Serialize(out.data());
        EXPECT_EQ(out, Hex(h));
      }
    } else {
      ADD_FAILURE() << "unknown vector " << kind;
    }
  }
  EXPECT_GT(seen, 20);
}

TEST(MkcpWireTest, DerivedSizes) {
  Config def;
  EXPECT_EQ(def.SendingInFlightSize(), 194u);
  EXPECT_EQ(def.ReceivingWindow(), 776u);
  EXPECT_EQ(def.WriteLimit(), 1553u);
  // A tick longer than a second counts one tick per second.
  Config slow;
  slow.TTI = 2000;
  EXPECT_EQ(slow.TicksPerSecond(), 1u);
  EXPECT_EQ(slow.SendingInFlightSize(), 5u * 1048576 / 1350);
  Config tiny;
  tiny.UplinkCapacity = 1;
  tiny.MTU = 65000;
  EXPECT_EQ(tiny.SendingInFlightSize(), 8u);
}

}  // namespace
}  // namespace veltrane::transport::mkcp
