#include "app/instance/instance.h"

#include "app/shell/xdg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tamrix::instance {
namespace {

struct TempDir {
  TempDir() {
    char t[] = "/tmp/tamrix-instance-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;
  std::atomic<bool> quitting{false};
  SecondLaunch Callback() {
    return [this](std::vector<std::string> a, std::string cwd) {
      std::lock_guard lk(mu);
      args.push_back(std::move(a));
      cwds.push_back(std::move(cwd));
      cv.notify_all();
      return !quitting.load();
    };
  }
};

TEST(Instance, SecondLaunchHandsOverToTheFirst) {
  TempDir t;
  std::string dir = t.path + "/org.tamrix.desktop";
  Seen seen;
  auto first = Acquire(dir, seen.Callback());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->guard);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Acquire(dir, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->guard);
  auto handed = HandOver(dir, {"tamrix", "--autostart", "a\"b"}, "/home/u");
  ASSERT_TRUE(handed.ok()) << handed.error();
  EXPECT_EQ(*handed, Handed::kTaken);
  {
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.args.size(), 1u);
    EXPECT_EQ(seen.args[0], (std::vector<std::string>{"tamrix", "--autostart", "a\"b"}));
    EXPECT_EQ(seen.cwds[0], "/home/u");
  }

  // After release the next process is the first, and nobody listens.
  first->guard->Release();
  EXPECT_TRUE(first->guard->released());
  EXPECT_FALSE(HandOver(dir, {"tamrix"}, "/", std::chrono::milliseconds(100)).ok());
  auto again = Acquire(dir, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->guard);
}

// A launch while the first one quits is not handed to a window about to
// close: it waits for the first to let go, then is the first itself.
TEST(Instance, ALaunchWhileTheFirstQuitsStartsOnceItHasGone) {
  TempDir t;
  std::string dir = t.path + "/org.tamrix.desktop";
  Seen seen;
  auto first = Acquire(dir, seen.Callback());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->guard);

  // Not quitting: handed over, no guard of its own.
  auto handed = AcquireOrHandOver(dir, nullptr, {"tamrix"}, "/");
  ASSERT_TRUE(handed.ok()) << handed.error();
  EXPECT_FALSE(handed->guard);

  seen.quitting = true;
  auto told = HandOver(dir, {"tamrix"}, "/");
  ASSERT_TRUE(told.ok()) << told.error();
  EXPECT_EQ(*told, Handed::kQuitting);

  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    first->guard->Release();
  });
  auto next = AcquireOrHandOver(dir, nullptr, {"tamrix"}, "/");
  quit.join();
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->guard) << "the new launch is the first once the old one has gone";

  // A first one that never lets go: the launch says so rather than ending quietly.
  Seen stuck;
  stuck.quitting = true;
  next->guard->Release();
  auto holder = Acquire(dir, stuck.Callback());
  ASSERT_TRUE(holder.ok() && holder->guard);
  auto late = AcquireOrHandOver(dir, nullptr, {"tamrix"}, "/", std::chrono::milliseconds(300));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().find("still quitting"), std::string::npos) << late.error();
}

TEST(Instance, AStaleSocketIsReplaced) {
  TempDir t;
  std::string dir = t.path + "/app";
  ASSERT_TRUE(EnsurePrivateDir(dir).ok());
  { std::ofstream(dir + "/instance.sock") << "stale"; }
  Seen seen;
  auto g = Acquire(dir, seen.Callback());
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_TRUE(g->guard);
  EXPECT_TRUE(HandOver(dir, {"x"}, "/").ok());
}

TEST(Instance, RuntimeDirFallsBackToAPrivateTmpFolder) {
  TempDir t;
  XdgPathService with([&](std::string_view k) -> std::optional<std::string> {
    if (k == "XDG_RUNTIME_DIR") return t.path;
    return std::nullopt;
  });
  EXPECT_EQ(*UserRuntimeDir(with), t.path);
  XdgPathService without([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  auto d = UserRuntimeDir(without);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, "/tmp/veltrane-" + std::to_string(geteuid()));
  // A link in place of the folder is refused.
  std::string link = t.path + "/link";
  ASSERT_EQ(symlink("/tmp", link.c_str()), 0);
  EXPECT_FALSE(EnsurePrivateDir(link).ok());
  if (geteuid() == 0) {
    std::string other = t.path + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(chown(other.c_str(), 12345, 12345), 0);
    auto r = EnsurePrivateDir(other);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("owned by another user"), std::string::npos);
  }
}

}  // namespace
}  // namespace tamrix::instance
