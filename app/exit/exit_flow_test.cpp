#include "app/exit/exit_flow.h"

#include "app/headless/harness.h"
#include "app/stats/manager.h"

#include <gtest/gtest.h>

namespace tamrix::exit {
namespace {

using headless::Harness;

class ExitFlow : public ::testing::Test {
 protected:
  void SetUp() override { h.app().state().Manage(coord); }
  Harness h;
  std::shared_ptr<ExitCoordinator> coord = std::make_shared<ExitCoordinator>();
};

// Armed with a window: the request is held, the UI is asked, the window
// comes forward; after app_quit the next request proceeds and nothing more
// is emitted.
TEST_F(ExitFlow, ArmedExitIsHeldUntilAppQuit) {
  EXPECT_EQ(h.Call("app_exit_guard_set", R"({"armed":true})").json, "null");
  h.windows->visible = false;
  h.windows->skip_taskbar = true;
  EXPECT_TRUE(OnExitRequested(h.app()));
  EXPECT_FALSE(coord->exiting);
  EXPECT_EQ(h.events->Names(), (std::vector<std::string>{"app:exit-requested"}));
  EXPECT_EQ(h.events->Events()[0].payload, "null");
  EXPECT_EQ(h.logs->WithMessage("exit: blocking app exit pending shutdown ritual").size(), 1u);
  EXPECT_TRUE(h.windows->visible);
  EXPECT_FALSE(h.windows->skip_taskbar);
  EXPECT_TRUE(h.windows->focused);

  EXPECT_EQ(h.Call("app_quit", "{}").json, "null");
  EXPECT_TRUE(coord->ritual_done);
  EXPECT_TRUE(coord->exiting);
  EXPECT_EQ(h.process->exit_codes, std::vector<int>{0});
  // The shell's exit request comes back and now proceeds.
  EXPECT_FALSE(OnExitRequested(h.app()));
  EXPECT_EQ(h.events->Names().size(), 1u) << "app:exit-requested is not emitted again";
}

TEST_F(ExitFlow, UnarmedOrWindowlessExitProceeds) {
  EXPECT_FALSE(OnExitRequested(h.app()));
  EXPECT_TRUE(coord->exiting);
  EXPECT_TRUE(h.events->Names().empty());

  Harness h2;
  auto c2 = std::make_shared<ExitCoordinator>();
  h2.app().state().Manage(c2);
  c2->armed = true;
  h2.windows->present = false;
  EXPECT_FALSE(OnExitRequested(h2.app()));
  EXPECT_TRUE(c2->exiting);
}

TEST_F(ExitFlow, LightweightModeRefusesEveryExit) {
  coord->armed = true;
  coord->lightweight_mode = true;
  h.windows->present = false;
  EXPECT_TRUE(OnExitRequested(h.app()));
  EXPECT_FALSE(coord->exiting);
  EXPECT_TRUE(h.events->Names().empty());
}

TEST_F(ExitFlow, FocusRebuildsAMissingWindowAndLeavesLightweightMode) {
  coord->lightweight_mode = true;
  h.windows->present = false;
  FocusMainWindow(h.app());
  EXPECT_TRUE(h.windows->present);
  EXPECT_EQ(h.windows->title, "TAMRIX");
  EXPECT_FALSE(coord->lightweight_mode);
  EXPECT_EQ(h.windows->calls, (std::vector<std::string>{"create:main", "title", "show", "restore_taskbar", "unminimize", "focus"}));
}

TEST(ExitFlowUnregistered, ExitRequestBeforeSetupProceeds) {
  Harness h;
  EXPECT_FALSE(OnExitRequested(h.app()));
  OnExit(h.app());  // nothing to set, nothing fails
}

TEST_F(ExitFlow, ExitStopsTheStatsPoller) {
  auto mgr = std::make_shared<stats::StatsManager>(h.root() + "/stats.db", h.app().runtime().Executor(),
                                                   kernel_api::ControlPipe{"\\\\.\\pipe\\x", h.root(), {}});
  ASSERT_TRUE(stats::StatsSetEnabled(*mgr, true).ok());
  h.app().state().Manage(mgr);
  ASSERT_TRUE(mgr->PollerRunning());
  OnExit(h.app());
  EXPECT_FALSE(mgr->PollerRunning());
  EXPECT_TRUE(coord->exiting);
}

}  // namespace
}  // namespace tamrix::exit
