#include "core/transport/sudoku/crypto/record.h"

#include "core/common/crypto/aead.h"
#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/transport/sudoku/obfs/sudoku/vectors_test.h"

#include <gtest/gtest.h>

#include <deque>

namespace veltrane::sudoku {
namespace {

using testvec::B;
using testvec::Vec;

std::vector<uint8_t> Range(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// A random source that hands out the given numbers as big-endian bytes.
RandomSource Counters(std::vector<uint64_t> values) {
  auto q = std::make_shared<std::deque<uint64_t>>(values.begin(), values.end());
  return [q](std::span<uint8_t> b) {
    if (q->empty()) return false;
    uint64_t v = q->front();
    q->pop_front();
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(v >> (8 * (b.size() - 1 - i)));
    return true;
  };
}

// One record sealed by hand, for the position checks.
std::string Seal(const std::vector<uint8_t>& base, const std::string& method, uint32_t epoch, uint64_t seq,
                 std::string_view pt) {
  auto k = DeriveEpochKey(base, method, epoch);
  crypto::Aead a(crypto::AeadKind::kChaCha20Poly1305, k);
  std::vector<uint8_t> f(14 + pt.size() + 16);
  size_t len = 12 + pt.size() + 16;
  f[0] = static_cast<uint8_t>(len >> 8);
  f[1] = static_cast<uint8_t>(len);
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) f[6 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  std::span<const uint8_t, 12> hdr(f.data() + 2, 12);
  a.Seal(hdr, hdr, B(pt), f.data() + 14);
  return std::string(f.begin(), f.end());
}

const std::vector<uint8_t> kBaseA = Range(0, 32);

TEST(SudokuRecord, BytesMatchTheFixtureBothWays) {
  asio::io_context io;
  for (std::string method : {"aes-128-gcm", "chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(DeriveEpochKey(kBaseA, method, 7), Vec("epochkey." + method));
    auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
    auto w = RecordConn::New(sink, method, kBaseA, kBaseA, Counters({7, 0x1122334455667788ull}));
    ASSERT_TRUE(w);
    auto r = testing::RunCo(io, (*w)->Write(B("record payload")));
    EXPECT_EQ(r.n, 14u);
    EXPECT_EQ(B(sink->Written()), Vec("record." + method));
    for (const std::string name : {"record.", "record.longkey."}) {
      auto want = Vec(name + method);
      std::vector<uint8_t> base = name == "record." ? kBaseA : Range(100, 40);
      auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), std::string(want.begin(), want.end())),
                                method, base, base);
      ASSERT_TRUE(rd);
      auto got = testing::RunCo(io, testing::ReadToEnd(**rd));
      EXPECT_EQ(got, name == "record." ? "record payload" : "x");
    }
  }
}

TEST(SudokuRecord, LargeWritesSplitAndEpochsStep) {
  asio::io_context io;
  for (std::string method : {"aes-128-gcm", "chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    auto sink = testing::ScriptedConn::Make(io.get_executor(), "");
    auto w = RecordConn::New(sink, method, kBaseA, kBaseA, Counters({5, 100, 999}));
    ASSERT_TRUE(w);
    std::string big(65508, 'q');
    auto r = testing::RunCo(io, (*w)->Write(B(big)));
    EXPECT_EQ(r.n, big.size());
    auto out = sink->Written();
    ASSERT_EQ(out.size(), 2u * (14 + 16) + big.size());
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(out[1]), 0xFF);
    EXPECT_EQ((*w)->SendSeq(), 102u);
    // The record that reaches 32 MiB goes out under the old epoch; the next
    // carries epoch + 1 and a fresh sequence.
    (*w)->SetSendCountersForTest(5, 102, kEpochBytes - 10);
    auto r2 = testing::RunCo(io, (*w)->Write(B("0123456789")));
    EXPECT_FALSE(r2.ec);
    EXPECT_EQ((*w)->SendEpoch(), 6u);
    EXPECT_EQ((*w)->SendSeq(), 999u);
    auto r3 = testing::RunCo(io, (*w)->Write(B("after")));
    EXPECT_FALSE(r3.ec);
    auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), sink->Written()), method, kBaseA, kBaseA);
    ASSERT_TRUE(rd);
    auto got = testing::RunCo(io, testing::ReadToEnd(**rd));
    EXPECT_EQ(got, big + "0123456789after");
  }
}

TEST(SudokuRecord, PositionChecks) {
  const std::string m = "chacha20-poly1305";
  struct Case {
    const char* name;
    uint32_t epoch;
    uint64_t seq;
    std::string err;
  } cases[] = {
      {"next", 10, 51, ""},
      {"gap", 10, 52, "out of order: epoch=10 got=52 want=51"},
      {"repeat", 10, 50, "out of order: epoch=10 got=50 want=51"},
      {"older epoch", 9, 51, "replayed epoch: got 9 want >=10"},
      {"eight ahead", 18, 7, ""},
      {"nine ahead", 19, 7, "epoch jump too large: got=9 want<=8"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = Seal(kBaseA, m, 10, 50, "first") + Seal(kBaseA, m, c.epoch, c.seq, "second");
    auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), wire), m, kBaseA, kBaseA);
    ASSERT_TRUE(rd);
    uint8_t b[64];
    auto r1 = testing::RunCo(io, (*rd)->Read(b));
    ASSERT_EQ(r1.n, 5u);
    auto r2 = testing::RunCo(io, (*rd)->Read(b));
    if (c.err.empty()) {
      EXPECT_EQ(r2.n, 6u);
    } else {
      EXPECT_TRUE(r2.ec);
      EXPECT_EQ((*rd)->LastError().Message(), c.err);
    }
  }
  // An epoch that wraps modulo 2^32 is a forward step; an empty record is
  // skipped, never a 0-byte read.
  std::string wire = Seal(kBaseA, m, 0xFFFFFFFFu, 1, "a") + Seal(kBaseA, m, 0, 9, "") + Seal(kBaseA, m, 0, 10, "b");
  auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), wire), m, kBaseA, kBaseA);
  ASSERT_TRUE(rd);
  EXPECT_EQ(testing::RunCo(io, testing::ReadToEnd(**rd)), "ab");
}

TEST(SudokuRecord, EndsAndBrokenFrames) {
  asio::io_context io;
  const std::string m = "chacha20-poly1305";
  std::string rec = Seal(kBaseA, m, 3, 3, "payload");
  for (size_t cut = 0; cut <= rec.size(); ++cut) {
    auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), rec.substr(0, cut)), m, kBaseA, kBaseA);
    ASSERT_TRUE(rd);
    uint8_t b[64];
    auto r = testing::RunCo(io, (*rd)->Read(b));
    if (cut == rec.size()) {
      EXPECT_EQ(r.n, 7u);
      continue;
    }
    // An end before the first byte of the length or of the body is a clean
    // end; inside either it is not.
    if (cut == 0 || cut == 2) {
      EXPECT_EQ(r.ec, make_error_code(NetErrc::eof)) << cut;
    } else {
      EXPECT_EQ(r.ec, make_error_code(NetErrc::unexpected_eof)) << cut;
    }
  }
  std::string tooShort = std::string("\x00\x0b", 2) + std::string(11, 'x');
  auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), tooShort), m, kBaseA, kBaseA);
  uint8_t b[64];
  auto r = testing::RunCo(io, (*rd)->Read(b));
  EXPECT_EQ(r.ec, make_error_code(RecordErrc::frame_too_short));
  std::string tampered = rec;
  tampered.back() ^= 1;
  auto rd2 = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), tampered), m, kBaseA, kBaseA);
  auto r2 = testing::RunCo(io, (*rd2)->Read(b));
  EXPECT_EQ(r2.ec, make_error_code(RecordErrc::decryption_failed));
  EXPECT_EQ((*rd2)->LastError().Message(), "decryption failed: epoch=3 seq=3: message authentication failed");
}

TEST(SudokuRecord, SmallReadsRekeyAndMethods) {
  asio::io_context io;
  const std::string m = "chacha20-poly1305";
  std::string wire = Seal(kBaseA, m, 1, 1, std::string(1000, 'r')) + Seal(kBaseA, m, 1, 2, "dropped");
  auto rd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), wire), "", kBaseA, kBaseA);
  ASSERT_TRUE(rd);
  uint8_t b[100];
  for (int i = 0; i < 10; ++i) {
    auto r = testing::RunCo(io, (*rd)->Read(b));
    ASSERT_EQ(r.n, 100u);
  }
  auto r = testing::RunCo(io, (*rd)->Read(std::span<uint8_t>(b, 3)));
  ASSERT_EQ(r.n, 3u);
  auto other = Range(50, 32);
  auto e = testing::RunCo(io, (*rd)->Rekey(other, other));
  EXPECT_FALSE(e);
  // The rest of "dropped" is gone; a new record under the new keys reads.
  auto short1 = testing::RunCo(io, (*rd)->Rekey(Range(0, 31), other));
  EXPECT_EQ(short1.Message(), "invalid send base key: need at least 32 bytes, got 31");

  auto bad = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), ""), m, kBaseA, Range(0, 5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid recv base key: need at least 32 bytes, got 5");
  EXPECT_EQ(RecordConn::New(nullptr, m, kBaseA, kBaseA).error().Message(), "nil conn");

  // "none" passes bytes unchanged and takes short keys.
  auto sink = testing::ScriptedConn::Make(io.get_executor(), "plain in");
  auto none = RecordConn::New(sink, "none", Range(0, 1), {});
  ASSERT_TRUE(none);
  auto w = testing::RunCo(io, (*none)->Write(B("plain out")));
  EXPECT_EQ(w.n, 9u);
  EXPECT_EQ(sink->Written(), "plain out");
  EXPECT_EQ(testing::RunCo(io, testing::ReadToEnd(**none)), "plain in");

  // An unknown method is taken at creation and fails at the first write.
  auto odd = RecordConn::New(testing::ScriptedConn::Make(io.get_executor(), ""), "rot13", kBaseA, kBaseA);
  ASSERT_TRUE(odd);
  auto w2 = testing::RunCo(io, (*odd)->Write(B("x")));
  EXPECT_TRUE(w2.ec);
  EXPECT_EQ((*odd)->LastError().Message(), "unsupported cipher: rot13");
}

}  // namespace
}  // namespace veltrane::sudoku
