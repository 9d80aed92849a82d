#include "app/resources/commands.h"

#include "app/json/utf8.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/resources/download.h"

#include <cstdlib>

namespace tamrix::resources {

namespace {

constexpr std::string_view kTarget = "resources";
constexpr std::string_view kDefaultGeoBase = "https://geodata.veltrane.net/latest";

}  // namespace

std::string GeoBaseUrl() {
  const char* v = std::getenv("VELTRANE_GEO_BASE_URL");
  std::string_view s = v && json::IsValidUtf8(v) ? std::string_view(v) : std::string_view();
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s.empty() ? kDefaultGeoBase : s);
}

asio::awaitable<AppResult<ProviderUpdateReport>> UpdateGeo(AppHandle app, std::optional<std::string> name) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return Fail(AppError::Path(work.error()));
  std::vector<std::string> names;
  if (name) {
    names.push_back(*name);
  } else {
    for (const auto& g : GEO_FILES) names.emplace_back(g.local_name);
  }
  ProviderUpdateReport report;
  for (const auto& n : names) {
    const GeoFile* row = nullptr;
    for (const auto& g : GEO_FILES) {
      if (g.local_name == n) row = &g;
    }
    AppResult<uint64_t> r = Fail(AppError::Internal("unknown geo file: " + n));
    if (row) {
      std::string url = GeoBaseUrl() + "/" + std::string(row->remote_name);
      AppHandle emit_app = app;
      ProgressFn progress = [emit_app, n](uint64_t d, std::optional<uint64_t> t) { EmitGeoProgress(*emit_app, n, d, t); };
      auto dl = DownloadToFile(app, std::move(url), *work + "/" + std::string(row->local_name), std::move(progress));
      r = co_await std::move(dl);
    }
    if (!r) {
      std::string text = r.error().Display();
      log::Warn(kTarget, "geo download failed", {{"name", n}, {"error", text}});
      report.failures.push_back({n, std::move(text)});
    }
  }
  report.inventory.geo = GeoEntries(*work);
  co_return report;
}

}  // namespace tamrix::resources
