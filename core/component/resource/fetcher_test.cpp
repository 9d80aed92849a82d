#include "core/component/resource/fetcher.h"

#include "core/component/resource/vehicle.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <utime.h>

namespace veltrane::resource {
namespace {

using constant::provider::VehicleContent;
using constant::provider::VehicleType;
using namespace std::chrono_literals;

// A scripted non-file source: each Read answers the next script entry
// (content, or an error when it is "!fail"; "!304" answers no content and
// the old digest); it writes to the cached file like the HTTP source.
class FakeVehicle final : public constant::provider::Vehicle {
 public:
  FakeVehicle(std::string path, std::vector<std::string> script) : path_(std::move(path)), script_(std::move(script)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  asio::awaitable<Result<VehicleContent>> Read(Context::Ptr ctx, utils::HashType old) override {
    size_t i = reads++;
    if (ctx->Done()) co_return ctx->Err();
    std::string s = script_[std::min(i, script_.size() - 1)];
    if (s == "!fail") co_return Error::New("dial failed");
    if (s == "!304") co_return VehicleContent{{}, old};
    std::vector<uint8_t> b(s.begin(), s.end());
    auto h = utils::MakeHash(std::span<const uint8_t>(b));
    co_return VehicleContent{std::move(b), h};
  }
  VehicleType Type() const override { return VehicleType::kHTTP; }
  std::string Url() const override { return "fake"; }
  asio::awaitable<Error> Write(std::vector<uint8_t> content) override { co_return safeWrite(path_, content); }

  std::atomic<size_t> reads{0};

 private:
  std::string path_;
  std::vector<std::string> script_;
};

// Content "bad" does not parse; anything else parses to itself.
Result<std::string> Parse(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  if (s == "bad") return Error::New("parse failed");
  return s;
}

std::string ReadAllFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FetcherFixture : ::testing::Test {
  asio::io_context io;
  testing::TempDir dir;
  std::vector<std::string> updates;

  std::shared_ptr<Fetcher<std::string>> Make(constant::provider::VehiclePtr v, std::chrono::nanoseconds interval,
                                             std::optional<BundleFile> bundle = std::nullopt) {
    return Fetcher<std::string>::NewFetcher("p", interval, std::move(v), std::move(bundle), Parse,
                                            [this](const std::string& s) { updates.push_back(s); },
                                            io.get_executor());
  }
  template <typename F>
  bool RunUntil(F cond, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!cond() && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    return cond();
  }
};

TEST_F(FetcherFixture, FreshCachedFileIsUsedWithoutDownload) {
  dir.Write("cache", "cached");
  auto v = std::make_shared<FakeVehicle>(dir.File("cache"), std::vector<std::string>{"net"});
  auto f = Make(v, 1h);
  auto r = testing::RunCo(io, f->Initial());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "cached");
  io.poll();
  EXPECT_EQ(v->reads.load(), 0u);
  EXPECT_EQ(updates, std::vector<std::string>{"cached"});
  EXPECT_NE(f->UpdatedAt(), std::chrono::system_clock::time_point{});
  f->Close();
}

TEST_F(FetcherFixture, StaleCachedFileIsRefreshedAtOnce) {
  dir.Write("cache", "cached");
  struct utimbuf old {1000, 1000};
  ::utime(dir.File("cache").c_str(), &old);
  auto v = std::make_shared<FakeVehicle>(dir.File("cache"), std::vector<std::string>{"net"});
  auto f = Make(v, 1h);
  auto r = testing::RunCo(io, f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "cached");
  // The forced refresh, then the expired first wait.
  ASSERT_TRUE(RunUntil([&] { return v->reads.load() >= 2; }));
  f->Close();
  EXPECT_EQ(updates, (std::vector<std::string>{"cached", "net"}));
  EXPECT_EQ(ReadAllFile(dir.File("cache")), "net");
}

TEST_F(FetcherFixture, BrokenCachedFileIsReplacedByDownload) {
  dir.Write("cache", "bad");
  auto v = std::make_shared<FakeVehicle>(dir.File("cache"), std::vector<std::string>{"net"});
  auto f = Make(v, 0ns);
  auto r = testing::RunCo(io, f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "net");
  EXPECT_EQ(ReadAllFile(dir.File("cache")), "net");
  EXPECT_EQ(f->Failures(), 0u);
}

TEST_F(FetcherFixture, BundleFileSeedsTheCache) {
  auto v = std::make_shared<FakeVehicle>(dir.File("sub/cache"), std::vector<std::string>{"net"});
  BundleFile b = [] { return Result<BundleContent>(BundleContent{{'b', 'u'}, std::chrono::system_clock::now()}); };
  auto f = Make(v, 0ns, b);
  auto r = testing::RunCo(io, f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "bu");
  EXPECT_EQ(v->reads.load(), 0u);
  EXPECT_EQ(ReadAllFile(dir.File("sub/cache")), "bu");

  BundleFile broken = [] { return Result<BundleContent>(Error::New("no bundle")); };
  auto v2 = std::make_shared<FakeVehicle>(dir.File("other"), std::vector<std::string>{"net"});
  auto f2 = Make(v2, 0ns, broken);
  auto r2 = testing::RunCo(io, f2->Initial());
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, "net");
}

TEST_F(FetcherFixture, UnreachableSourceRetriesAtOnceAndCountsFailures) {
  auto v = std::make_shared<FakeVehicle>(dir.File("cache"), std::vector<std::string>{"!fail"});
  auto f = Make(v, 1h);
  auto r = testing::RunCo(io, f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial failed");
  ASSERT_TRUE(RunUntil([&] { return v->reads.load() >= 2; }));
  EXPECT_EQ(f->Failures(), 2u);
  f->Close();
  EXPECT_TRUE(updates.empty());
}

TEST_F(FetcherFixture, UpdateSequence) {
  // Initial, same content, 304, bad parse, failure, new content.
  auto v = std::make_shared<FakeVehicle>(dir.File("cache"),
                                         std::vector<std::string>{"a", "a", "!304", "bad", "!fail", "b"});
  auto f = Make(v, 0ns);
  ASSERT_TRUE(testing::RunCo(io, f->Initial()));
  struct Step {
    bool ok;
    bool unchanged;
    uint64_t failures;
  };
  const Step steps[] = {{true, true, 0}, {true, true, 0}, {false, false, 1}, {false, false, 2}, {true, false, 0}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto r = testing::RunCo(io, f->Update());
    ASSERT_EQ(bool(r), steps[i].ok) << i;
    if (r) {
      EXPECT_EQ(r->Unchanged, steps[i].unchanged) << i;
    }
    EXPECT_EQ(f->Failures(), steps[i].failures) << i;
    if (i == 2) {
      EXPECT_EQ(ReadAllFile(dir.File("cache")), "a");  // a bad parse keeps the cached copy
    }
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadAllFile(dir.File("cache")), "b");
}

TEST_F(FetcherFixture, CloseCancelsLaterDownloads) {
  auto v = std::make_shared<FakeVehicle>(dir.File("cache"), std::vector<std::string>{"a"});
  auto f = Make(v, 0ns);
  f->Close();
  auto r = testing::RunCo(io, f->Update());
  EXPECT_FALSE(r);
}

TEST_F(FetcherFixture, FileSourceReloadsOnChange) {
  dir.Write("list", "one");
  auto f = Make(std::make_shared<FileVehicle>(dir.File("list")), 0ns);
  auto r = testing::RunCo(io, f->Initial());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "one");
  dir.Write("list", "two");
  ASSERT_TRUE(RunUntil([&] { return updates.size() >= 2; }));
  EXPECT_EQ(updates.back(), "two");
  // A removed file is a pull error; the current version stays.
  std::remove(dir.File("list").c_str());
  auto u = testing::RunCo(io, f->Update());
  EXPECT_FALSE(u);
  EXPECT_EQ(updates.back(), "two");
  f->Close();
}

}  // namespace
}  // namespace veltrane::resource
