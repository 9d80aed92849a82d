// Shared pieces of the resource tests and benchmark: a headless application whose desktop
// proxy store says "none", the misbehaving python3 origin, and running an
// application task while the main thread delivers its events.
#pragma once

#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/paths/paths.h"
#include "app/process/child.h"
#include "app/sysproxy/sysproxy.h"
#include "core/testing/sentinel.h"
#include "tests/support/source_path.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tamrix::testing {

inline std::string SourceRoot() {
  std::string here = testsupport::SourcePath(__FILE__);
  return here.substr(0, here.rfind("/tests/resources/"));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The bytes /file/<n> and friends send.
inline std::string OriginBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

class NoProxyStore : public sysproxy::ProxyStore {
 public:
  asio::awaitable<AppResult<void>> Write(sysproxy::ProxySetting) override { co_return AppResult<void>{}; }
  asio::awaitable<AppResult<sysproxy::ProxySetting>> Read() override { co_return sysproxy::ProxySetting{}; }
};

// A program of the machine (python3, nginx) kept running for a test; its
// first output line is read as its greeting.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv, bool greet = true) {
    process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.in = process::Stdio::Pipe;
    cmd.out = greet ? process::Stdio::Pipe : process::Stdio::Inherit;
    cmd.err = process::Stdio::Inherit;
    auto child = process::Child::Spawn(io_.get_executor(), cmd);
    if (!child) throw std::runtime_error("cannot start " + cmd.argv[0] + ": " + child.error().message());
    child_.emplace(std::move(child).value());
    // The python peers end with their standard input; nginx would outlive a
    // test program that dies.
    ::veltrane::testing::WatchProcess(child_->Pid());
    stdin_ = child_->TakeStdin();
    if (!greet) return;
    int out = child_->TakeStdout();
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') greeting_.push_back(c);
    ::close(out);
  }
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    ::veltrane::testing::UnwatchProcess(child_->Pid());
    child_.reset();
  }
  const std::string& greeting() const { return greeting_; }

 private:
  boost::asio::io_context io_;
  std::optional<process::Child> child_;
  int stdin_ = -1;
  std::string greeting_;
};

class Origin : public Peer {
 public:
  Origin() : Peer({"/usr/bin/python3", SourceRoot() + "/tests/resources/origin.py"}) {}
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + greeting() + std::string(path); }
  std::string UrlWithUser(std::string_view userinfo, std::string_view path) const {
    return "http://" + std::string(userinfo) + "@127.0.0.1:" + greeting() + std::string(path);
  }
};

struct ResourceApp {
  ResourceApp() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    h.app().state().Manage<sysproxy::ProxyStore>(std::make_shared<NoProxyStore>());
    work = *paths::WorkDir(h.app());
    std::filesystem::create_directories(work);
  }

  // Runs task on the application's runtime; the main thread meanwhile
  // delivers the events it emits, all of them by the time this returns.
  template <typename T>
  T Run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<std::optional<T>> out;
    auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    asio::co_spawn(h.app().runtime().Executor(), wrap(std::move(task)),
                   [this, &out](std::exception_ptr ep, std::optional<T> v) {
                     if (ep) v.reset();
                     asio::post(h.main, [&out, v = std::move(v)]() mutable { out.emplace(std::move(v)); });
                   });
    auto deadline = std::chrono::steady_clock::now() + limit;
    h.main.restart();
    {
      auto busy = asio::make_work_guard(h.main);
      while (!out && std::chrono::steady_clock::now() < deadline) h.main.run_one_for(std::chrono::milliseconds(50));
    }
    h.main.poll();
    if (!out || !*out) throw std::runtime_error("task did not finish");
    return std::move(**out);
  }

  headless::Harness h;
  std::string work;
};

}  // namespace tamrix::testing
