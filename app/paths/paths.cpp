#include "app/paths/paths.h"

#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tamrix::paths {
namespace {

constexpr std::string_view kTarget = "veltrane_lib";

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool IsFile(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : p.substr(0, slash);
}

AppResult<std::string> PathOr(Expected<std::string, std::string> r) {
  if (!r) return Fail(AppError::Path(r.error()));
  return std::move(r).value();
}

}  // namespace

std::string_view DirKeyDebug(DirKey k) {
  static constexpr std::array<std::string_view, 6> kNames{"AppData", "Core", "Assets", "Work", "Logs", "Resource"};
  return kNames[static_cast<size_t>(k)];
}

Expected<std::string, std::string> AppDataDir(const App& app) {
  auto base = app.services().paths->RoamingDataDir();
  if (!base) return base;
  return Join(*base, app.context().identifier);
}

Expected<std::string, std::string> LogDir(const App& app) {
  auto base = app.services().paths->LocalDataDir();
  if (!base) return base;
  return Join(Join(*base, app.context().identifier), "logs");
}

Expected<std::string, std::string> WorkDir(const App& app) {
  auto d = AppDataDir(app);
  if (!d) return d;
  return Join(*d, "work");
}

Expected<std::string, std::string> AssetsDir(const App& app) {
  auto d = AppDataDir(app);
  if (!d) return d;
  return Join(*d, "assets");
}

AppResult<std::string> ResolveCoreBinaryPath(const App& app) {
  auto exe = app.services().paths->ExecutablePath();
  if (!exe) return Fail(AppError::Kernel("current_exe failed: " + exe.error()));
  std::string dir = Parent(*exe);
  if (dir.empty()) return Fail(AppError::Kernel("current_exe has no parent: " + DisplayPath(*exe)));
  std::vector<std::string> candidates = {Join(dir, "veltrane-core")};
#ifdef TAMRIX_DEV_CORE_DIR
  // A development build also finds the engine its own build tree placed.
  candidates.push_back(Join(TAMRIX_DEV_CORE_DIR, "binaries/veltrane-core-x86_64-unknown-linux-gnu"));
#endif
  for (const auto& c : candidates) {
    if (IsFile(c)) return c;
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + DisplayPath(c);
  return Fail(AppError::Kernel("kernel binary not found (tried " + tried + "); run `make sync-core` to populate it"));
}

AppResult<std::string> CoreDir(const App& app) {
  std::string bin;
  if (auto found = ResolveCoreBinaryPath(app)) {
    bin = *found;
  } else {
    auto exe = app.services().paths->ExecutablePath();
    if (!exe) return Fail(AppError::Kernel("current_exe failed: " + exe.error()));
    bin = *exe;
  }
  std::string parent = Parent(bin);
  if (parent.empty()) return Fail(AppError::Kernel("kernel path has no parent: " + DisplayPath(bin)));
  return parent;
}

AppResult<std::string> AppDirForKey(const App& app, DirKey key) {
  switch (key) {
    case DirKey::AppData:
      return PathOr(AppDataDir(app));
    case DirKey::Core:
      return CoreDir(app);
    case DirKey::Assets:
      return PathOr(AssetsDir(app));
    case DirKey::Work:
      return PathOr(WorkDir(app));
    case DirKey::Logs:
      return PathOr(LogDir(app));
    case DirKey::Resource:
      return PathOr(app.services().paths->ResourceDir());
  }
  return Fail(AppError::Internal("unknown directory key"));
}

AppResult<void> CreateDirAll(const std::string& dir) {
  if (dir.empty()) return {};
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(AppError::Io("create_dir_all", dir, std::error_code(e == EEXIST ? ENOTDIR : e, std::system_category())));
  }
  return {};
}

AppResult<void> InitDirs(const App& app) {
  for (auto r : {AppDataDir(app), AssetsDir(app), WorkDir(app), LogDir(app)}) {
    if (!r) return Fail(AppError::Path(r.error()));
    if (auto made = CreateDirAll(*r); !made) return made;
  }
  return {};
}

Expected<std::string, std::string> AppPathsJson(const App& app) {
  std::array<std::string, 6> dirs;
  const DirKey order[] = {DirKey::Resource, DirKey::AppData, DirKey::Core, DirKey::Assets, DirKey::Work, DirKey::Logs};
  for (size_t i = 0; i < 6; ++i) {
    auto d = AppDirForKey(app, order[i]);
    if (!d) {
      log::Error(kTarget, "app_paths failed", {{"error", d.error().Display()}});
      return Fail(d.error().Display());
    }
    if (!json::IsValidUtf8(*d)) return Fail(std::string("path contains invalid UTF-8 characters"));
    dirs[i] = std::move(d).value();
  }
  static constexpr std::string_view kFields[] = {"resource_dir", "app_data_dir", "core_dir",
                                                 "assets_dir",   "work_dir",     "log_dir"};
  json::Writer w;
  w.BeginObject();
  for (size_t i = 0; i < 6; ++i) w.Key(kFields[i]).String(dirs[i]);
  w.EndObject();
  return w.Take();
}

AppResult<void> OpenAppDir(const App& app, DirKey key) {
  auto dir = AppDirForKey(app, key);
  if (!dir) {
    log::Error(kTarget, "open_app_dir: resolve failed",
               {{"error", dir.error().Display()}, {"key", std::string(DirKeyDebug(key))}});
    return Fail(std::move(dir).error());
  }
  std::string text = json::Utf8Lossy(*dir);
  auto opened = app.services().opener->Open(text);
  if (!opened) {
    auto err = AppError::Opener(text, opened.error());
    log::Error(kTarget, "open_app_dir failed", {{"error", err.Display()}, {"path", text}});
    return Fail(std::move(err));
  }
  return {};
}

}  // namespace tamrix::paths
