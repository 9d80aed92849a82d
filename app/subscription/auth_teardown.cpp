// What happens on this machine when the session is found dead while no
// main window (and so no web UI) is there to sign the user out.
#include "app/exit/exit_coordinator.h"
#include "app/kernel/supervisor.h"
#include "app/logging/log.h"
#include "app/subscription/availability.h"
#include "app/subscription/manager.h"

namespace tamrix::subscription {

namespace {

class Teardown final : public AuthTeardown {
 public:
  asio::awaitable<void> RunAuthTeardown(AppHandle app) override {
    subscription::RunAuthTeardown(app);
    co_return;
  }
};

}  // namespace

void RegisterAuthTeardown(App& app) { app.state().Manage<AuthTeardown>(std::make_shared<Teardown>()); }

void RunAuthTeardown(const AppHandle& app) {
  auto coord = app->state().Get<exit::ExitCoordinator>();
  if (!coord || !coord->lightweight_mode.load()) return;
  log::Info(kStatusTarget, "auth-teardown: no WebView listening; running local teardown in the native layer");
  app->runtime().Spawn(LocalTeardown(app), "auth_teardown");
}

asio::awaitable<void> LocalTeardown(AppHandle app) {
  auto clear = ClearActiveTakeover(app);
  co_await std::move(clear);
  if (auto sup = app->state().Get<kernel::Supervisor>()) {
    auto stop = kernel::SupervisorStop(*sup);
    co_await std::move(stop);
  }
  auto down = ShutdownAvailability(app);
  co_await std::move(down);
  auto yaml = ShutdownConfigSync(app);
  co_await std::move(yaml);
  log::Info(kStatusTarget, "auth-teardown: local teardown complete");
}

}  // namespace tamrix::subscription
