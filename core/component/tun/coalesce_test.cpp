#include "core/component/tun/coalesce.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace veltrane::tun {
namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// The partial sum the kernel leaves in an offloaded TCP header: the
// pseudo-header's, not inverted.
uint16_t PseudoSum(const uint8_t* ip, bool v4, size_t tcpLen) {
  uint32_t s = Checksum({ip + (v4 ? 12 : 8), v4 ? 8u : 32u});
  s += kProtoTCP + static_cast<uint32_t>(tcpLen);
  return Checksum({}, s);
}

struct Seg {
  bool v4 = true;
  uint16_t sport = 40000;
  uint32_t seq = 0;
  size_t len = 1000;
  uint8_t flags = kAck;
  uint32_t ack = 7;
  bool offloaded = true;  // a partial sum, as the kernel hands over its own packets
};

// A TCP packet with the timestamp option and a payload whose bytes follow
// from their sequence numbers.
std::vector<uint8_t> Build(const Seg& s) {
  const size_t l4 = s.v4 ? 20 : 40, hdr = l4 + 32;
  std::vector<uint8_t> p(hdr + s.len);
  if (s.v4) {
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint32_t>(p.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoTCP;
    const uint8_t a[8] = {198, 18, 0, 2, 198, 18, 0, 1};
    std::memcpy(&p[12], a, 8);
    Put16(&p[10], static_cast<uint16_t>(~Checksum({p.data(), 20})));
  } else {
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint32_t>(p.size() - 40));
    p[6] = kProtoTCP;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 2;
    p[24] = 0xfd;
    p[39] = 1;
  }
  uint8_t* t = &p[l4];
  Put16(t, s.sport);
  Put16(t + 2, 10000);
  Put32(t + 4, s.seq);
  Put32(t + 8, s.ack);
  t[12] = 8 << 4;
  t[13] = s.flags;
  Put16(t + 14, 512);
  const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};
  std::memcpy(t + 20, ts, 12);
  for (size_t i = 0; i < s.len; ++i) p[hdr + i] = static_cast<uint8_t>((s.seq + i) * 7);
  Put16(t + 16, s.offloaded ? PseudoSum(p.data(), s.v4, p.size() - l4) : 0x1234);
  return p;
}

// What came out of the coalescer: one write each.
struct Out {
  uint32_t seq;
  size_t len;      // payload bytes
  size_t gsoSize;  // 0: a plain packet
  bool psh;
};

class CoalescerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Adds a packet; false when the coalescer left it to the caller, who
  // then writes it (here: as it is, so the order of writes shows).
  bool Add(const Seg& s) {
    std::vector<uint8_t> p = Build(s);
    auto storage = std::make_shared<std::vector<uint8_t>>(p);
    buf::Buffer b = buf::Buffer::AsShared({storage->data(), storage->size()}, storage);
    auto info = ParsePacket(b.Bytes());
    EXPECT_TRUE(info);
    VnetHdr h;
    if (s.offloaded) {
      h.flags = VnetHdr::kNeedsCsum;
      h.csumStart = static_cast<uint16_t>(info->l4);
      h.csumOffset = 16;
    }
    if (c.Add(fds[0], b, *info, h)) {
      EXPECT_EQ(b.Cap(), 0u);
      return true;
    }
    std::vector<uint8_t> msg(sizeof h);
    std::memcpy(msg.data(), &h, sizeof h);
    msg.insert(msg.end(), p.begin(), p.end());
    EXPECT_EQ(::send(fds[0], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    return false;
  }
  // Every write so far, each checked as the kernel would take it.
  std::vector<Out> Writes() {
    std::vector<Out> out;
    std::vector<uint8_t> m(70000);
    for (;;) {
      ssize_t n = ::recv(fds[1], m.data(), m.size(), 0);
      if (n <= 0) break;
      VnetHdr h;
      std::memcpy(&h, m.data(), sizeof h);
      std::span<const uint8_t> p(m.data() + sizeof h, static_cast<size_t>(n) - sizeof h);
      auto info = ParsePacket(p);
      EXPECT_TRUE(info) << "a write that is no packet";
      if (!info) break;
      EXPECT_EQ(info->length, p.size());
      const bool v4 = info->src.Is4();
      if (v4) EXPECT_EQ(Checksum(p.first(20)), 0xffff) << "IPv4 header sum";
      const uint8_t* t = p.data() + info->l4;
      Out o{Get32(t + 4), p.size() - info->payload, 0, (t[13] & kPsh) != 0};
      if (h.gsoType != VnetHdr::kGsoNone) {
        EXPECT_EQ(h.gsoType, v4 ? VnetHdr::kGsoTCPv4 : VnetHdr::kGsoTCPv6);
        EXPECT_EQ(h.flags, VnetHdr::kNeedsCsum);
        EXPECT_EQ(h.hdrLen, info->payload);
        EXPECT_EQ(h.csumStart, info->l4);
        EXPECT_EQ(h.csumOffset, 16);
        EXPECT_EQ(Get16(t + 16), PseudoSum(p.data(), v4, p.size() - info->l4)) << "partial sum of the joined length";
        o.gsoSize = h.gsoSize;
      }
      for (size_t i = 0; i < o.len; ++i) {
        if (p[info->payload + i] != static_cast<uint8_t>((o.seq + i) * 7)) {
          ADD_FAILURE() << "payload differs at byte " << i << " of the write at " << o.seq;
          break;
        }
      }
      out.push_back(o);
    }
    return out;
  }
  int fds[2];
  Coalescer c;
};

std::string Show(const std::vector<Out>& v) {
  std::string s;
  for (const Out& o : v) {
    s += "[" + std::to_string(o.seq) + "+" + std::to_string(o.len) +
         (o.gsoSize ? " gso " + std::to_string(o.gsoSize) : "") + (o.psh ? " psh" : "") + "]";
  }
  return s;
}

TEST_F(CoalescerTest, JoinsAFlowsRunInOrder) {
  struct Case {
    const char* name;
    std::vector<Seg> in;
    std::string want;  // the writes after a flush, in their order
  } cases[] = {
      {"a run with a shorter last packet",
       {{.seq = 0}, {.seq = 1000}, {.seq = 2000}, {.seq = 3000, .len = 400}},
       "[0+3400 gso 1000]"},
      {"IPv6", {{.v4 = false, .seq = 5}, {.v4 = false, .seq = 1005}}, "[5+2000 gso 1000]"},
      {"a packet alone goes as it came", {{.seq = 0}}, "[0+1000]"},
      {"a gap starts another",
       {{.seq = 0}, {.seq = 1000}, {.seq = 3000}, {.seq = 4000}},
       "[0+2000 gso 1000][3000+2000 gso 1000]"},
      {"nothing follows a shorter packet",
       {{.seq = 0}, {.seq = 1000, .len = 10}, {.seq = 1010}},
       "[0+1010 gso 1000][1010+1000]"},
      {"a larger packet starts another", {{.seq = 0, .len = 500}, {.seq = 500}}, "[0+500][500+1000]"},
      {"a pushed packet ends its run",
       {{.seq = 0}, {.seq = 1000, .flags = kAck | kPsh}, {.seq = 2000}},
       "[0+2000 gso 1000 psh][2000+1000]"},
      {"a pushed packet alone", {{.seq = 0, .flags = kAck | kPsh}, {.seq = 1000}}, "[0+1000 psh][1000+1000]"},
      {"another acknowledgment", {{.seq = 0}, {.seq = 1000, .ack = 8}}, "[0+1000][1000+1000]"},
      {"a FIN goes after what is held",
       {{.seq = 0}, {.seq = 1000}, {.seq = 2000, .flags = kAck | kFin}},
       "[0+2000 gso 1000][2000+1000]"},
      {"a pure acknowledgment goes after what is held", {{.seq = 0}, {.seq = 1000, .len = 0}}, "[0+1000][1000+0]"},
      {"packets summed elsewhere keep their sums",
       {{.seq = 0, .offloaded = false}, {.seq = 1000, .offloaded = false}},
       "[0+1000][1000+1000]"},
      {"flows interleaved join apart",
       {{.sport = 1, .seq = 0}, {.sport = 2, .seq = 50}, {.sport = 1, .seq = 1000}, {.sport = 2, .seq = 1050}},
       "[0+2000 gso 1000][50+2000 gso 1000]"},
      {"a fifth flow writes out the oldest",
       {{.sport = 1}, {.sport = 2}, {.sport = 3}, {.sport = 4}, {.sport = 5}, {.sport = 1, .seq = 1000}},
       "[0+1000][0+1000][0+1000][0+1000][0+1000][1000+1000]"},
      {"a segment ends below 64 KiB",
       {{.seq = 0, .len = 30000}, {.seq = 30000, .len = 30000}, {.seq = 60000, .len = 30000}},
       "[0+60000 gso 30000][60000+30000]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const Seg& s : k.in) Add(s);
    c.Flush();
    EXPECT_EQ(Show(Writes()), k.want);
  }
}

TEST_F(CoalescerTest, GivesTheBuffersOfWrittenSegmentsBack) {
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(Add({.seq = i * 1000}));
  buf::Buffer b;
  EXPECT_FALSE(c.Spare(b)) << "nothing is written yet";
  c.Flush();
  EXPECT_EQ(Show(Writes()), "[0+3000 gso 1000]");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Spare(b));
    EXPECT_EQ(b.Bytes().size(), 0u);
  }
  EXPECT_FALSE(c.Spare(b));
}

}  // namespace
}  // namespace veltrane::tun
