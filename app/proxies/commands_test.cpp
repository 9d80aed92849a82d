#include "app/proxies/commands.h"

#include "app/headless/harness.h"
#include "app/json/writer.h"

#include <gtest/gtest.h>

namespace tamrix::proxies {
namespace {

// With the engine stopped every command refuses before any pipe is opened
// (there is no socket at all here, so a request would fail otherwise).
TEST(ProxiesCommands, RefusedWhileTheEngineIsStopped) {
  headless::Harness h;
  h.app().state().Manage(std::make_shared<kernel::Supervisor>());
  h.app().state().Manage(std::make_shared<config::SettingsState>());
  struct Case {
    std::string name, args, error;
  } cases[] = {
      {"kernel_api_connections", "{}", "kernel: controller call refused: kernel state is Stopped"},
      {"kernel_api_connection_close", R"({"id":"x"})", "kernel: controller call refused: kernel state is Stopped"},
      {"kernel_api_connections_close_all", "{}", "kernel: controller call refused: kernel state is Stopped"},
      {"kernel_api_proxies", "{}", "kernel: controller call refused: kernel state is Stopped"},
      {"kernel_api_proxies_test_one", R"({"name":"ms1"})", "kernel: latency test refused: kernel state is Stopped"},
      {"kernel_api_proxies_test_all", "{}", "kernel: latency test refused: kernel state is Stopped"},
      {"kernel_api_proxies_flat", "{}", "kernel: proxies view refused: kernel state is Stopped"},
      {"kernel_api_proxies_select", R"({"target":{"kind":"auto"}})",
       "kernel: proxies select refused: kernel state is Stopped"},
  };
  for (const auto& c : cases) {
    auto a = h.Call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.json, json::Quote(c.error)) << c.name;
  }
  // A target that does not decode is the dispatcher's argument error.
  auto bad = h.Call("kernel_api_proxies_select", R"({"target":{"kind":"Auto"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, json::Quote("invalid args `target` for command `kernel_api_proxies_select`: "
                                  "unknown variant `Auto`, expected `auto` or `node`"));
}

}  // namespace
}  // namespace tamrix::proxies
