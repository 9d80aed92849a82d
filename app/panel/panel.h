// The service origin: chosen at run time from a downloaded list of candidate
// endpoints, the first that answers its health probe. The selection lives in
// memory for the process; until there is one, VELTRANE_PANEL_URL or the
// built-in origin serves.
#pragma once

#include "app/reload/reload.h"
#include "app/result/expected.h"
#include "app/runtime/asio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix {
class App;
}

namespace tamrix::panel {

// Build settings.
#ifndef TAMRIX_PANEL_ORIGIN
#define TAMRIX_PANEL_ORIGIN "https://api.tamrix.org"
#endif
#ifndef TAMRIX_PANEL_ENDPOINTS_URL
#define TAMRIX_PANEL_ENDPOINTS_URL "https://dl.tamrix.org/urls.txt"
#endif
inline constexpr std::string_view kBuiltinOrigin = TAMRIX_PANEL_ORIGIN;
inline constexpr std::string_view kBuiltinListUrl = TAMRIX_PANEL_ENDPOINTS_URL;
inline constexpr std::string_view kProbePath = "/health-up";
inline constexpr std::string_view kTarget = "veltrane_lib::panel";

struct PanelSelection {
  std::string url;
  std::optional<uint32_t> index;  // 1-based, in the downloaded order
  std::optional<uint32_t> total;
  // {"url","index","total"}, absent numbers as null.
  std::string ToJSON() const;
  bool operator==(const PanelSelection&) const = default;
};

// The selection, else VELTRANE_PANEL_URL, else the built-in origin; never
// touches the network.
std::string PanelBaseUrl();
std::optional<PanelSelection> CachedPanelSelection();
void StorePanelSelection(PanelSelection s);
// The leaf certificate a probe verified, with the application's own trust
// anchors, on an https origin's host. The web view is told to accept
// exactly these for their hosts, so the page trusts what the application
// trusts (its anchors may differ from the web view's, as in tests).
struct ServiceCertificate {
  std::string host;
  std::string pem;
  bool operator==(const ServiceCertificate&) const = default;
};
// One per host, the latest probe's; kept for the process.
std::vector<ServiceCertificate> VerifiedCertificates();
// Remembers pem for url's host when url is https (a selected candidate).
void RememberCertificate(std::string_view url, std::string pem);
// Called after every store (the web view's CORS allow list and its
// accepted certificates follow it).
void SetSelectionListener(std::function<void()> fn);
void ResetPanelSelectionForTesting();

// An environment setting: unset, empty or not UTF-8 is none.
std::optional<std::string> EnvSetting(const char* name);

// Every trailing "/" removed.
std::string TrimSlashes(std::string_view s);
// The 0-based position of the first candidate equal to url once trimmed.
std::optional<size_t> FindPanelCandidate(const std::vector<std::string>& candidates, std::string_view url);

// Lines at line feeds, trimmed of Unicode white space; empty lines and
// lines starting with "#" dropped; order and duplicates kept.
std::vector<std::string> ParseEndpointsList(std::string_view text);

// 0-based positions in probing order. A forced retry whose previous
// selection is listed starts after it and probes it last.
struct ProbePlan {
  std::vector<size_t> order;
  bool rotated = false;
};
ProbePlan PlanProbes(const std::vector<std::string>& candidates, bool force, const std::optional<PanelSelection>& previous);

// Whether a trimmed candidate may receive the service's tokens: https with
// a host, or plain http to a loopback host when loopback_http is allowed.
bool CandidateAllowed(std::string_view trimmed, bool loopback_http);
// The test bridge allows plain http to loopback candidates.
void SetLoopbackHttpAllowed(bool on);
bool LoopbackHttpAllowed();

struct ResolveOptions {
  std::string list_url;
  std::string user_agent;
  std::chrono::milliseconds list_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(5)};
  bool loopback_http = false;
};
// The resolution; the failure is the text the web UI shows.
asio::awaitable<Expected<PanelSelection, std::string>> Resolve(asio::any_io_executor ex, bool force, ResolveOptions opts);
// With the list from VELTRANE_PANEL_ENDPOINTS_URL or the built-in one.
asio::awaitable<Expected<PanelSelection, std::string>> ResolvePanelUrl(App& app, bool force);

// The origins the page may call across origins: built-in, the setting and
// the selection, each as scheme://host[:port].
std::vector<std::string> CorsOrigins();

// Registered at set-up as reload::PanelOrigin.
class SelectedPanelOrigin : public reload::PanelOrigin {
 public:
  std::string PanelBaseUrl() override { return panel::PanelBaseUrl(); }
};

}  // namespace tamrix::panel
