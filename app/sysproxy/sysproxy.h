// The desktop's proxy settings: pointing them at a proxy server or a PAC
// address, switching them back to direct and reading them back. GNOME's
// GSettings schema org.gnome.system.proxy is the store; under KDE the
// kioslaverc file is written too, through kwriteconfig5. Also the system
// DNS hooks of a TUN takeover (systemd-resolved, on the engine's TUN link)
// and the record that lets a later start undo a proxy a crashed run left
// pointing at the engine.
#pragma once

#include "app/errors/app_error.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamrix::sysproxy {

inline constexpr std::string_view kTarget = "sysproxy";

enum class TargetMode { Manual, Pac };

struct ProxyTarget {
  TargetMode mode = TargetMode::Manual;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> bypass;
  std::optional<std::string> pac_url;
};

// The object form (camelCase keys, others ignored) or an array of four or
// five elements in field order; the error is the decoder's message.
Expected<ProxyTarget, std::string> DecodeProxyTarget(const boost::json::value& v);

// What the store holds, in GSettings' terms.
struct ProxySetting {
  enum class Mode { None, Manual, Auto };
  Mode mode = Mode::None;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> ignore_hosts;
  std::string autoconfig_url;
  bool operator==(const ProxySetting&) const = default;
};

// One place the desktop keeps its proxy settings. Errors are AppErrors.
class ProxyStore {
 public:
  virtual ~ProxyStore() = default;
  virtual asio::awaitable<AppResult<void>> Write(ProxySetting s) = 0;
  virtual asio::awaitable<AppResult<ProxySetting>> Read() = 0;
};

// The registered store (tests), else the desktop's: GSettings, plus
// kioslaverc when XDG_CURRENT_DESKTOP names KDE.
std::shared_ptr<ProxyStore> StoreFor(App& app);
std::shared_ptr<ProxyStore> DesktopStore();
// GSettings alone; SysproxyUnsupported where only the memory backend or no
// schema exists.
std::shared_ptr<ProxyStore> GSettingsStore();
// kioslaverc through the given kwriteconfig5/kreadconfig5 programs.
std::shared_ptr<ProxyStore> KdeStore(std::string kwriteconfig = "kwriteconfig5",
                                     std::string kreadconfig = "kreadconfig5");

// The trimmed bypass entries in order, empty ones and "<local>" dropped.
std::vector<std::string> IgnoreHosts(const std::vector<std::string>& bypass);
// Host and PAC checks; nothing is changed when they fail.
AppResult<void> ValidateTarget(const ProxyTarget& t);

// Makes t the desktop's proxy setting. Failures are logged "apply failed".
asio::awaitable<AppResult<void>> ApplySystemProxy(AppHandle app, ProxyTarget t);
// Back to direct; a success also removes the restore record. Failures are
// logged "clear failed".
asio::awaitable<AppResult<void>> ClearSystemProxy(AppHandle app);

struct SysproxyCurrent {
  bool manual_enabled = false;
  std::string host;
  uint16_t port = 0;
  std::string bypass;
  bool pac_enabled = false;
  std::string url;
  std::string Json() const;
};
SysproxyCurrent CurrentFrom(const ProxySetting& s);
asio::awaitable<AppResult<SysproxyCurrent>> Current(AppHandle app);

// The restore record: written (0600, temporary file then rename) before the
// proxy is pointed at the engine's port, removed by a successful clear.
AppResult<void> WriteRestoreRecord(const App& app, uint16_t port);
std::optional<uint16_t> ReadRestoreRecord(const App& app);
void RemoveRestoreRecord(const App& app);
std::optional<std::string> RestoreRecordPath(const App& app);

// The system DNS hooks of a TUN takeover.
class DnsHooks {
 public:
  virtual ~DnsHooks() = default;
  // The current system DNS setting as a text, or none.
  virtual asio::awaitable<std::optional<std::string>> Capture(AppHandle app) = 0;
  virtual asio::awaitable<void> Set(AppHandle app, std::string dns) = 0;
  virtual asio::awaitable<void> Reset(AppHandle app) = 0;
};
// The registered hooks, else systemd-resolved's.
std::shared_ptr<DnsHooks> HooksFor(App& app);
std::shared_ptr<DnsHooks> ResolvedHooks();

// The recorded dnsOrigin; none without a settings state.
std::optional<std::string> ReadDnsOrigin(App& app);

}  // namespace tamrix::sysproxy
