// The download routine against a python3 origin that misbehaves on request.
#include "app/resources/download.h"
#include "support.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <tuple>

namespace tamrix::testing {
namespace {

namespace fs = std::filesystem;
using resources::DownloadToFile;

struct Progress {
  uint64_t downloaded;
  std::optional<uint64_t> total;
  bool operator==(const Progress&) const = default;
};

class Download : public ::testing::Test {
 protected:
  // Downloads path into target and records every progress report.
  AppResult<uint64_t> Get(const std::string& url, const std::string& target) {
    seen = std::make_shared<std::vector<Progress>>();
    auto s = seen;
    resources::ProgressFn fn = [s](uint64_t d, std::optional<uint64_t> t) { s->push_back({d, t}); };
    return app.Run(DownloadToFile(app.h.handle(), url, target, fn));
  }
  Origin origin;
  ResourceApp app;
  std::shared_ptr<std::vector<Progress>> seen;
};

TEST_F(Download, OutcomeTable) {
  enum class Events { QuickTwo, ChunkedNullTotal, EmptyTwice, Some, None };
  struct Row {
    const char* path;
    std::optional<uint64_t> bytes;  // success and its size
    std::string error;              // else the display text, or its start when it ends in "*"
    Events events;
    bool tmp_left;
  };
  std::string base = origin.Url("");
  Row rows[] = {
      {"/file/1000", 1000, "", Events::QuickTwo, false},
      {"/chunked/5000", 5000, "", Events::ChunkedNullTotal, false},
      {"/empty", 0, "", Events::EmptyTwice, false},
      {"/redirect/10", 16, "", Events::QuickTwo, false},
      {"/cut/1000", std::nullopt, "internal: stream interrupted at 500 bytes: *", Events::Some, false},
      {"/redirect/11", std::nullopt, "internal: GET " + base + "/redirect/11: *", Events::None, false},
      {"/status/404", std::nullopt, "internal: GET " + base + "/status/404: HTTP 404 Not Found", Events::None, false},
      {"/status/500", std::nullopt, "internal: GET " + base + "/status/500: HTTP 500 Internal Server Error",
       Events::None, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string target = app.work + "/a.yaml";
    WriteFile(target, "old");
    auto r = Get(origin.Url(row.path), target);
    if (row.bytes) {
      ASSERT_TRUE(r) << r.error().Display();
      EXPECT_EQ(*r, *row.bytes);
      EXPECT_EQ(ReadFile(target), OriginBody(*row.bytes));
    } else {
      ASSERT_FALSE(r);
      std::string text = r.error().Display();
      if (row.error.back() == '*') {
        EXPECT_EQ(text.substr(0, row.error.size() - 1), row.error.substr(0, row.error.size() - 1)) << text;
        EXPECT_GT(text.size(), row.error.size() - 1) << "the client's error text is missing";
      } else {
        EXPECT_EQ(text, row.error);
      }
      EXPECT_EQ(ReadFile(target), "old");
    }
    EXPECT_EQ(fs::exists(target + ".download"), row.tmp_left);
    const auto& ev = *seen;
    switch (row.events) {
      case Events::QuickTwo:
        EXPECT_EQ(ev, (std::vector<Progress>{{0, row.bytes}, {*row.bytes, row.bytes}}));
        break;
      case Events::EmptyTwice:
        EXPECT_EQ(ev, (std::vector<Progress>{{0, 0}, {0, 0}}));
        break;
      case Events::ChunkedNullTotal:
        ASSERT_GE(ev.size(), 2u);
        for (const auto& p : ev) EXPECT_EQ(p.total, std::nullopt);
        EXPECT_EQ(ev.front().downloaded, 0u);
        EXPECT_EQ(ev.back().downloaded, *row.bytes);
        break;
      case Events::Some:
        ASSERT_GE(ev.size(), 2u);
        EXPECT_EQ(ev.front(), (Progress{0, 1000}));
        EXPECT_EQ(ev.back(), (Progress{500, 1000}));  // one more with the bytes so far
        break;
      case Events::None:
        EXPECT_TRUE(ev.empty());
        break;
    }
  }
}

TEST_F(Download, SlowBodyReportsInOrderAndThrottled) {
  std::string target = app.work + "/slow.bin";
  auto r = Get(origin.Url("/slow/20000/600"), target);
  ASSERT_TRUE(r) << r.error().Display();
  const auto& ev = *seen;
  ASSERT_GE(ev.size(), 2u);
  // Ten pieces over 600 ms: throttling allows at most one report per piece.
  EXPECT_LE(ev.size(), 12u);
  EXPECT_EQ(ev.front(), (Progress{0, 20000}));
  EXPECT_EQ(ev.back(), (Progress{20000, 20000}));
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_LE(ev[i - 1].downloaded, ev[i].downloaded);
}

TEST_F(Download, DirectoryAtTargetKeepsTheTemporaryFile) {
  std::string target = app.work + "/dir";
  fs::create_directories(target + "/inside");
  auto r = Get(origin.Url("/file/64"), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Display(), "rename download tmp failed at " + target + ".download: Is a directory (os error 21)");
  EXPECT_EQ(ReadFile(target + ".download"), OriginBody(64));
  EXPECT_EQ(seen->back(), (Progress{64, 64}));  // the final report came before the rename
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
}

TEST_F(Download, LeftoverTemporaryFileIsTruncatedAndReused) {
  std::string target = app.work + "/b.yaml";
  WriteFile(target + ".download", std::string(5000, 'x'));
  auto r = Get(origin.Url("/file/100"), target);
  ASSERT_TRUE(r) << r.error().Display();
  EXPECT_EQ(ReadFile(target), OriginBody(100));
  EXPECT_FALSE(fs::exists(target + ".download"));
}

TEST_F(Download, TargetWithoutFileName) {
  auto r = Get(origin.Url("/file/10"), app.work + "/..");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Display(), "internal: dst has no filename: " + app.work + "/..");
  EXPECT_TRUE(seen->empty());
}

// The application's own agent, and no compressed body to unpack.
TEST_F(Download, SendsTheAgentAndAsksForNoEncoding) {
  std::string target = app.work + "/headers.txt";
  auto r = Get(origin.Url("/headers"), target);
  ASSERT_TRUE(r) << r.error().Display();
  std::string sent = ReadFile(target);
  EXPECT_NE(sent.find("User-Agent: veltrane/" + app.h.app().context().version + "\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Accept-Encoding"), std::string::npos) << sent;
}

TEST_F(Download, PasswordIsSentButNeverShown) {
  std::string target = app.work + "/auth.bin";
  auto ok = Get(origin.UrlWithUser("user:secret", "/auth/32"), target);
  ASSERT_TRUE(ok) << ok.error().Display();
  EXPECT_EQ(ReadFile(target), OriginBody(32));

  auto refused = Get(origin.UrlWithUser("user:hunter2", "/auth/32"), target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Display(),
            "internal: GET http://user:***@127.0.0.1:" + origin.greeting() + "/auth/32: HTTP 401 Unauthorized");
  auto unreachable = Get("http://user:hunter2@127.0.0.1:1/x", target);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Display().find("hunter2"), std::string::npos) << unreachable.error().Display();
  for (const auto& rec : app.h.logs->Records()) {
    EXPECT_EQ(rec.message.find("hunter2"), std::string::npos);
    for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find("hunter2"), std::string::npos) << k;
  }
}

// Two downloads of one target at once would truncate and interleave each
// other's temporary file; serialised, the target is one whole body.
TEST_F(Download, SameTargetDownloadsAreSerialised) {
  std::string target = app.work + "/same.bin";
  resources::ProgressFn none = [](uint64_t, std::optional<uint64_t>) {};
  auto ok = [](asio::awaitable<AppResult<uint64_t>> d) -> asio::awaitable<bool> { co_return bool(co_await std::move(d)); };
  auto both = [](AppHandle h, std::string a, std::string b, std::string t, resources::ProgressFn fn,
                 auto ok) -> asio::awaitable<std::tuple<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = ok(DownloadToFile(h, a, t, fn));
    auto second = ok(DownloadToFile(h, b, t, fn));
    auto together = std::move(first) && std::move(second);
    co_return co_await std::move(together);
  };
  auto r = app.Run(both(app.h.handle(), origin.Url("/slow/60000/300"), origin.Url("/slow/30000/300"), target, none, ok));
  EXPECT_TRUE(std::get<0>(r));
  EXPECT_TRUE(std::get<1>(r));
  std::string got = ReadFile(target);
  EXPECT_TRUE(got == OriginBody(60000) || got == OriginBody(30000)) << got.size();
}

}  // namespace
}  // namespace tamrix::testing
