#include "core/common/fswatch/fswatch.h"

#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace veltrane::fswatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream f(path, append ? std::ios::app : std::ios::trunc);
  f << content;
}

// Runs io until pred holds or the limit passes.
template <typename Pred>
bool RunUntil(asio::io_context& io, Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = Clock::now() + limit;
  while (!pred() && Clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  return pred();
}

struct Recorder {
  std::map<std::string, int> count;
  std::map<std::string, Clock::time_point> last;
  Watcher::Callback Callback() {
    return [this](const std::string& p) {
      ++count[p];
      last[p] = Clock::now();
    };
  }
};

TEST(Watcher, BurstOfWritesGivesOneNotificationAfterTheLastWrite) {
  testing::TempDir dir;
  const std::string file = dir.File("cert.pem");
  WriteFile(file, "a");
  asio::io_context io;
  Recorder rec;
  constexpr auto kDelay = 300ms;
  auto w = Watcher::Start(io.get_executor(), {file}, rec.Callback(), kDelay);
  ASSERT_TRUE(w.ok()) << w.error().Message();

  Clock::time_point last_write;
  for (int i = 0; i < 6; ++i) {
    WriteFile(file, "x", true);
    last_write = Clock::now();
    io.restart();
    io.run_for(20ms);
  }
  ASSERT_TRUE(RunUntil(io, [&] { return rec.count[file] == 1; }));
  // The wait restarts with every write, so the one report comes a whole
  // delay after the last of them.
  EXPECT_GE(rec.last[file] - last_write, kDelay);
  io.restart();
  io.run_for(2 * kDelay);
  EXPECT_EQ(rec.count[file], 1);
  (*w)->Close();
}

TEST(Watcher, ReportsEachWatchedFileAndIgnoresTheRest) {
  testing::TempDir a, b;
  const std::string cert = a.File("cert.pem"), key = a.File("key.pem"), other = a.File("other.txt");
  const std::string later = b.File("created-later.pem"), renamed = b.File("renamed.pem");
  WriteFile(cert, "c");
  WriteFile(key, "k");
  asio::io_context io;
  Recorder rec;
  auto w = Watcher::Start(io.get_executor(), {cert, key, later, renamed}, rec.Callback(), 50ms);
  ASSERT_TRUE(w.ok()) << w.error().Message();

  WriteFile(cert, "c2");
  WriteFile(key, "k2");
  WriteFile(other, "o");
  WriteFile(later, "new");
  WriteFile(b.File("tmp"), "swap");
  std::filesystem::rename(b.File("tmp"), renamed);
  ASSERT_TRUE(RunUntil(io, [&] { return rec.count.size() >= 4; }));
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(rec.count[cert], 1);
  EXPECT_EQ(rec.count[key], 1);
  EXPECT_EQ(rec.count[later], 1);
  EXPECT_EQ(rec.count[renamed], 1);
  EXPECT_EQ(rec.count.count(other), 0u);
  (*w)->Close();
}

TEST(Watcher, RelativePathsAreReportedAbsolute) {
  testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  asio::io_context io;
  Recorder rec;
  auto w = Watcher::Start(io.get_executor(), {"./sub/../key.pem"}, rec.Callback(), 20ms);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  WriteFile(dir.File("key.pem"), "k");
  ASSERT_TRUE(RunUntil(io, [&] { return !rec.count.empty(); }));
  EXPECT_EQ(rec.count.begin()->first, std::filesystem::path(dir.File("key.pem")).lexically_normal().string());
  (*w)->Close();
}

TEST(Watcher, CloseStopsNotifications) {
  testing::TempDir dir;
  const std::string file = dir.File("key.pem");
  asio::io_context io;
  Recorder rec;
  auto w = Watcher::Start(io.get_executor(), {file}, rec.Callback(), 50ms);
  ASSERT_TRUE(w.ok());
  WriteFile(file, "1");
  io.restart();
  io.run_for(10ms);  // the event is seen, its wait is running
  (*w)->Close();
  (*w)->Close();
  WriteFile(file, "2");
  io.restart();
  io.run_for(300ms);
  EXPECT_TRUE(rec.count.empty());
}

TEST(Watcher, MissingDirectoryFailsToStart) {
  testing::TempDir dir;
  asio::io_context io;
  auto w = Watcher::Start(io.get_executor(), {dir.File("no/such/dir/key.pem")}, [](const std::string&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Message().find("no/such/dir"), std::string::npos) << w.error().Message();
}

}  // namespace
}  // namespace veltrane::fswatch
