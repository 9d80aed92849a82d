// The session refresh: trades the stored refresh token at the service for a
// new session, stores it whole, and sorts every failure into a kind that
// tells whether the session is dead (rejected, no session) or the failure
// passes. Every refresh of the process, and session_clear, run under one
// refresh lock, so rotated tokens are never stored behind a clear's back.
// No token is ever logged.
#pragma once

#include "app/http/client.h"
#include "app/reload/reload.h"
#include "app/runtime/sync.h"
#include "app/session_store/store.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::auth {

using session_store::Session;
using session_store::SessionStore;

// Process-wide; never destroyed.
runtime::AsyncMutex& RefreshLock();

inline constexpr std::string_view kRefreshPath = "/api/v1/app/desktop/auth/refresh";

// What the device tells the service when it refreshes.
struct DeviceMetaPayload {
  std::optional<std::string> device_uuid, device_name, platform, os, app_version;
};
// The present fields in their order; "{}" with none.
std::string DeviceMetaToJson(const DeviceMetaPayload& d);
// Null is the empty payload; the error is the decoder's message.
Expected<DeviceMetaPayload, std::string> DecodeDeviceMeta(const boost::json::value& v);

// The service's answer: only its `data` session is read.
struct RefreshResponse {
  Session data;
  static Expected<RefreshResponse, json::Error> FromJSON(std::string_view body);
};

enum class RefreshErrorKind { NoSession, Rejected, ServerUnavailable, Network, Decode, Persist };
// "no-session", "rejected", ... as the web UI receives them.
std::string_view KindWireName(RefreshErrorKind k);
// NoSession, Rejected, ... as the kind prints in messages.
std::string_view KindName(RefreshErrorKind k);

struct RefreshError {
  RefreshErrorKind kind;
  std::string message;
  // Rejected and ServerUnavailable only.
  std::optional<uint16_t> status;

  // {"kind", "message", "status"}; "status" only when there is one.
  std::string ToJSON() const;
  bool SessionIsDead() const { return kind == RefreshErrorKind::NoSession || kind == RefreshErrorKind::Rejected; }
};

// Wall-clock Unix seconds; tests fix it.
using Clock = std::function<int64_t()>;

// Unless forced, a session with more than 1800 s left is handed back as it
// is. A forced refresh that waited while another refresh succeeded hands
// back that one's session: rotating again would retire the token its
// caller is about to retry with.
asio::awaitable<Expected<Session, RefreshError>> RefreshSession(SessionStore& store, http::ApiClient client,
                                                               DeviceMetaPayload device, bool force,
                                                               Clock now = {});

// After a rejection: clears the store only while it still holds the
// rejected refresh token (a newer sign-in or refresh stays).
void ClearRejectedSession(SessionStore& store, const std::string& rejected_refresh_token);

// The command's body: a new client for the current service origin.
asio::awaitable<Expected<Session, RefreshError>> AuthRefresh(App& app, SessionStore& store, DeviceMetaPayload device,
                                                            bool force);

// The service origin until its discovery exists: VELTRANE_PANEL_URL when
// set and not empty, else the built-in origin.
inline constexpr std::string_view kBuiltinPanelOrigin = "https://api.tamrix.org";
class EnvPanelOrigin : public reload::PanelOrigin {
 public:
  std::string PanelBaseUrl() override;
};
// The registered origin, else the same as EnvPanelOrigin.
std::string PanelBaseUrl(App& app);

}  // namespace tamrix::auth
