#include "app/session/session.h"

#include "app/auth/refresh.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/session_store/keyring.h"

namespace tamrix::session {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::session";
constexpr std::string_view kSetupTarget = "veltrane_lib";

}  // namespace

AppResult<std::string> SessionGet(SessionStore& store) {
  auto s = store.Load();
  if (!s) return Fail(std::move(s).error());
  return *s ? session_store::SessionToJson(**s) : std::string("null");
}

AppResult<void> SessionSet(SessionStore& store, const Session& s) {
  auto r = store.Save(s);
  if (!r) log::Warn(kTarget, "session_store: save failed", {{"error", r.error().Display()}});
  return r;
}

asio::awaitable<AppResult<void>> SessionClear(SessionStore& store) {
  auto lock = auth::RefreshLock().Lock();
  runtime::Permit held = co_await std::move(lock);
  co_return store.Clear();
}

Expected<void, std::string> SetupSessionStore(App& app) {
  auto dir = paths::AppDataDir(app);
  if (!dir) {
    std::string error = AppError::Path(dir.error()).Display();
    log::Error(kSetupTarget, "session_store: build failed; aborting startup", {{"error", error}});
    return Fail(error);
  }
  auto backend = std::make_shared<session_store::KeyringSessionBackend>(session_store::SessionServiceName());
  auto bind = std::make_unique<session_store::KeyringSessionBind>(session_store::SessionServiceName());
  auto store = std::make_shared<SessionStore>(*dir + "/session.bind", std::move(backend), std::move(bind));
  if (auto again = paths::AppDataDir(app)) {
    if (auto m = session_store::MigrateLegacySession(*store, session_store::LegacySessionPath(*again)); !m) {
      log::Warn(kSetupTarget, "session: legacy migration failed (non-fatal)", {{"error", m.error().Display()}});
    }
  }
  app.state().Manage(std::move(store));
  return {};
}

}  // namespace tamrix::session
