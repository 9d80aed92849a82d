#include "core/transport/anytls/client.h"
#include "core/transport/anytls/padding.h"
#include "core/transport/anytls/test_util.h"

#include "core/common/net/deadline/pipe.h"
#include "core/testing/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veltrane::transport::anytls {
namespace {

using namespace testutil;
using veltrane::testing::RunCo;

PaddingFactoryPtr Factory(std::string_view text) { return NewPaddingFactory(Bytes(text)); }

std::vector<int64_t> ParseSizes(const std::string& t) {
  std::vector<int64_t> out;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t c = t.find(',', pos);
    std::string item = t.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    out.push_back(item == "c" ? kCheckMark : std::stoll(item));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

TEST(StringMapTest, DecodesAndEncodes) {
  auto m = StringMapFromBytes(Bytes("a=b=c\nno equals\n\nstop=8"));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.Get("a"), "b=c");
  EXPECT_EQ(m.Get("stop"), "8");
  // A later key wins; a carriage return stays in the value; an empty key
  // and an empty value are entries.
  m = StringMapFromBytes(Bytes("k=1\r\nk=2\r\n=x\ny="));
  EXPECT_EQ(m.Get("k"), "2\r");
  EXPECT_EQ(m.Get(""), "x");
  EXPECT_TRUE(m.Has("y"));
  EXPECT_EQ(m.Get("y"), "");
  EXPECT_EQ(StringMapFromBytes(Bytes("")).size(), 0u);
  // The byte form has no line feed after its last line and reads back.
  StringMap w;
  w.Set("v", "2");
  w.Set("client", "a=b");
  auto b = w.ToBytes();
  EXPECT_NE(b.back(), '\n');
  auto back = StringMapFromBytes(b);
  EXPECT_EQ(back.entries, w.entries);
  EXPECT_TRUE(StringMap{}.ToBytes().empty());
}

TEST(PaddingTest, DefaultSchemeMatchesTheFixture) {
  auto h = NewDefaultPaddingHolder();
  auto f = h->Load();
  ASSERT_TRUE(f);
  bool seen = false;
  for (const auto& r : Vectors()) {
    if (Text(r.Get("kind")) != "scheme") continue;
    seen = true;
    EXPECT_EQ(r.Get("scheme").size(), 137u);
    EXPECT_EQ(f->RawScheme, r.Get("scheme"));
    EXPECT_EQ(f->Md5, Text(r.Get("md5")));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(f->Stop, 8u);
}

TEST(PaddingTest, SchemeValidity) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t stop;
  } cases[] = {
      {"stop=8\n0=30-30", true, 8},
      {"stop=0", true, 0},
      {"stop=-1", true, 0xffffffffu},
      {"stop=+4", true, 4},
      {"stop=4294967297", true, 1},
      {"stop=8\r\n0=30-30\r\n", false, 0},  // "8\r" is not a number
      {"0=30-30", false, 0},
      {"stop=", false, 0},
      {"stop=eight", false, 0},
      {"", false, 0},
      {"\n\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = Factory(c.text);
    EXPECT_EQ(bool(f), c.ok);
    if (f) {
      EXPECT_EQ(f->Stop, c.stop);
    }
  }
  // A rejected update keeps the scheme (and digest) in force.
  auto h = NewDefaultPaddingHolder();
  auto before = h->Load();
  EXPECT_FALSE(UpdatePaddingScheme(Bytes("stop=x"), *h));
  EXPECT_EQ(h->Load(), before);
  EXPECT_TRUE(UpdatePaddingScheme(Bytes("stop=2\n0=5-5"), *h));
  EXPECT_NE(h->Load()->Md5, before->Md5);
  EXPECT_EQ(h->Load()->Stop, 2u);
}

TEST(PaddingTest, GeneratedSizes) {
  struct Case {
    const char* line;
    std::vector<int64_t> want;  // -2: any of 3, 4
  } cases[] = {
      {"0=30-30", {30}},
      {"0=0-10", {}},
      {"0=-5-10", {}},
      {"0=5-3", {-2}},
      {"0=c", {kCheckMark}},
      {"0=C", {}},
      {"0=x-3,7-7,,c,9", {7, kCheckMark}},
      {"00=5-5", {}},  // not the canonical key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = Factory(std::string("stop=1\n") + c.line);
    ASSERT_TRUE(f);
    for (int i = 0; i < 20; i++) {
      auto got = f->GenerateRecordPayloadSizes(0);
      if (!c.want.empty() && c.want[0] == -2) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == 3 || got[0] == 4) << got[0];
      } else {
        EXPECT_EQ(got, c.want);
      }
    }
  }
  // The upper bound is never drawn; both ends of 100-400 stay inside.
  auto f = NewDefaultPaddingHolder()->Load();
  int64_t lo = 1 << 20, hi = 0;
  for (int i = 0; i < 2000; i++) {
    auto s = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(s.size(), 1u);
    lo = std::min(lo, s[0]);
    hi = std::max(hi, s[0]);
  }
  EXPECT_GE(lo, 100);
  EXPECT_LE(hi, 399);
  EXPECT_LT(lo, 150);
  EXPECT_GT(hi, 350);
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
  // A huge pushed range is drawn without trouble and shaped within the
  // waste frame's 16-bit filler.
  auto big = Factory("stop=3\n1=1-9000000000000000000");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->GenerateRecordPayloadSizes(1).size(), 1u);
}

TEST(PaddingTest, WalkMatchesTheFixture) {
  int seen = 0;
  for (const auto& r : Vectors()) {
    if (Text(r.Get("kind")) != "walk") continue;
    seen++;
    const auto& payload = r.Get("payload");
    auto sizes = ParseSizes(Text(r.Get("sizes")));
    SCOPED_TRACE(std::to_string(payload.size()) + " bytes by " + Text(r.Get("sizes")));
    auto got = ShapeRecords(payload, sizes);
    ASSERT_EQ(got.size(), r.Count("record"));
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], r.Get("record", i)) << "record " << i;
  }
  EXPECT_EQ(seen, 8);
}

TEST(PaddingTest, WasteFramesStayWithin16Bits) {
  std::vector<uint8_t> payload(10, 1);
  const int64_t sizes[] = {70000};
  auto got = ShapeRecords(payload, sizes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 10u + 7 + 65535);
  EXPECT_EQ(got[0][15], 0xff);
  EXPECT_EQ(got[0][16], 0xff);
  const int64_t lone[] = {100, 1000000};
  got = ShapeRecords(payload, lone);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), 7u + 65535);
}

// One Write per record; a failed write ends the walk with 0, the unshaped
// rest with its own count.
TEST(PaddingTest, PaddedWriteCountsAndFailures) {
  asio::io_context io;
  auto [a, b] = net::deadline::Pipe(io.get_executor());
  auto rec = std::make_shared<RecordingConn>(a);
  asio::co_spawn(io, [b = b]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto r = co_await b->Read(buf);
      if (r.ec) co_return;
    }
  }, asio::detached);
  std::vector<uint8_t> payload(1000, 9);
  const int64_t p2[] = {450, kCheckMark, 700, kCheckMark};
  auto r = RunCo(io, WritePadded(*rec, payload, p2));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 1000u);
  auto w = rec->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].size(), 450u);
  EXPECT_EQ(w[1].size(), 700u);
  const int64_t shortSizes[] = {100};
  rec->failWrites = true;
  r = RunCo(io, WritePadded(*rec, payload, shortSizes));
  EXPECT_TRUE(r.ec);
  EXPECT_EQ(r.n, 0u);
  rec->failWrites = false;
  r = RunCo(io, WritePadded(*rec, payload, shortSizes));
  EXPECT_EQ(r.n, 1000u);
  EXPECT_EQ(rec->Writes().back().size(), 900u);
  b->Close();
  a->Close();
  io.poll();
}

TEST(AuthRecordTest, MatchesTheFixtureAndFitsItsField) {
  auto f = NewDefaultPaddingHolder()->Load();
  bool seen = false;
  for (const auto& r : Vectors()) {
    if (Text(r.Get("kind")) != "auth") continue;
    seen = true;
    auto got = BuildAuthRecord(PasswordSha256(Text(r.Get("password"))), *f);
    EXPECT_EQ(got.size(), 64u);
    EXPECT_EQ(got, r.Get("record"));
  }
  EXPECT_TRUE(seen);
  struct Case {
    const char* scheme;
    size_t filler;
  } cases[] = {
      {"stop=1\n0=c,30-30", 0},
      {"stop=1\n0=20000-20000", kAuthRecordBuffer - 34},
      {"stop=1", 0},
      {"stop=0\n0=12-12", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    auto got = BuildAuthRecord(PasswordSha256("pw"), *Factory(c.scheme));
    ASSERT_EQ(got.size(), 34 + c.filler);
    EXPECT_EQ(size_t(got[32]) << 8 | got[33], c.filler);
  }
}

TEST(AuthRecordTest, ServerSideCheck) {
  asio::io_context io;
  const Sha256 users[] = {PasswordSha256("one"), PasswordSha256("two")};
  auto f = NewDefaultPaddingHolder()->Load();
  struct Case {
    std::vector<uint8_t> record;
    int want;  // -1: refused
  } cases[] = {
      {BuildAuthRecord(PasswordSha256("two"), *f), 1},
      {BuildAuthRecord(PasswordSha256("one"), *f), 0},
      {BuildAuthRecord(PasswordSha256("three"), *f), -1},
      {std::vector<uint8_t>(users[0].begin(), users[0].begin() + 20), -1},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    asio::co_spawn(io, [a = a, rec = c.record]() -> asio::awaitable<void> {
      co_await a->Write(rec);
      const uint8_t after[] = {7};
      co_await a->Write(after);
      a->Close();
    }, asio::detached);
    auto got = RunCo(io, ReadAuthRecord(*b, users));
    if (c.want < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, size_t(c.want));
      // The session follows right behind the record.
      uint8_t next = 0;
      auto r = RunCo(io, b->Read({&next, 1}));
      EXPECT_EQ(r.n, 1u);
      EXPECT_EQ(next, 7);
    }
    b->Close();
    io.poll();
  }
}

TEST(UtilTest, DeadlineWatcherAndRoutine) {
  asio::io_context io;
  int fired = 0;
  auto cancel = NewDeadlineWatcher(io.get_executor(), std::chrono::milliseconds(10), [&] { fired++; });
  cancel();
  cancel();
  auto keep = NewDeadlineWatcher(io.get_executor(), std::chrono::milliseconds(10), [&] { fired += 10; });
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fired, 10);
  keep();
  // The routine's first run comes one interval after the start, and it ends
  // after the run that sees its context done.
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  int runs = 0;
  io.restart();
  StartRoutine(ctx, std::chrono::milliseconds(30), [&, stop = stop] {
    if (++runs == 2) stop();
  }, io.get_executor());
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runs, 0);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs, 2);
  int faults = 0;
  io.restart();
  StartRoutine(Context::Background(), std::chrono::milliseconds(5), [&] {
    faults++;
    throw std::runtime_error("boom");
  }, io.get_executor());
  io.run_for(std::chrono::milliseconds(60));
  EXPECT_EQ(faults, 1);
}

}  // namespace
}  // namespace veltrane::transport::anytls
