// The GNOME store: org.gnome.system.proxy and its http, https, ftp and socks
// children. The mode is written last, so a reader never sees "manual" with
// the old host.
#define G_SETTINGS_ENABLE_BACKEND
#include "app/sysproxy/sysproxy.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <memory>

namespace tamrix::sysproxy {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

// Why no real store is there, or nothing.
std::optional<AppError> Unavailable() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, kSchema, TRUE) : nullptr;
  if (!schema) return AppError::SysproxyUnsupported();
  g_settings_schema_unref(schema);
  GSettingsBackend* backend = g_settings_backend_get_default();
  // Without dconf GLib keeps settings in memory for this process alone.
  bool memory = std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0;
  g_object_unref(backend);
  if (memory) return AppError::SysproxyUnsupported();
  return std::nullopt;
}

const char* ModeName(ProxySetting::Mode m) {
  switch (m) {
    case ProxySetting::Mode::Manual:
      return "manual";
    case ProxySetting::Mode::Auto:
      return "auto";
    case ProxySetting::Mode::None:
      break;
  }
  return "none";
}

bool SetEndpoint(GSettings* root, const char* child, const std::string& host, int port) {
  SettingsPtr c(g_settings_get_child(root, child));
  return c && g_settings_set_string(c.get(), "host", host.c_str()) && g_settings_set_int(c.get(), "port", port);
}

class GSettingsProxyStore : public ProxyStore {
 public:
  asio::awaitable<AppResult<void>> Write(ProxySetting s) override { co_return WriteNow(s); }
  asio::awaitable<AppResult<ProxySetting>> Read() override { co_return ReadNow(); }

 private:
  static AppResult<void> WriteNow(const ProxySetting& s) {
    if (auto why = Unavailable()) return Fail(*why);
    SettingsPtr root(g_settings_new(kSchema));
    bool ok = true;
    if (s.mode == ProxySetting::Mode::Manual) {
      for (const char* child : {"http", "https", "ftp"}) ok = ok && SetEndpoint(root.get(), child, s.host, s.port);
      ok = ok && SetEndpoint(root.get(), "socks", "", 0);
      std::vector<const char*> hosts;
      for (const auto& h : s.ignore_hosts) hosts.push_back(h.c_str());
      hosts.push_back(nullptr);
      ok = ok && g_settings_set_strv(root.get(), "ignore-hosts", hosts.data());
    } else if (s.mode == ProxySetting::Mode::Auto) {
      ok = ok && g_settings_set_string(root.get(), "autoconfig-url", s.autoconfig_url.c_str());
    }
    ok = ok && g_settings_set_string(root.get(), "mode", ModeName(s.mode));
    g_settings_sync();
    if (!ok) return Fail(AppError::Sysproxy("system call failed"));
    // A write dconf refused is dropped again once synced: read it back.
    SettingsPtr check(g_settings_new(kSchema));
    gchar* mode = g_settings_get_string(check.get(), "mode");
    bool stored = mode && std::strcmp(mode, ModeName(s.mode)) == 0;
    g_free(mode);
    if (!stored) return Fail(AppError::Sysproxy("system call failed"));
    return {};
  }

  static AppResult<ProxySetting> ReadNow() {
    if (auto why = Unavailable()) return Fail(*why);
    SettingsPtr root(g_settings_new(kSchema));
    ProxySetting s;
    gchar* mode = g_settings_get_string(root.get(), "mode");
    std::string m = mode ? mode : "";
    g_free(mode);
    s.mode = m == "manual" ? ProxySetting::Mode::Manual : m == "auto" ? ProxySetting::Mode::Auto : ProxySetting::Mode::None;
    SettingsPtr http(g_settings_get_child(root.get(), "http"));
    gchar* host = g_settings_get_string(http.get(), "host");
    s.host = host ? host : "";
    g_free(host);
    int port = g_settings_get_int(http.get(), "port");
    s.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    gchar** hosts = g_settings_get_strv(root.get(), "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) s.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);
    gchar* url = g_settings_get_string(root.get(), "autoconfig-url");
    s.autoconfig_url = url ? url : "";
    g_free(url);
    return s;
  }
};

}  // namespace

std::shared_ptr<ProxyStore> GSettingsStore() { return std::make_shared<GSettingsProxyStore>(); }

}  // namespace tamrix::sysproxy
