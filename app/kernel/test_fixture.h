// The supervision tests' fixture: a headless application whose engine
// program is the fake engine script (or any program a test puts there), a
// Supervisor with the given time limits, and helpers that wait for states,
// events and the fake's records.
#pragma once

#include "app/headless/harness.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/kernel/supervisor.h"
#include "app/kernel_api/pipe.h"
#include "app/kernel_api/test_support.h"
#include "app/paths/paths.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace tamrix::kernel::testing {

using namespace std::chrono_literals;
using kernel_api::testing::ReadFile;

inline std::string FakeEngineScript() { return kernel_api::testing::SourceRoot() + "/app/kernel/fake_engine.py"; }

// Polls cond every 20 ms until it holds or limit passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class EngineFixture : public ::testing::Test {
 public:
  explicit EngineFixture(Timings t = FastTimings()) : sup(std::make_shared<Supervisor>(t)) {}

  // Short pauses and the real grace. The readiness limit is long: a
  // fake engine in python3 on a loaded machine can take seconds to start,
  // and the tests of the 3 s limit set it themselves.
  static Timings FastTimings() {
    Timings t;
    t.relaunch = 100ms;
    t.readiness = 30s;
    return t;
  }

  void SetUp() override {
    ASSERT_TRUE(paths::InitDirs(h.app()).ok());
    work = *paths::WorkDir(h.app());
    h.app().state().Manage(sup);
    UseEngine(FakeEngineScript());
    std::ofstream(work + "/subscribe.yaml") << "mode: rule\n";
  }
  void TearDown() override { Run(SupervisorStop(*sup)); }

  // Puts program in place of the engine (a symbolic link beside the executable).
  void UseEngine(const std::string& program) {
    std::string link = h.ResourceDir() + "/veltrane-core";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  }
  // A shell script as the engine.
  void UseScript(const std::string& body) {
    std::string path = h.root() + "/engine.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    UseEngine(path);
  }
  // The fake engine's plan: one JSON object per launch.
  void Plan(const std::string& json_list) { std::ofstream(work + "/fake-engine.json") << json_list; }

  template <typename T>
  T Run(asio::awaitable<T> task, std::chrono::seconds limit = 40s) {
    std::promise<T> p;
    auto f = p.get_future();
    auto wrapped = kernel_api::AsOptional(std::move(task));
    asio::co_spawn(h.app().runtime().Executor(), std::move(wrapped), [&p](std::exception_ptr ep, std::optional<T> v) {
      if (ep) {
        p.set_exception(ep);
      } else {
        p.set_value(std::move(*v));
      }
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
  void Run(asio::awaitable<void> task, std::chrono::seconds limit = 40s) {
    auto wrap = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    };
    Run(wrap(std::move(task)), limit);
  }

  KernelStatus Status() { return Run(SupervisorStatus(*sup)); }
  bool WaitState(StateKind k, std::chrono::milliseconds limit = 30s) {
    return WaitUntil([&] { return Status().state.kind == k; }, limit);
  }
  // The payloads of every "kernel:state-changed" so far.
  std::vector<std::string> StateEvents() const {
    std::vector<std::string> out;
    for (const auto& e : h.events->Events()) {
      if (e.name == "kernel:state-changed") out.push_back(e.payload);
    }
    return out;
  }
  // The "state" member of each of those events.
  std::vector<std::string> StateNames() const {
    std::vector<std::string> out;
    for (const auto& p : StateEvents()) out.push_back(std::string((*json::Read(p)).at("state").as_string()));
    return out;
  }
  // One JSON object per line of a fake's record file.
  std::vector<boost::json::value> Records(const std::string& name) const {
    std::vector<boost::json::value> out;
    std::ifstream in(work + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = json::Read(line)) out.push_back(*v);
    }
    return out;
  }
  std::vector<log::Record> Logged(std::string_view message) const { return h.logs->WithMessage(message); }

  headless::Harness h;
  std::shared_ptr<Supervisor> sup;
  std::string work;
};

}  // namespace tamrix::kernel::testing
