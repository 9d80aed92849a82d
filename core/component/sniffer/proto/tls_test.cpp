#include "core/component/sniffer/proto/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::sniffer {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A ClientHello handshake message; sni empty means no server_name extension.
Bytes ClientHello(const std::string& sni, bool extraAfter = true) {
  Bytes body = {3, 3};
  body.reserve(256);  // g++ 12 misjudges the growth of a braced vector
  body.insert(body.end(), 32, 0xaa);  // random
  body.push_back(4);                  // session id
  body.insert(body.end(), 4, 0x11);
  Put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.push_back(1);
  body.push_back(0);
  Bytes ext;
  Put16(ext, 0x000a);  // supported_groups before the name
  Put16(ext, 4);
  Put16(ext, 2);
  Put16(ext, 0x001d);
  if (!sni.empty()) {
    Put16(ext, 0);
    Put16(ext, sni.size() + 5);
    Put16(ext, sni.size() + 3);
    ext.push_back(0);
    Put16(ext, sni.size());
    ext.insert(ext.end(), sni.begin(), sni.end());
  }
  if (extraAfter) {
    Put16(ext, 0x002b);
    Put16(ext, 3);
    ext.insert(ext.end(), {2, 3, 4});
  }
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.reserve(msg.size() + body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in TLS records of at most `frag` payload bytes.
Bytes Records(const Bytes& msg, size_t frag = 16384) {
  Bytes out;
  for (size_t at = 0; at < msg.size(); at += frag) {
    size_t n = std::min(frag, msg.size() - at);
    out.insert(out.end(), {22, 3, 1});
    Put16(out, n);
    out.insert(out.end(), msg.begin() + long(at), msg.begin() + long(at + n));
  }
  return out;
}

// Feeds growing prefixes the way the dispatcher does: exactly as many bytes as asked.
SniffResult Drive(const Bytes& all, SniffResult (*fn)(std::span<const uint8_t>)) {
  size_t have = 1;
  for (;;) {
    auto r = fn(std::span(all).first(std::min(have, all.size())));
    if (r.need == 0) return r;
    EXPECT_GT(size_t(r.need), std::min(have, all.size())) << "need must move forward";
    if (size_t(r.need) > all.size()) return r;
    have = size_t(r.need);
  }
}

TEST(SniffTLS, ServerNameInOneAndSeveralRecords) {
  for (size_t frag : {size_t(16384), size_t(40), size_t(7), size_t(1)}) {
    SCOPED_TRACE(frag);
    auto r = Drive(Records(ClientHello("Example.COM")), SniffTLS);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.host, "Example.COM");
  }
}

TEST(SniffTLS, AsksForExactlyTheMissingBytesOfARecord) {
  auto all = Records(ClientHello("a.example"));
  auto r = SniffTLS(std::span(all).first(20));
  EXPECT_EQ(r.need, 5 + 39);  // the fixed fields up to the session id length
  EXPECT_TRUE(r.err.Is(ErrNoClue));
  EXPECT_EQ(r.err.Message(), "not enough information for making a decision, need at least length: 44");
  auto whole = Drive(all, SniffTLS);
  EXPECT_EQ(whole.host, "a.example");
}

TEST(SniffTLS, Failures) {
  struct Case {
    const char* name;
    Bytes data;
    const Error* want;
  };
  auto dotted = Records(ClientHello("example.com."));
  auto noName = Records(ClientHello("", true));
  auto notHandshake = Records(ClientHello("x.y"));
  notHandshake[0] = 23;
  auto longRecord = Bytes{22, 3, 1, 0x40, 0x01};
  auto emptyRecord = Bytes{22, 3, 1, 0, 0};
  auto serverHello = Records(ClientHello("x.y"));
  serverHello[5] = 2;
  std::vector<Case> cases = {
      {"dot", dotted, &ErrNotClientHello},        {"no sni", noName, &ErrNotTLSHeader},
      {"appdata", notHandshake, &ErrNotTLSHeader}, {"too long", longRecord, &ErrNotTLSHeader},
      {"empty", emptyRecord, &ErrNotClientHello},  {"server hello", serverHello, &ErrNotClientHello},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffTLS(c.data);
    EXPECT_EQ(r.need, 0);
    EXPECT_TRUE(r.err.Is(*c.want)) << r.err.Message();
  }
}

TEST(SniffTLS, ClientHelloSize) {
  auto msg = ClientHello("x.y");
  auto n = ClientHelloSize(msg);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, int64_t(msg.size()));
  Bytes bad = {2, 0, 0, 1};
  EXPECT_TRUE(ClientHelloSize(bad).error().Is(ErrNotClientHello));
}

TEST(SniffTLS, DeclaredEndBoundsTheWalk) {
  auto msg = ClientHello("x.example");
  msg[3] -= 1;  // extensions now overrun the message
  EXPECT_TRUE(ReadClientHello(msg).err.Is(ErrNotClientHello));
}

}  // namespace
}  // namespace veltrane::sniffer
