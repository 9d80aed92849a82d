#include "app/auth/refresh.h"

#include "app/json/decode.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/shell/app.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace tamrix::auth {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::auth";
constexpr int64_t kFreshFor = 1800;

// Bumped by every refresh that stored a rotated session.
std::atomic<uint64_t> g_rotations{0};

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

RefreshError Err(RefreshErrorKind k, std::string message, std::optional<uint16_t> status = std::nullopt) {
  return RefreshError{k, std::move(message), status};
}

}  // namespace

runtime::AsyncMutex& RefreshLock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

std::string DeviceMetaToJson(const DeviceMetaPayload& d) {
  json::Writer w;
  w.BeginObject();
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"device_uuid", &d.device_uuid}, {"device_name", &d.device_name}, {"platform", &d.platform},
      {"os", &d.os},                   {"app_version", &d.app_version}};
  for (const auto& [name, value] : fields) {
    if (*value) w.Key(name).String(**value);
  }
  w.EndObject();
  return w.Take();
}

Expected<DeviceMetaPayload, std::string> DecodeDeviceMeta(const boost::json::value& v) {
  DeviceMetaPayload d;
  if (v.is_null()) return d;
  if (!v.is_object()) return Fail(json::InvalidType(v, "struct DeviceMetaPayload"));
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"device_uuid", &d.device_uuid}, {"device_name", &d.device_name}, {"platform", &d.platform},
      {"os", &d.os},                   {"app_version", &d.app_version}};
  for (const auto& [name, slot] : fields) {
    const auto* m = v.as_object().if_contains(name);
    if (!m || m->is_null()) continue;
    auto s = json::DecodeString(*m);
    if (!s) return Fail(s.error().message);
    *slot = std::move(s).value();
  }
  return d;
}

Expected<RefreshResponse, json::Error> RefreshResponse::FromJSON(std::string_view body) {
  auto s = session_store::ReadSessionMember(body, "data", "struct RefreshResponse");
  if (!s) return Fail(std::move(s).error());
  return RefreshResponse{std::move(s).value()};
}

std::string_view KindWireName(RefreshErrorKind k) {
  switch (k) {
    case RefreshErrorKind::NoSession:
      return "no-session";
    case RefreshErrorKind::Rejected:
      return "rejected";
    case RefreshErrorKind::ServerUnavailable:
      return "server-unavailable";
    case RefreshErrorKind::Network:
      return "network";
    case RefreshErrorKind::Decode:
      return "decode";
    case RefreshErrorKind::Persist:
      return "persist";
  }
  return "";
}

std::string_view KindName(RefreshErrorKind k) {
  switch (k) {
    case RefreshErrorKind::NoSession:
      return "NoSession";
    case RefreshErrorKind::Rejected:
      return "Rejected";
    case RefreshErrorKind::ServerUnavailable:
      return "ServerUnavailable";
    case RefreshErrorKind::Network:
      return "Network";
    case RefreshErrorKind::Decode:
      return "Decode";
    case RefreshErrorKind::Persist:
      return "Persist";
  }
  return "";
}

std::string RefreshError::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("kind").String(KindWireName(kind));
  w.Key("message").String(message);
  if (status) w.Key("status").Uint(*status);
  w.EndObject();
  return w.Take();
}

void ClearRejectedSession(SessionStore& store, const std::string& rejected_refresh_token) {
  auto stored = store.Load();
  if (!stored) {
    log::Warn(kTarget, "auth: could not re-read store after rejection", {{"error", stored.error().Display()}});
    return;
  }
  if (*stored && (*stored)->refresh_token == rejected_refresh_token) {
    if (auto c = store.Clear(); c) {
      log::Info(kTarget, "auth: cleared persisted session after server rejection");
    } else {
      log::Warn(kTarget, "auth: failed to clear rejected session", {{"error", c.error().Display()}});
    }
    return;
  }
  log::Debug(kTarget, "auth: rejected session already replaced or cleared; leaving store untouched");
}

asio::awaitable<Expected<Session, RefreshError>> RefreshSession(SessionStore& store, http::ApiClient client,
                                                               DeviceMetaPayload device, bool force,
                                                               Clock now) {
  uint64_t rotations_seen = g_rotations.load();
  auto lock = RefreshLock().Lock();
  runtime::Permit held = co_await std::move(lock);

  auto loaded = store.Load();
  if (!loaded) co_return Fail(Err(RefreshErrorKind::Persist, "load: " + loaded.error().Display()));
  if (!*loaded) co_return Fail(Err(RefreshErrorKind::NoSession, "no persisted session"));
  Session current = std::move(**loaded);

  if (!force) {
    int64_t remaining = SaturatingSub(current.access_expired_ts, now ? now() : SystemNow());
    if (remaining > kFreshFor) {
      log::Debug(kTarget, "auth: skipping refresh, current token still fresh");
      co_return current;
    }
  } else if (g_rotations.load() != rotations_seen) {
    // Its caller's 401 predates that refresh: what it stored is the answer.
    co_return current;
  }

  auto call = http::ApiPostJson<RefreshResponse>(client, std::string(kRefreshPath), DeviceMetaToJson(device),
                                                  current.refresh_token);
  auto answer = co_await std::move(call);
  if (answer) {
    if (auto saved = store.Save(answer->data); !saved) {
      co_return Fail(Err(RefreshErrorKind::Persist, saved.error().Display()));
    }
    g_rotations.fetch_add(1);
    log::Info(kTarget, "auth: refresh succeeded, rotated session persisted");
    co_return std::move(answer->data);
  }
  const http::ApiError& e = answer.error();
  switch (e.kind()) {
    case http::ApiError::Kind::Server: {
      uint16_t status = e.status();
      if (status == 408 || status == 429 || status >= 500) {
        log::Warn(kTarget, "auth: refresh hit transient server error; preserving session",
                  {{"status", std::to_string(status)}});
        co_return Fail(Err(RefreshErrorKind::ServerUnavailable, e.text(), status));
      }
      log::Warn(kTarget, "auth: refresh rejected by server (token dead)", {{"status", std::to_string(status)}});
      ClearRejectedSession(store, current.refresh_token);
      co_return Fail(Err(RefreshErrorKind::Rejected, e.text(), status));
    }
    case http::ApiError::Kind::Network:
      log::Warn(kTarget, "auth: refresh network failure", {{"msg", e.text()}});
      co_return Fail(Err(RefreshErrorKind::Network, e.text()));
    case http::ApiError::Kind::Decode:
      log::Warn(kTarget, "auth: refresh response decode failure", {{"msg", e.text()}});
      co_return Fail(Err(RefreshErrorKind::Decode, e.text()));
  }
  co_return Fail(Err(RefreshErrorKind::Network, e.text()));
}

std::string EnvPanelOrigin::PanelBaseUrl() {
  const char* v = std::getenv("VELTRANE_PANEL_URL");
  if (v && *v) return v;
  return std::string(kBuiltinPanelOrigin);
}

std::string PanelBaseUrl(App& app) {
  if (auto origin = app.state().Get<reload::PanelOrigin>()) return origin->PanelBaseUrl();
  return EnvPanelOrigin().PanelBaseUrl();
}

asio::awaitable<Expected<Session, RefreshError>> AuthRefresh(App& app, SessionStore& store, DeviceMetaPayload device,
                                                            bool force) {
  http::ApiClient client = http::BuildApiClient(app, PanelBaseUrl(app));
  auto op = RefreshSession(store, std::move(client), std::move(device), force);
  co_return co_await std::move(op);
}

}  // namespace tamrix::auth
