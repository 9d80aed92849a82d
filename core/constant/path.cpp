#include "core/constant/path.h"

#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>

namespace veltrane::constant {

const Error ErrNotSafePathKind = Error::New("path is not subpath of home directory or SAFE_PATHS");

std::string NotSafePathError::Message() const {
  return fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", Path,
                     textfmt::ListV(SafePaths));
}

Error NotSafePathError::ToError() const { return Error::WithCause(Message(), ErrNotSafePathKind); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drop the separator before the removed element too.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  if (joined.empty()) return {};
  return CleanPath(joined);
}

std::optional<std::string> RelPath(std::string_view base_in, std::string_view target_in) {
  std::string base = CleanPath(base_in);
  const std::string targ = CleanPath(target_in);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return std::nullopt;

  // Walk both to the first element where they differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Climb out of the rest of base, then descend into the rest of target.
    const size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsLocalPath(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  const std::string clean = CleanPath(p);
  return !(clean == ".." || clean.rfind("../", 0) == 0);
}

std::vector<std::string> SplitSafePaths(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '"') {
      quoted = !quoted;
    } else if (list[i] == ':' && !quoted) {
      pieces.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(list.substr(start));
  for (std::string_view piece : pieces) {
    std::string s;
    for (char c : piece) {
      if (c != '"') s.push_back(c);
    }
    const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = s.size();
    while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
    if (e > b) out.push_back(s.substr(b, e - b));
  }
  return out;
}

bool ParseBoolTrue(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

namespace {

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string CurrentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

PathSettings::PathSettings() : PathSettings(ProcessEnv, CurrentDir()) {}

PathSettings::PathSettings(const EnvLookup& env, std::string cwd) {
  // The user's profile directory is $HOME; without one, the current directory.
  std::string user_home = env("HOME").value_or("");
  if (user_home.empty()) user_home = std::move(cwd);

  allow_unsafe_path_ = ParseBoolTrue(env("SKIP_SAFE_PATH_CHECK").value_or(""));

  std::string home = JoinPath({user_home, ".config", "kelvan"});
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    // Set, even to an empty value, it decides instead.
    if (auto xdg = env("XDG_CONFIG_HOME")) home = JoinPath({*xdg, "kelvan"});
  }
  home_dir_.Store(std::move(home));

  if (auto list = env("SAFE_PATHS")) safe_paths_ = SplitSafePaths(*list);
  config_file_.Store("config.yaml");
}

std::string PathSettings::Resolve(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return JoinPath({HomeDir(), path});
}

std::vector<std::string> PathSettings::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

bool PathSettings::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  const std::string p = Resolve(path);
  for (const auto& root : SafePaths()) {
    auto rel = RelPath(root, p);
    if (rel && IsLocalPath(*rel)) return true;
  }
  return false;
}

NotSafePathError PathSettings::ErrNotSafePath(std::string_view path) const {
  return NotSafePathError{std::string(path), SafePaths()};
}

std::string PathSettings::GetPathByHash(std::string_view folder, std::string_view data) const {
  return JoinPath({HomeDir(), folder, utils::MakeHash(data).String()});
}

std::string PathSettings::Cache() const { return JoinPath({HomeDir(), "cache.db"}); }

std::string PathSettings::GetAssetLocation(std::string_view name) const { return JoinPath({HomeDir(), name}); }

std::optional<std::string> PathSettings::FindAsset(std::initializer_list<std::string_view> names,
                                                   bool* unlisted) const {
  namespace fs = std::filesystem;
  *unlisted = false;
  std::error_code ec;
  fs::directory_iterator it(HomeDir(), ec);
  if (ec) {
    *unlisted = true;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // A symbolic link counts by itself, not by what it points to.
    bool dir = it->symlink_status(sec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), dir);
  }
  if (ec) {
    *unlisted = true;
    return std::nullopt;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, dir] : entries) {
    if (dir) continue;
    for (std::string_view want : names) {
      if (EqualFoldASCII(name, want)) return name;
    }
  }
  return std::nullopt;
}

std::string PathSettings::MMDB() const {
  bool unlisted = false;
  auto found = FindAsset({"Country.mmdb", "geoip.db", "geoip.orbisdb"}, &unlisted);
  if (unlisted) return {};
  if (!found) return JoinPath({HomeDir(), "geoip.orbisdb"});
  geoip_file_.Store(*found);
  return JoinPath({HomeDir(), *found});
}

std::string PathSettings::ASN() const {
  bool unlisted = false;
  auto found = FindAsset({"ASN.mmdb"}, &unlisted);
  if (unlisted) return {};
  if (!found) return JoinPath({HomeDir(), ASNFileName()});
  asn_file_.Store(*found);
  return JoinPath({HomeDir(), *found});
}

std::string PathSettings::BundleMRS() const {
  bool unlisted = false;
  auto found = FindAsset({"BundleMRS.7z"}, &unlisted);
  if (unlisted) return {};
  if (!found) return JoinPath({HomeDir(), BundleFileName()});
  bundle_file_.Store(*found);
  return JoinPath({HomeDir(), *found});
}

std::string PathSettings::GeoIP() const {
  bool unlisted = false;
  auto found = FindAsset({"GeoIP.dat"}, &unlisted);
  if (unlisted) return {};
  if (!found) return JoinPath({HomeDir(), "GeoIP.dat"});
  geoip_file_.Store(*found);
  return JoinPath({HomeDir(), *found});
}

std::string PathSettings::GeoSite() const {
  bool unlisted = false;
  auto found = FindAsset({"GeoSite.dat"}, &unlisted);
  if (unlisted) return {};
  if (!found) return JoinPath({HomeDir(), "GeoSite.dat"});
  geosite_file_.Store(*found);
  return JoinPath({HomeDir(), *found});
}

PathSettings& Path() {
  static PathSettings settings;
  return settings;
}

void SetHomeDir(std::string dir) { Path().SetHomeDir(std::move(dir)); }
void SetConfig(std::string file) { Path().SetConfig(std::move(file)); }

}  // namespace veltrane::constant
