// The writer of "subscribe.yaml" against scripted engines (shell scripts
// that record their arguments, print, exit or hang), and against being
// killed in the middle of its writes.
#include "app/headless/harness.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/subscription/writer.h"
#include "core/testing/sentinel.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

namespace tamrix::subscription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
    work = *paths::WorkDir(h.app());
    live = work + "/subscribe.yaml";
    tmp = work + "/subscribe.yaml.tmp";
    std::ofstream(live) << "previous: true\n";
  }

  // The engine program: a shell script; $RUNS counts its runs.
  void Engine(const std::string& body) {
    fs::create_directories(h.ResourceDir());
    std::string path = h.ResourceDir() + "/veltrane-core";
    std::ofstream(path) << "#!/bin/sh\nRUNS=" << work << "/runs\necho \"$@\" >> $RUNS\n"
                        << "stat -c %a \"$5\" >> " << work << "/modes\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  AppResult<void> Write(std::string text) {
    std::promise<AppResult<void>> p;
    auto f = p.get_future();
    asio::co_spawn(h.app().runtime().Executor(), WriteSubscribeYaml(h.handle(), std::move(text)),
                   [&p](std::exception_ptr ep, AppResult<void> r) {
                     if (ep) std::rethrow_exception(ep);
                     p.set_value(std::move(r));
                   });
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("write did not finish");
    return f.get();
  }

  std::vector<std::string> Runs() {
    std::vector<std::string> out;
    std::ifstream in(work + "/runs");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  size_t Warnings() {
    return h.logs->WithMessage("validate timed out (transient \u2014 likely cache.db lock); retrying").size();
  }

  headless::Harness h;
  std::string work, live, tmp;
};

TEST_F(Writer, AcceptedTextReplacesTheFile) {
  Engine("exit 0");
  ASSERT_TRUE(Write("mode: rule\n").ok());
  EXPECT_EQ(ReadFile(live), "mode: rule\n");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(Runs(), std::vector<std::string>{"-t -d " + work + " -f " + tmp});
  EXPECT_EQ(ReadFile(work + "/modes"), "600\n");
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(Writer, RefusedTextLeavesThePreviousFile) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"echo 'bad config' >&2; exit 1", "kernel: kernel -t failed (exit 1): bad config"},
      {"printf '\\n  out line \\n\\n'; printf '\\nerr line\\n\\n' >&2; exit 3",
       "kernel: kernel -t failed (exit 3): out line \u00b7 err line"},
      {"exit 2", "kernel: kernel -t failed (exit 2)"},
      {"printf '\\377bad' >&2; exit 4", "kernel: kernel -t failed (exit 4): \ufffdbad"},
      {"kill -9 $$", "kernel: kernel -t failed (exit signal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(work + "/runs");
    Engine(c.script);
    auto r = Write("mode: global\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Display(), c.want);
    EXPECT_EQ(ReadFile(live), "previous: true\n");
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(Runs().size(), 1u) << "a failure with an exit code is not retried";
  }
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(Writer, MissingWorkDirectoryOrEngine) {
  Engine("exit 0");
  fs::remove_all(work);
  auto r = Write("a: 1\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display().rfind("write subscribe.yaml.tmp failed at ", 0), 0u) << r.error().Display();
  EXPECT_FALSE(fs::exists(work));
  ASSERT_TRUE(paths::InitDirs(h.app()).ok());
  fs::remove(h.ResourceDir() + "/veltrane-core");
  r = Write("a: 1\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Display().find("kernel binary not found"), std::string::npos) << r.error().Display();
  EXPECT_FALSE(fs::exists(tmp));
}

// A hang is retried once, after a warning; the second run decides.
TEST_F(Writer, HangThenPass) {
  Engine("[ $(wc -l < $RUNS) -eq 1 ] && exec sleep 60\nexit 0");
  ASSERT_TRUE(Write("mode: direct\n").ok());
  EXPECT_EQ(ReadFile(live), "mode: direct\n");
  EXPECT_EQ(Runs().size(), 2u);
  auto warned = h.logs->WithMessage("validate timed out (transient \u2014 likely cache.db lock); retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].FieldValue("attempt"), "1");
  EXPECT_EQ(*warned[0].FieldValue("max_attempts"), "2");
  EXPECT_EQ(*warned[0].FieldValue("error"), "kernel: kernel -t timed out after 10s");
}

TEST_F(Writer, TwoHangs) {
  Engine("exec sleep 60");
  auto r = Write("mode: direct\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Display(), "kernel: kernel -t timed out after 10s");
  EXPECT_EQ(Warnings(), 1u);
  EXPECT_EQ(ReadFile(live), "previous: true\n");
  EXPECT_FALSE(fs::exists(tmp));
}

// Run in a child process by KilledMidWrite: writes two texts in turn until
// it is killed.
TEST_F(Writer, RepeatedWritesChild) {
  const char* texts = std::getenv("TAMRIX_WRITER_CHILD_DIR");
  if (texts == nullptr) GTEST_SKIP() << "run by KilledMidWrite";
  Engine("exit 0");
  std::string big(200000, 'x');
  std::ofstream(std::string(texts) + "/work") << work;
  for (int i = 0;; ++i) {
    ASSERT_TRUE(Write(i % 2 ? "b: " + big + "\n" : "a: " + big + "\n").ok());
    std::ofstream(std::string(texts) + "/started") << i;
  }
}

TEST(WriterCrash, KilledMidWrite) {
  fs::path dir = fs::temp_directory_path() / ("tamrix-crash-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string big(200000, 'x');
  const std::string a = "a: " + big + "\n", b = "b: " + big + "\n";
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    fs::remove(dir / "started");
    pid_t pid = veltrane::testing::ForkPeer();
    if (pid == 0) {
      setenv("TAMRIX_WRITER_CHILD_DIR", dir.c_str(), 1);
      execl("/proc/self/exe", "writer", "--gtest_filter=Writer.RepeatedWritesChild", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Kill it at some point after its first write is in place.
    for (int i = 0; i < 3000 && !fs::exists(dir / "started"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir / "started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    ::kill(pid, SIGKILL);
    int status = 0;
    veltrane::testing::WaitPeer(pid, &status);
    std::string live = ReadFile(ReadFile((dir / "work").string()) + "/subscribe.yaml");
    EXPECT_TRUE(live == a || live == b) << "round " << round << ": " << live.size() << " bytes";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamrix::subscription
