#include "app/sysproxy/sysproxy.h"

#include "app/atomicfile/atomicfile.h"
#include "app/config/settings.h"
#include "app/json/decode.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"

#include <glib.h>

#include <unistd.h>

#include <array>

namespace tamrix::sysproxy {
namespace {

constexpr std::array<std::string_view, 2> kModeNames{"manual", "pac"};
constexpr std::array<std::string_view, 5> kFields{"mode", "host", "port", "bypass", "pacUrl"};
constexpr std::string_view kRecordName = "sysproxy-restore.json";

Expected<std::vector<std::string>, std::string> DecodeStrings(const boost::json::value& v) {
  if (!v.is_array()) return Fail(json::InvalidType(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    auto s = json::DecodeString(e);
    if (!s) return Fail(s.error().message);
    out.push_back(std::move(s).value());
  }
  return out;
}

// Field i of the record from v.
Expected<void, std::string> DecodeField(size_t i, const boost::json::value& v, ProxyTarget& t) {
  switch (i) {
    case 0: {
      auto m = json::DecodeVariant(v, kModeNames);
      if (!m) return Fail(m.error().message);
      t.mode = static_cast<TargetMode>(*m);
      return {};
    }
    case 1: {
      auto s = json::DecodeString(v);
      if (!s) return Fail(s.error().message);
      t.host = std::move(s).value();
      return {};
    }
    case 2: {
      auto p = json::DecodeU64(v);
      if (!p) return Fail(p.error().message);
      if (*p > 65535) return Fail(json::InvalidValue(v, "u16"));
      t.port = static_cast<uint16_t>(*p);
      return {};
    }
    case 3: {
      auto b = DecodeStrings(v);
      if (!b) return Fail(b.error());
      t.bypass = std::move(b).value();
      return {};
    }
    default: {
      if (v.is_null()) return {};
      auto s = json::DecodeString(v);
      if (!s) return Fail(s.error().message);
      t.pac_url = std::move(s).value();
      return {};
    }
  }
}

bool HostChar(gunichar c) {
  if (c == '-' || c == '.' || c == ':' || c == '[' || c == ']') return true;
  if (g_unichar_isalpha(c)) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool ValidHost(const std::string& host) {
  if (!g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr)) return false;
  for (const char* p = host.c_str(); *p; p = g_utf8_next_char(p)) {
    if (!HostChar(g_utf8_get_char(p))) return false;
  }
  return true;
}

bool ValidPacUrl(const std::string& url) {
  if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr)) return false;
  for (const char* p = url.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

bool IsKde() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  if (!d) return false;
  std::string_view v(d);
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find(':', start);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(start, end - start) == "KDE") return true;
    start = end + 1;
  }
  return false;
}

// GSettings first, then kioslaverc: the first failure is the answer. Each
// store is held in a local: its coroutine runs on it after this line.
class DesktopStores : public ProxyStore {
 public:
  asio::awaitable<AppResult<void>> Write(ProxySetting s) override {
    auto gsettings = GSettingsStore();
    auto g = gsettings->Write(s);
    auto r = co_await std::move(g);
    if (!r) co_return r;
    if (IsKde()) {
      auto kde = KdeStore();
      auto k = kde->Write(s);
      co_return co_await std::move(k);
    }
    co_return r;
  }
  asio::awaitable<AppResult<ProxySetting>> Read() override {
    auto gsettings = GSettingsStore();
    auto g = gsettings->Read();
    co_return co_await std::move(g);
  }
};

}  // namespace

Expected<ProxyTarget, std::string> DecodeProxyTarget(const boost::json::value& v) {
  ProxyTarget t;
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 4 || a.size() > 5) return Fail(json::InvalidLength(a.size(), "struct ProxyTarget with 5 elements"));
    for (size_t i = 0; i < a.size(); ++i) {
      if (auto r = DecodeField(i, a[i], t); !r) return Fail(r.error());
    }
    return t;
  }
  if (!v.is_object()) return Fail(json::InvalidType(v, "struct ProxyTarget"));
  const auto& o = v.as_object();
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto it = o.find(kFields[i]);
    if (it == o.end()) {
      if (i == 4) continue;
      return Fail(json::MissingField(kFields[i]));
    }
    if (auto r = DecodeField(i, it->value(), t); !r) return Fail(r.error());
  }
  return t;
}

std::vector<std::string> IgnoreHosts(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  for (const auto& e : bypass) {
    std::string_view t = config::TrimSpace(e);
    // GNOME has no token for plain host names, and matches CIDR itself.
    if (t.empty() || t == "<local>") continue;
    out.emplace_back(t);
  }
  return out;
}

AppResult<void> ValidateTarget(const ProxyTarget& t) {
  if (t.mode == TargetMode::Manual) {
    if (t.host.empty()) return Fail(AppError::Sysproxy("host must not be empty"));
    if (!ValidHost(t.host)) return Fail(AppError::Sysproxy("invalid host: " + t.host));
    return {};
  }
  if (!t.pac_url || t.pac_url->empty()) return Fail(AppError::Sysproxy("PAC URL must not be empty"));
  if (!ValidPacUrl(*t.pac_url)) return Fail(AppError::Sysproxy("invalid PAC URL: " + *t.pac_url));
  return {};
}

std::shared_ptr<ProxyStore> DesktopStore() { return std::make_shared<DesktopStores>(); }

std::shared_ptr<ProxyStore> StoreFor(App& app) {
  if (auto s = app.state().Get<ProxyStore>()) return s;
  return DesktopStore();
}

asio::awaitable<AppResult<void>> ApplySystemProxy(AppHandle app, ProxyTarget t) {
  auto failed = [](const AppError& e) {
    log::Error(kTarget, "apply failed", {{"error", e.Display()}});
    return Fail(e);
  };
  if (auto v = ValidateTarget(t); !v) co_return failed(v.error());
  ProxySetting s;
  if (t.mode == TargetMode::Manual) {
    s.mode = ProxySetting::Mode::Manual;
    s.host = t.host;
    s.port = t.port;
    s.ignore_hosts = IgnoreHosts(t.bypass);
  } else {
    s.mode = ProxySetting::Mode::Auto;
    s.autoconfig_url = *t.pac_url;
  }
  auto store = StoreFor(*app);
  auto w = store->Write(std::move(s));
  auto r = co_await std::move(w);
  if (!r) co_return failed(r.error());
  co_return r;
}

asio::awaitable<AppResult<void>> ClearSystemProxy(AppHandle app) {
  auto store = StoreFor(*app);
  auto w = store->Write(ProxySetting{});
  auto r = co_await std::move(w);
  if (!r) {
    log::Error(kTarget, "clear failed", {{"error", r.error().Display()}});
    co_return r;
  }
  RemoveRestoreRecord(*app);
  co_return r;
}

SysproxyCurrent CurrentFrom(const ProxySetting& s) {
  SysproxyCurrent c;
  c.manual_enabled = s.mode == ProxySetting::Mode::Manual;
  c.host = s.host;
  c.port = s.port;
  for (size_t i = 0; i < s.ignore_hosts.size(); ++i) {
    if (i) c.bypass += ';';
    c.bypass += s.ignore_hosts[i];
  }
  c.pac_enabled = s.mode == ProxySetting::Mode::Auto;
  c.url = s.autoconfig_url;
  return c;
}

std::string SysproxyCurrent::Json() const {
  json::Writer w;
  w.BeginObject().Key("manual").BeginObject();
  w.Key("enabled").Bool(manual_enabled).Key("host").String(host).Key("port").Uint(port).Key("bypass").String(bypass);
  w.EndObject().Key("pac").BeginObject().Key("enabled").Bool(pac_enabled).Key("url").String(url).EndObject();
  return w.EndObject().Take();
}

asio::awaitable<AppResult<SysproxyCurrent>> Current(AppHandle app) {
  auto store = StoreFor(*app);
  auto rd = store->Read();
  auto r = co_await std::move(rd);
  if (!r) {
    log::Error(kTarget, "current failed", {{"error", r.error().Display()}});
    co_return Fail(std::move(r).error());
  }
  co_return CurrentFrom(*r);
}

std::optional<std::string> RestoreRecordPath(const App& app) {
  auto dir = paths::AppDataDir(app);
  if (!dir) return std::nullopt;
  return *dir + "/" + std::string(kRecordName);
}

AppResult<void> WriteRestoreRecord(const App& app, uint16_t port) {
  auto dir = paths::AppDataDir(app);
  if (!dir) return Fail(AppError::Path(dir.error()));
  if (auto made = paths::CreateDirAll(*dir); !made) return made;
  std::string path = *dir + "/" + std::string(kRecordName);
  json::Writer w;
  w.BeginObject().Key("host").String("127.0.0.1").Key("port").Uint(port).EndObject();
  auto r = atomicfile::WriteReplacing(path, w.str(), 0600);
  if (!r) return Fail(AppError::Io("write sysproxy restore record", r.error().tmp_path, r.error().code));
  return {};
}

std::optional<uint16_t> ReadRestoreRecord(const App& app) {
  auto path = RestoreRecordPath(app);
  if (!path) return std::nullopt;
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path->c_str(), &text, &len, nullptr)) return std::nullopt;
  std::string body(text, len);
  g_free(text);
  auto v = json::Read(body);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* port = v->as_object().if_contains("port");
  if (!port) return std::nullopt;
  auto p = json::DecodeU64(*port);
  if (!p || *p == 0 || *p > 65535) return std::nullopt;
  return static_cast<uint16_t>(*p);
}

void RemoveRestoreRecord(const App& app) {
  if (auto path = RestoreRecordPath(app)) ::unlink(path->c_str());
}

std::shared_ptr<DnsHooks> HooksFor(App& app) {
  if (auto h = app.state().Get<DnsHooks>()) return h;
  return ResolvedHooks();
}

std::optional<std::string> ReadDnsOrigin(App& app) {
  auto st = app.state().Get<config::SettingsState>();
  if (!st) return std::nullopt;
  std::lock_guard lk(st->mu);
  return st->doc.dns_origin;
}

}  // namespace tamrix::sysproxy
