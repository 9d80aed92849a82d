// Real-looking subscriptions merged with every local section, the rules and
// a service host, compared with outputs written by hand as ordered trees
// (python3-yaml's C loader), and each output checked by the real engine.
#include "app/json/reader.h"
#include "app/process/child.h"
#include "app/subscription/merge_sections.h"
#include "tests/support/source_path.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrix::subscription {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::string Here() {
  std::string here = testsupport::SourcePath(__FILE__);
  return here.substr(0, here.rfind('/'));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

boost::asio::awaitable<process::Output> RunTask(process::Command cmd) {
  auto r = co_await process::RunOutput(cmd, std::chrono::seconds(60));
  if (!r.ok()) co_return process::Output{process::ExitStatus{-1, {}}, "", r.error().message()};
  co_return std::move(*r);
}

process::Output RunProgram(std::vector<std::string> argv) {
  boost::asio::io_context io;
  process::Command cmd;
  cmd.argv = std::move(argv);
  auto fut = boost::asio::co_spawn(io, RunTask(cmd), boost::asio::use_future);
  io.run();
  return fut.get();
}

MergeInputs GoldenInputs() {
  auto doc = json::Read(ReadFile(Here() + "/golden/inputs.json"));
  EXPECT_TRUE(doc.ok());
  const bj::object& o = doc->as_object();
  MergeInputs in;
  for (const auto& l : o.at("customRuleLines").as_array()) in.custom_rule_lines.emplace_back(l.as_string());
  for (const auto& l : o.at("disabledLines").as_array()) in.disabled_lines.emplace_back(l.as_string());
  in.master_enabled = o.at("masterEnabled").as_bool();
  in.panel_host = std::string(o.at("panelHost").as_string());
  in.local.tun = o.at("tun");
  in.local.dns = o.at("dns");
  in.local.sniffer = o.at("sniffer");
  in.local.kelvan = o.at("kelvan");
  return in;
}

class Golden : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tamrix-golden-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The engine's own check of a configuration file.
  void EngineAccepts(const std::string& file) {
    auto out = RunProgram({VELTRANE_ENGINE_BINARY, "-t", "-d", (dir_ / "work").string(), "-f", file});
    EXPECT_TRUE(out.status.Success()) << file << ": " << out.status.Display() << "\n" << out.out << out.err;
  }

  fs::path dir_;
};

TEST_F(Golden, MergedWithEverySection) {
  for (const char* name : {"basic", "providers"}) {
    SCOPED_TRACE(name);
    auto merged = MergeLocalSections(ReadFile(Here() + "/golden/" + name + ".yaml"), GoldenInputs());
    ASSERT_TRUE(merged.ok()) << merged.error().Display();
    std::string got = Write(std::string(name) + ".out.yaml", *merged);
    auto cmp = RunProgram({"python3", Here() + "/yaml_compare.py", got, Here() + "/golden/" + name + ".merged.yaml"});
    EXPECT_TRUE(cmp.status.Success()) << cmp.out << cmp.err << "\n" << *merged;
    EngineAccepts(got);
  }
}

TEST_F(Golden, ShortcutReturnsTheInputBytes) {
  std::string text = ReadFile(Here() + "/golden/already_merged.yaml");
  auto merged = MergeLocalSections(text, MergeInputs{});
  ASSERT_TRUE(merged.ok()) << merged.error().Display();
  EXPECT_EQ(*merged, text);
  EngineAccepts(Write("already.yaml", *merged));
  // Any input at all ends the shortcut, and the comments with it.
  MergeInputs one;
  one.custom_rule_lines = {"DOMAIN,x.test,DIRECT"};
  auto written = MergeLocalSections(text, one);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->find('#'), std::string::npos) << *written;
  EngineAccepts(Write("written.yaml", *written));
}

}  // namespace
}  // namespace tamrix::subscription
