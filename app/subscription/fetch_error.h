// How a failed fetch from the service is told to the sync: unauthorized
// (the session is dead: sign-out follows) or transient (try again later).
#pragma once

#include "app/auth/refresh.h"
#include "app/http/client.h"
#include "app/session_store/store.h"

#include <string>
#include <string_view>

namespace tamrix::subscription {

struct FetchError {
  enum class Kind { Unauthorized, Transient } kind;
  std::string reason;   // short, for logs
  std::string message;  // for the user and last_error
  bool operator==(const FetchError&) const = default;
};

// The stored session; none stored is unauthorized "no persisted session",
// a store failure transient "session load: <error>".
Expected<session_store::Session, FetchError> LoadSessionForFetch(session_store::SessionStore& store);

// ctx is "" or "retry: ".
FetchError FetchErrorFromApi(const http::ApiError& e, std::string_view ctx);

// A forced refresh with the empty device payload; the new session, already
// stored, or the refresh failure sorted by whether the session is dead.
asio::awaitable<Expected<session_store::Session, FetchError>> RefreshForFetch(session_store::SessionStore& store,
                                                                              http::ApiClient client);

}  // namespace tamrix::subscription
