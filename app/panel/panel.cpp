#include "app/panel/panel.h"

#include "app/http/stream.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/kernel_api/client.h"
#include "app/logging/log.h"
#include "app/shell/app.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace tamrix::panel {
namespace {

std::shared_mutex g_mu;
std::optional<PanelSelection> g_selection;
std::vector<ServiceCertificate> g_certificates;
std::mutex g_listener_mu;
std::function<void()> g_listener;
std::atomic<bool> g_loopback_http{false};

std::string_view TrimWhiteSpace(std::string_view s) {
  // Leading: white space characters one after another.
  size_t i = 0;
  while (i < s.size()) {
    size_t n = json::WhiteSpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back over whole characters.
  for (;;) {
    if (s.empty()) break;
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    if (json::WhiteSpaceAt(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

struct UrlParts {
  std::string scheme, host;
  bool ok = false;
};
UrlParts Parse(std::string_view text) {
  UrlParts p;
  CURLU* u = curl_url();
  std::string t(text);
  if (curl_url_set(u, CURLUPART_URL, t.c_str(), 0) == CURLUE_OK) {
    char *s = nullptr, *h = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h && *h) {
      p.scheme = s;
      p.host = h;
      p.ok = true;
    }
    curl_free(s);
    curl_free(h);
  }
  curl_url_cleanup(u);
  return p;
}

std::optional<std::string> OriginOf(std::string_view url) {
  CURLU* u = curl_url();
  std::string t(url);
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, t.c_str(), 0) == CURLUE_OK) {
    char *s = nullptr, *h = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      out = std::string(s) + "://" + h;
      if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) *out += std::string(":") + port;
    }
    curl_free(s);
    curl_free(h);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// "HTTP status client error (404 Not Found) for url (…)".
std::string StatusError(uint16_t status, const std::string& url) {
  const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "redirection";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, kernel_api::StatusText(status), http::RedactUrl(url));
}

}  // namespace

std::string PanelSelection::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("url").String(url);
  w.Key("index");
  if (index) w.Uint(*index);
  else w.Null();
  w.Key("total");
  if (total) w.Uint(*total);
  else w.Null();
  w.EndObject();
  return w.Take();
}

std::optional<std::string> EnvSetting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !json::IsValidUtf8(v)) return std::nullopt;
  return std::string(v);
}

std::string PanelBaseUrl() {
  if (auto s = CachedPanelSelection()) return s->url;
  if (auto env = EnvSetting("VELTRANE_PANEL_URL")) return *env;
  return std::string(kBuiltinOrigin);
}

std::optional<PanelSelection> CachedPanelSelection() {
  std::shared_lock lk(g_mu);
  return g_selection;
}

void StorePanelSelection(PanelSelection s) {
  {
    std::unique_lock lk(g_mu);
    g_selection = std::move(s);
  }
  std::function<void()> fn;
  {
    std::lock_guard lk(g_listener_mu);
    fn = g_listener;
  }
  if (fn) fn();
}

std::vector<ServiceCertificate> VerifiedCertificates() {
  std::shared_lock lk(g_mu);
  return g_certificates;
}

void RememberCertificate(std::string_view url, std::string pem) {
  UrlParts p = Parse(url);
  if (!p.ok || p.scheme != "https" || pem.empty()) return;
  std::unique_lock lk(g_mu);
  for (auto& c : g_certificates) {
    if (c.host == p.host) {
      c.pem = std::move(pem);
      return;
    }
  }
  g_certificates.push_back({std::move(p.host), std::move(pem)});
}

void SetSelectionListener(std::function<void()> fn) {
  std::lock_guard lk(g_listener_mu);
  g_listener = std::move(fn);
}

void ResetPanelSelectionForTesting() {
  std::unique_lock lk(g_mu);
  g_selection.reset();
  g_certificates.clear();
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<size_t> FindPanelCandidate(const std::vector<std::string>& candidates, std::string_view url) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (TrimSlashes(candidates[i]) == url) return i;
  }
  return std::nullopt;
}

std::vector<std::string> ParseEndpointsList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = TrimWhiteSpace(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

ProbePlan PlanProbes(const std::vector<std::string>& candidates, bool force, const std::optional<PanelSelection>& previous) {
  ProbePlan plan;
  size_t n = candidates.size();
  size_t shift = 0;
  if (force && previous && n > 0) {
    if (auto p = FindPanelCandidate(candidates, previous->url)) {
      shift = (*p + 1) % n;
      plan.rotated = true;
    }
  }
  for (size_t i = 0; i < n; ++i) plan.order.push_back((i + shift) % n);
  return plan;
}

bool CandidateAllowed(std::string_view trimmed, bool loopback_http) {
  UrlParts p = Parse(trimmed);
  if (!p.ok) return false;
  if (p.scheme == "https") return true;
  if (p.scheme != "http" || !loopback_http) return false;
  return p.host == "127.0.0.1" || p.host == "localhost" || p.host == "[::1]" || p.host == "::1";
}

void SetLoopbackHttpAllowed(bool on) { g_loopback_http = on; }
bool LoopbackHttpAllowed() { return g_loopback_http; }

asio::awaitable<Expected<PanelSelection, std::string>> Resolve(asio::any_io_executor ex, bool force, ResolveOptions opts) {
  auto previous = CachedPanelSelection();
  if (!force && previous) {
    log::Debug(kTarget, "panel resolution: using cached selection", {{"panel", previous->url}});
    co_return *previous;
  }
  // The list.
  std::string body;
  http::StreamOptions list_opts;
  list_opts.user_agent = opts.user_agent;
  list_opts.timeout = opts.list_timeout;
  list_opts.direct = true;
  http::StreamSink sink;
  sink.on_head = [](std::optional<uint64_t>) { return true; };
  // The list is a few lines; a runaway body is cut off.
  sink.on_chunk = [&body](std::string_view c) {
    if (body.size() + c.size() > (1u << 20)) return false;
    body.append(c);
    return true;
  };
  auto fetch_op = http::StreamGet(ex, opts.list_url, list_opts, std::move(sink));
  auto fetched = co_await std::move(fetch_op);
  if (!fetched) {
    const auto& f = fetched.error();
    using Stage = http::StreamFailure::Stage;
    if (f.stage == Stage::Body || f.stage == Stage::Sink) {
      // No conditional over strings in this coroutine: g++ 12 frees its
      // temporary wrongly.
      std::string error = "the list is larger than 1 MiB";
      if (f.stage != Stage::Sink) error = f.text;
      log::Warn(kTarget, "endpoints list read failed", {{"list", http::RedactUrl(opts.list_url)}, {"error", error}});
      co_return Fail("endpoints list read failed: " + error);
    }
    std::string error;  // no conditional over strings, as above
    if (f.stage == Stage::Status) {
      error = StatusError(f.status, opts.list_url);
    } else {
      error = f.text;
    }
    if (f.stage != Stage::Status || f.status >= 400) {
      log::Warn(kTarget, "endpoints list fetch failed", {{"list", http::RedactUrl(opts.list_url)}, {"error", error}});
      co_return Fail("endpoints list fetch failed: " + error);
    }
  }
  std::vector<std::string> candidates = ParseEndpointsList(json::Utf8Lossy(body));
  if (candidates.empty()) {
    log::Warn(kTarget, "panel endpoints list is empty", {{"list", http::RedactUrl(opts.list_url)}});
    co_return Fail(std::string("endpoints list is empty"));
  }
  const auto total = static_cast<uint32_t>(candidates.size());
  ProbePlan plan = PlanProbes(candidates, force, previous);
  if (plan.rotated) {
    log::Info(kTarget, "panel resolution: forced retry; probing continues after previous selection", {{"previous", previous->url}});
  }
  std::vector<std::string> failures;
  for (size_t pos : plan.order) {
    std::string trimmed = TrimSlashes(candidates[pos]);
    std::string number = std::to_string(pos + 1);
    std::string total_text = std::to_string(total);
    if (!CandidateAllowed(trimmed, opts.loopback_http)) {
      log::Warn(kTarget, "panel endpoint probe failed; trying next",
                {{"panel", trimmed}, {"index", number}, {"total", total_text}, {"error", "invalid candidate URL"}});
      failures.push_back("#" + number + " \u2014 invalid candidate URL");
      continue;
    }
    http::StreamOptions probe;
    probe.user_agent = opts.user_agent;
    probe.timeout = opts.probe_timeout;
    probe.direct = true;
    probe.follow_redirects = false;
    http::StreamSink head_only;
    // The body is not read: a 2xx head is the answer.
    head_only.on_head = [](std::optional<uint64_t>) { return false; };
    head_only.on_chunk = [](std::string_view) { return false; };
    // The leaf this probe verified: the web view accepts the same one.
    std::string leaf;
    probe.on_leaf = [&leaf](std::string_view pem) { leaf = pem; };
    auto probe_op = http::StreamGet(ex, trimmed + std::string(kProbePath), probe, std::move(head_only));
    auto r = co_await std::move(probe_op);
    using Stage = http::StreamFailure::Stage;
    bool reachable = r || r.error().stage == Stage::Sink || r.error().stage == Stage::Body;
    if (reachable) {
      log::Info(kTarget, "panel endpoint reachable; selected", {{"panel", trimmed}, {"index", number}, {"total", total_text}});
      PanelSelection sel{trimmed, static_cast<uint32_t>(pos + 1), total};
      RememberCertificate(trimmed, std::move(leaf));
      StorePanelSelection(sel);
      co_return sel;
    }
    if (r.error().stage == Stage::Status) {
      std::string status = kernel_api::StatusText(r.error().status);
      log::Warn(kTarget, "panel endpoint probe non-2xx; trying next",
                {{"panel", trimmed}, {"index", number}, {"total", total_text}, {"status", status}});
      failures.push_back("#" + number + " \u2014 HTTP " + status);
    } else {
      log::Warn(kTarget, "panel endpoint probe failed; trying next",
                {{"panel", trimmed}, {"index", number}, {"total", total_text}, {"error", r.error().text}});
      failures.push_back("#" + number + " \u2014 " + r.error().text);
    }
  }
  std::string text = "no reachable panel endpoint (tried " + std::to_string(total) + "):";
  for (const auto& f : failures) text += "\n" + f;
  co_return Fail(std::move(text));
}

asio::awaitable<Expected<PanelSelection, std::string>> ResolvePanelUrl(App& app, bool force) {
  ResolveOptions opts;
  opts.list_url = EnvSetting("VELTRANE_PANEL_ENDPOINTS_URL").value_or(std::string(kBuiltinListUrl));
  opts.user_agent = "veltrane/" + app.context().version;
  opts.loopback_http = LoopbackHttpAllowed();
  auto op = Resolve(app.runtime().Executor(), force, std::move(opts));
  co_return co_await std::move(op);
}

std::vector<std::string> CorsOrigins() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view url) {
    if (auto o = OriginOf(url)) {
      for (const auto& x : out)
        if (x == *o) return;
      out.push_back(*o);
    }
  };
  add(kBuiltinOrigin);
  if (auto env = EnvSetting("VELTRANE_PANEL_URL")) add(*env);
  if (auto s = CachedPanelSelection()) add(s->url);
  return out;
}

}  // namespace tamrix::panel
