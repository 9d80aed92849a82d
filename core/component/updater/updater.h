// Refreshing the downloadable parts of the engine: the geodata files and
// the external web UI.
#pragma once

#include "core/common/errors/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace veltrane::updater {

// Geodata. Only the databases a rule has loaded since start are refreshed;
// a download replaces the file only once it has been checked, and the
// loaded copy is then dropped or reopened.
Error UpdateGeoDatabases();
Error UpdateGeoIp();
Error UpdateMMDB();
Error UpdateASN();
Error UpdateGeoSite();

// Checks a geodata file the way the updater checks a download before it
// replaces the live one: "mmdb" and "asn" open it as a MaxMind database,
// "geosite" and "geoip" read it as a list file.
Error CheckGeoFile(std::string_view kind, const std::string& path);

// The periodic refresh settings, replaced at every apply.
void SetGeoAutoUpdate(bool on);
void SetGeoUpdateInterval(int64_t hours);
bool GeoAutoUpdate();
// Starts the periodic refresh (once, after the first apply).
void RegisterGeoUpdater();
// The modification time of the first geodata file that exists.
Result<std::chrono::system_clock::time_point> getUpdateTime();

// The external web UI directory and where its archive comes from. One per
// applied configuration.
class UIUpdater {
 public:
  // externalUI and name were checked by the configuration.
  UIUpdater(const std::string& externalUI, const std::string& url, const std::string& name);
  // Downloads when automatic download is on and the directory is empty;
  // failures are logged.
  void AutoDownloadUI();
  // Downloads whatever the setting says.
  Error DownloadUI();
  const std::string& Path() const { return externalUIPath_; }
  const std::string& Url() const { return externalUIURL_; }
  bool Auto() const { return autoDownloadUI_; }

 private:
  Error downloadUI();
  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_ = false;
  std::mutex mutex_;
};

// Engine self-update: the release channels' download bases and the
// release-signing public key (minisign) are built in; the environment
// variables VELTRANE_UPDATER_RELEASE_BASE, VELTRANE_UPDATER_ALPHA_BASE and
// VELTRANE_UPDATER_PUBLIC_KEY replace them.
inline constexpr std::string_view kReleaseBase = "https://releases.veltrane.invalid/releases/latest/download/";
inline constexpr std::string_view kAlphaBase = "https://releases.veltrane.invalid/releases/download/Prerelease-Alpha/";
inline constexpr std::string_view kReleasePublicKey = "RWSwIqPnZj5nLtjHHLI4ABqo3k73fs3avN/zpT/4XO/fUS1U96tZiyQG";
// "veltrane-core-linux-<arch>-<level>".
std::string CoreBaseName();
// Replaces the program at currentExePath with the newest release of the
// channel ("release", "alpha", or by the engine's version when empty),
// checked against its signature; the old one goes to "orbis-backup".
// Updates run one after the other; one that waited compares against the
// version the one before it installed.
Error UpdateCore(const std::string& currentExePath, const std::string& channel, bool force);
// Held by an upgrade request from its start to its answer. A restart
// (FreezeCoreUpdates) waits until none is held, so every request that came
// before it has run and been answered.
class UpgradeTicket {
 public:
  UpgradeTicket();
  ~UpgradeTicket();
  UpgradeTicket(const UpgradeTicket&) = delete;
  UpgradeTicket& operator=(const UpgradeTicket&) = delete;

 private:
  bool counted_ = false;
};
// For a restart: waits until no upgrade ticket is held, then keeps every
// later update waiting for good, so the program is not replaced while it
// is started.
void FreezeCoreUpdates();
// The program in a downloaded package (data, saved at packagePath): a
// ".zip" package's first entry or a ".gz" package's content, written into
// updateDir with mode; the path written.
Result<std::string> unpack(const std::string& updateDir, const std::string& packagePath, mode_t mode,
                           std::string_view data);

// The updater of the configuration in force, for the UI route.
void SetCurrentUI(std::shared_ptr<UIUpdater> u);
std::shared_ptr<UIUpdater> CurrentUI();

// The archive body cap.
inline constexpr size_t kMaxUIArchive = 64u << 20;

// Unpacks a zip or gzip-compressed tar (told apart by content) into dest,
// refusing entries that leave it.
Error extract(std::span<const uint8_t> data, const std::string& dest);
// Whether target lies inside dest by a local relative path.
bool inDest(const std::string& target, const std::string& dest);
// Moves the entries of src (or of its single top folder) into dst.
Error moveDir(const std::string& src, const std::string& dst);

}  // namespace veltrane::updater
