#include "app/subscription/fetch_error.h"

namespace tamrix::subscription {

Expected<session_store::Session, FetchError> LoadSessionForFetch(session_store::SessionStore& store) {
  auto loaded = store.Load();
  if (!loaded) {
    std::string m = "session load: " + loaded.error().Display();
    return Fail(FetchError{FetchError::Kind::Transient, m, m});
  }
  if (!*loaded) return Fail(FetchError{FetchError::Kind::Unauthorized, "no persisted session", "no persisted session"});
  return std::move(**loaded);
}

FetchError FetchErrorFromApi(const http::ApiError& e, std::string_view ctx) {
  std::string c(ctx);
  switch (e.kind()) {
    case http::ApiError::Kind::Server: {
      if (e.status() == 401) {
        return {FetchError::Kind::Unauthorized, c + "server 401 after refresh", c + "server 401: " + e.text()};
      }
      std::string status = std::to_string(e.status());
      return {FetchError::Kind::Transient, c + "server " + status, c + "server " + status + ": " + e.text()};
    }
    case http::ApiError::Kind::Network: {
      std::string m = c + "network: " + e.text();
      return {FetchError::Kind::Transient, m, m};
    }
    case http::ApiError::Kind::Decode: {
      std::string m = c + "decode: " + e.text();
      return {FetchError::Kind::Transient, m, m};
    }
  }
  return {FetchError::Kind::Transient, c + e.text(), c + e.text()};
}

asio::awaitable<Expected<session_store::Session, FetchError>> RefreshForFetch(session_store::SessionStore& store,
                                                                              http::ApiClient client) {
  auto refresh = auth::RefreshSession(store, std::move(client), auth::DeviceMetaPayload{}, true);
  auto r = co_await std::move(refresh);
  if (r) co_return std::move(*r);
  const auth::RefreshError& e = r.error();
  std::string kind(auth::KindName(e.kind));
  if (e.SessionIsDead()) {
    co_return Fail(FetchError{FetchError::Kind::Unauthorized, "refresh rejected (kind=" + kind + ")",
                              "refresh rejected: " + e.message});
  }
  co_return Fail(FetchError{FetchError::Kind::Transient, "refresh transient (kind=" + kind + ")",
                            "refresh transient: " + e.message});
}

}  // namespace tamrix::subscription
