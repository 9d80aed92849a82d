// The web UI's session commands and the store's construction at set-up.
// The commands run the store on the blocking pool, never on the main
// thread; session_clear waits for the refresh lock, so an in-flight refresh
// cannot store rotated tokens after the clear.
#pragma once

#include "app/runtime/asio.h"
#include "app/session_store/store.h"
#include "app/shell/app.h"

#include <boost/json/fwd.hpp>

#include <string>

namespace tamrix::session {

using session_store::Session;
using session_store::SessionStore;

// The stored session as JSON, or "null".
AppResult<std::string> SessionGet(SessionStore& store);
AppResult<void> SessionSet(SessionStore& store, const Session& s);
asio::awaitable<AppResult<void>> SessionClear(SessionStore& store);

// Builds the store for the application-data directory, moves a legacy
// session file into it and registers it. An unresolvable directory ends
// start-up with its error text; a failed migration is only logged.
Expected<void, std::string> SetupSessionStore(App& app);

}  // namespace tamrix::session
