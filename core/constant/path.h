// The engine's home directory and the safe-path rule. Every path that
// reaches the engine from the configuration or the control API is made
// absolute against the home directory (Resolve) and must then lie inside it
// or inside a SAFE_PATHS root (IsSafePath), unless SKIP_SAFE_PATH_CHECK is
// true; a path that fails is refused with ErrNotSafePath.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/errors/error.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::constant {

// Is(ErrNotSafePathKind) tells a refused path from other errors.
extern const Error ErrNotSafePathKind;

// The refusal of a path outside the allowed roots.
struct NotSafePathError {
  std::string Path;                    // the refused path after Resolve
  std::vector<std::string> SafePaths;  // the home directory, then SAFE_PATHS
  // "path is not subpath of home directory or SAFE_PATHS: <Path> \n allowed paths: [A B]"
  std::string Message() const;
  // The error with Message as its text; Is(ErrNotSafePathKind) holds.
  Error ToError() const;
};

class PathSettings {
 public:
  // Reads a variable of the environment; nullopt when it is not set.
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

  // The start-up defaults from the process environment.
  PathSettings();
  // The start-up defaults from env, with cwd standing in for the current
  // directory when the user's home directory is unknown.
  PathSettings(const EnvLookup& env, std::string cwd);
  PathSettings(const PathSettings&) = delete;
  PathSettings& operator=(const PathSettings&) = delete;

  void SetHomeDir(std::string dir) { home_dir_.Store(std::move(dir)); }
  void SetConfig(std::string file) { config_file_.Store(std::move(file)); }
  std::string HomeDir() const { return home_dir_.Load(); }
  std::string Config() const { return config_file_.Load(); }
  bool AllowUnsafePath() const { return allow_unsafe_path_; }

  // An absolute path unchanged; any other joined to the home directory and
  // cleaned.
  std::string Resolve(std::string_view path) const;
  // The home directory followed by the SAFE_PATHS entries.
  std::vector<std::string> SafePaths() const;
  // Whether the resolved path lies inside one of SafePaths (lexically, after
  // cleaning; every root admits itself).
  bool IsSafePath(std::string_view path) const;
  NotSafePathError ErrNotSafePath(std::string_view path) const;

  // <home>/<folder>/<32 hex digits of the MD5 of data>: the default cache
  // file of a provider fetched from the URL data.
  std::string GetPathByHash(std::string_view folder, std::string_view data) const;
  // <home>/cache.db
  std::string Cache() const;
  // <home>/<name>
  std::string GetAssetLocation(std::string_view name) const;

  // The geodata files. Each looks for its names in the home directory
  // without regard to letter case (entries in byte order, directories
  // skipped), stores the name as written on disk in its file-name setting
  // and returns <home>/<that name>; without a match it returns the default
  // below; when the home directory cannot be listed, "".
  std::string MMDB() const;       // Country.mmdb, geoip.db, geoip.orbisdb; default geoip.orbisdb
  std::string ASN() const;        // ASN.mmdb; default the current ASNFileName
  std::string BundleMRS() const;  // BundleMRS.7z; default the current BundleFileName
  std::string GeoIP() const;      // GeoIP.dat; default GeoIP.dat
  std::string GeoSite() const;    // GeoSite.dat; default GeoSite.dat

  // The file names the loaders open. MMDB and GeoIP share GeoIPFileName:
  // the last of the two to find a file decides.
  std::string GeoIPFileName() const { return geoip_file_.Load(); }
  std::string GeoSiteFileName() const { return geosite_file_.Load(); }
  std::string ASNFileName() const { return asn_file_.Load(); }
  std::string BundleFileName() const { return bundle_file_.Load(); }

 private:
  // The first entry of the home directory (not a directory) matching one of
  // names; nullopt for none; "" in *unlisted when it cannot be listed.
  std::optional<std::string> FindAsset(std::initializer_list<std::string_view> names, bool* unlisted) const;

  atomic::TypedValue<std::string> home_dir_;
  atomic::TypedValue<std::string> config_file_;
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;
  // Updated by the lookups while the loaders read them.
  mutable atomic::TypedValue<std::string> geoip_file_{std::string("GeoIP.dat")};
  mutable atomic::TypedValue<std::string> geosite_file_{std::string("GeoSite.dat")};
  mutable atomic::TypedValue<std::string> asn_file_{std::string("ASN.mmdb")};
  mutable atomic::TypedValue<std::string> bundle_file_{std::string("BundleMRS.7z")};
};

// The process-wide record, made from the environment on first use.
PathSettings& Path();
// Start-up replaces these from its command line before anything reads them.
void SetHomeDir(std::string dir);
void SetConfig(std::string file);

// Path cleaning and joining in the POSIX sense ("/" only, ".." resolved
// lexically), and the lexical relative path from base to target; nullopt
// when one is absolute and the other not.
std::string CleanPath(std::string_view p);
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// Whether a relative path stays below its base: not empty, not absolute,
// and neither ".." nor starting with "../" after cleaning.
bool IsLocalPath(std::string_view p);
// SAFE_PATHS split at ":", double-quoted stretches kept whole (quotes
// removed), entries trimmed, empty entries dropped.
std::vector<std::string> SplitSafePaths(std::string_view list);
// The true spellings of a boolean: 1 t T TRUE true True.
bool ParseBoolTrue(std::string_view s);

}  // namespace veltrane::constant
