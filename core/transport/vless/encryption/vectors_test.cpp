// Our client and server against the independent fixture's bytes
// (tests/vectors/vless_encryption): with the fixture's random draws, each
// side writes exactly the fixture's hellos and records, and opens the
// other side's.
#include "core/common/crypto/vectors_test.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace veltrane::vless::encryption {
namespace {

using crypto::testvec::Bytes;
using crypto::testvec::Record;
using testing::RunCo;
using testing::ScriptedConn;

std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

std::string HexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Serves the fixture's draws in order.
struct Draws {
  std::mutex mu;
  Bytes q;
  size_t at = 0;
  bool overrun = false;
  void Set(const Bytes& b) {
    std::lock_guard lk(mu);
    q = b;
    at = 0;
  }
  bool Done() {
    std::lock_guard lk(mu);
    return at == q.size() && !overrun;
  }
};

class VlessEncryptionVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHooksForTest({[this](std::span<uint8_t> b) {
                       std::lock_guard lk(draws.mu);
                       if (draws.at + b.size() > draws.q.size()) {
                         draws.overrun = true;
                         std::memset(b.data(), 0xee, b.size());
                         return;
                       }
                       std::memcpy(b.data(), draws.q.data() + draws.at, b.size());
                       draws.at += b.size();
                     },
                     {}});
    records = crypto::testvec::LoadFile("tests/vectors/vless_encryption/vless_vectors.txt");
    ASSERT_EQ(records.size(), 3u);
  }
  void TearDown() override { SetHooksForTest({}); }

  static XorMode Mode(const Record& r) {
    auto m = Text(r.Get("mode"));
    return m == "random" ? XorMode::kRandom : m == "xorpub" ? XorMode::kXorPub : XorMode::kNative;
  }
  static std::vector<std::vector<uint8_t>> Keys(const Record& r, const char* name) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < r.Count(name); i++) out.push_back(r.Get(name, i));
    return out;
  }
  static std::string Joined(const Record& r, const char* name) {
    std::string s;
    for (size_t i = 0; i < r.Count(name); i++) s += Text(r.Get(name, i));
    return s;
  }
  std::string ReadAll(net::Conn& c, size_t n) {
    std::string out(n, '\0');
    auto ec = RunCo(io, net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n}));
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }
  void WriteEach(net::Conn& c, const Record& r, const char* name) {
    for (size_t i = 0; i < r.Count(name); i++) {
      const Bytes& b = r.Get(name, i);
      EXPECT_FALSE(RunCo(io, c.Write(b)).ec);
    }
  }

  // One side's connection over the peer's bytes, with its draws.
  template <typename Instance, typename... Extra>
  CommonConnPtr Handshake(Instance& inst, const Bytes& draws_, const Bytes& peerBytes,
                          std::shared_ptr<ScriptedConn>& conn) {
    draws.Set(draws_);
    conn = ScriptedConn::Make(io.get_executor(), Text(peerBytes));
    auto r = RunCo(io, inst.Handshake(conn));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }

  asio::io_context io;
  Draws draws;
  std::vector<Record> records;
};

TEST_F(VlessEncryptionVectors, ClientWritesAndOpensTheFixturesBytes) {
  for (const auto& r : records) {
    SCOPED_TRACE(Text(r.Get("case")));
    bool aes = r.Get("aes")[0] != 0;
    if (aes && !AESHardware()) continue;  // such a client picks ChaCha20-Poly1305
    bool resumed = r.Count("rc2s") > 0;
    auto c = std::make_shared<ClientInstance>();
    ASSERT_FALSE(c->Init(Keys(r, "ckey"), Mode(r), resumed ? 1 : 0, Text(r.Get("cpad"))));
    if (!aes) c->ForceChaChaForTest();

    std::shared_ptr<ScriptedConn> conn;
    auto cc = Handshake(*c, r.Get("crand"), r.Get("s2c"), conn);
    ASSERT_TRUE(cc);
    WriteEach(*cc, r, "cpt");
    EXPECT_EQ(HexOf(conn->Written()), HexOf(Text(r.Get("c2s"))));
    EXPECT_EQ(ReadAll(*cc, Joined(r, "spt").size()), Joined(r, "spt"));
    EXPECT_TRUE(draws.Done());
    EXPECT_EQ(c->HasTicket(), resumed);
    if (!resumed) continue;

    auto rc = Handshake(*c, r.Get("rcrand"), r.Get("rs2c"), conn);
    ASSERT_TRUE(rc);
    EXPECT_EQ(conn->Written(), "");  // the hello waits for the first record
    WriteEach(*rc, r, "rcpt");
    EXPECT_EQ(HexOf(conn->Written()), HexOf(Text(r.Get("rc2s"))));
    EXPECT_EQ(ReadAll(*rc, Joined(r, "rspt").size()), Joined(r, "rspt"));
    EXPECT_TRUE(draws.Done());
  }
}

TEST_F(VlessEncryptionVectors, ServerWritesAndOpensTheFixturesBytes) {
  for (const auto& r : records) {
    SCOPED_TRACE(Text(r.Get("case")));
    bool resumed = r.Count("rc2s") > 0;
    auto s = std::make_shared<ServerInstance>();
    int64_t w = resumed ? 600 : 0;
    ASSERT_FALSE(s->Init(Keys(r, "skey"), Mode(r), w, w, Text(r.Get("spad")), io.get_executor()));

    std::shared_ptr<ScriptedConn> conn;
    auto sc = Handshake(*s, r.Get("srand"), r.Get("c2s"), conn);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->UseAES(), r.Get("aes")[0] != 0);
    EXPECT_EQ(ReadAll(*sc, Joined(r, "cpt").size()), Joined(r, "cpt"));
    WriteEach(*sc, r, "spt");
    EXPECT_EQ(HexOf(conn->Written()), HexOf(Text(r.Get("s2c"))));
    EXPECT_TRUE(draws.Done());
    if (resumed) {
      auto rs = Handshake(*s, r.Get("rsrand"), r.Get("rc2s"), conn);
      ASSERT_TRUE(rs);
      EXPECT_EQ(ReadAll(*rs, Joined(r, "rcpt").size()), Joined(r, "rcpt"));
      WriteEach(*rs, r, "rspt");
      EXPECT_EQ(HexOf(conn->Written()), HexOf(Text(r.Get("rs2c"))));
      EXPECT_TRUE(draws.Done());
    }
    s->Close();
  }
}

}  // namespace
}  // namespace veltrane::vless::encryption
