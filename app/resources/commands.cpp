#include "app/resources/commands.h"

#include "app/config/settings.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/paths/paths.h"
#include "app/reload/reload.h"
#include "app/resources/cache.h"
#include "app/resources/download.h"
#include "app/resources/files.h"
#include "app/resources/rule_lines.h"
#include "app/resources/views.h"
#include "app/runtime/task.h"
#include "app/subscription/merge_sections.h"

#include <cstdlib>
#include <deque>
#include <mutex>

namespace tamrix::resources {

namespace {

constexpr std::string_view kTarget = "resources";
constexpr std::string_view kDefaultGeoBase = "https://geodata.veltrane.net/latest";

std::string NotFound(const std::string& name) { return "未在订阅配置中找到规则集: " + name; }

asio::awaitable<std::optional<std::string>> MergedText(AppHandle app) {
  auto link = app->state().Get<reload::SyncLink>();
  if (!link) co_return std::nullopt;
  auto op = link->CurrentMergedYaml();
  co_return co_await std::move(op);
}

std::string UnavailableView(const std::string& name) {
  json::Writer w;
  w.BeginObject().Key("name").String(name).Key("available").Bool(false).Key("total").Uint(0).Key("matched").Uint(0);
  w.Key("truncated").Bool(false).Key("rules").BeginArray().EndArray().Key("sizeBytes").Null().Key("modifiedMs").Null();
  w.EndObject();
  return w.Take();
}

// What the inventory of an update reply shows: no proxy-group fallback.
asio::awaitable<ResourceInventory> FreshInventory(AppHandle app, std::string work) {
  auto read = MergedText(app);
  auto text = co_await std::move(read);
  ResourceInventory inv;
  inv.geo = GeoEntries(work);
  auto blocks = BuildInventory(text, work);
  inv.providers = std::move(blocks.providers);
  inv.proxy_groups = std::move(blocks.proxy_groups);
  co_return inv;
}

// The outcomes of one update's tasks in the order they finish.
struct Finished {
  struct Item {
    std::string name;
    std::optional<AppResult<uint64_t>> result;  // none: the task failed to run
    std::string join_error;
  };
  std::mutex mu;
  std::deque<Item> items;
  runtime::Notifier done;

  void Push(Item i) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(i));
    }
    done.Notify();
  }
  std::optional<Item> Pop() {
    std::lock_guard lk(mu);
    if (items.empty()) return std::nullopt;
    Item i = std::move(items.front());
    items.pop_front();
    return i;
  }
};

asio::awaitable<void> ProviderTask(AppHandle app, ProviderFileEntry entry, std::string work,
                                   std::shared_ptr<runtime::Semaphore> permits, std::shared_ptr<Finished> out) {
  std::string name = entry.name;
  try {
    auto task = DownloadProviderTask(app, std::move(entry), std::move(work), std::move(permits));
    auto r = co_await std::move(task);
    out->Push({std::move(r.name), std::move(r.result), {}});
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    out->Push({name, std::nullopt, e.what()});
  } catch (const std::exception& e) {
    out->Push({name, std::nullopt, e.what()});
  }
}

}  // namespace

std::string GeoBaseUrl() {
  const char* v = std::getenv("VELTRANE_GEO_BASE_URL");
  std::string_view s = v && json::IsValidUtf8(v) ? std::string_view(v) : std::string_view();
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s.empty() ? kDefaultGeoBase : s);
}

asio::awaitable<AppResult<std::string>> ReadProvider(AppHandle app, std::string name, std::optional<std::string> query,
                                                     std::optional<uint64_t> limit) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return Fail(AppError::Path(work.error()));
  auto read = MergedText(app);
  auto text = co_await std::move(read);
  if (!text) co_return Fail(AppError::Internal(NotFound(name)));
  auto root = ParseConfigYamlRoot(*text);
  if (!root.ok() || !root->rule_providers) co_return Fail(AppError::Internal(NotFound(name)));
  auto it = root->rule_providers->find(name);
  if (it == root->rule_providers->end() || !it->second.path) co_return Fail(AppError::Internal(NotFound(name)));

  auto file = ContainedProviderFile(*work, *it->second.path);
  auto cache = ProviderCacheState(*app);
  auto meta = file ? StatFile(*file) : std::nullopt;
  if (!meta || !meta->modified_ms) co_return UnavailableView(name);
  RuleList rules = cache->Lookup(name, *meta->modified_ms);
  if (!rules) {
    auto content = ReadUtf8File(*file);
    if (!content) co_return UnavailableView(name);
    rules = std::make_shared<const std::vector<std::string>>(RuleSetLines(*content));
    cache->Store(name, rules, *meta->modified_ms);
  }
  auto f = FilterRuleLines(*rules, query, EffectiveLimit(limit));
  json::Writer w;
  w.BeginObject().Key("name").String(name).Key("available").Bool(true).Key("total").Uint(rules->size());
  w.Key("matched").Uint(f.matched).Key("truncated").Bool(f.matched > f.entries.size());
  w.Key("rules").Raw(RuleEntriesJson(f.entries)).Key("sizeBytes").Uint(meta->size);
  w.Key("modifiedMs").Int(*meta->modified_ms).EndObject();
  co_return w.Take();
}

asio::awaitable<std::string> ReadDefaultRules(AppHandle app, std::optional<std::string> query,
                                              std::optional<uint64_t> limit) {
  std::optional<int64_t> last_synced;
  std::optional<std::string> raw;
  if (auto link = app->state().Get<reload::SyncLink>()) {
    auto when = link->LastSyncedAtMs();
    last_synced = co_await std::move(when);
    auto text = link->CurrentRawYaml();
    raw = co_await std::move(text);
  }
  bool master = true;
  std::vector<std::string> disabled;
  if (auto settings = app->state().Get<config::SettingsState>()) {
    std::lock_guard lk(settings->mu);
    master = settings->doc.subscription_rules.master_enabled;
    disabled = settings->doc.subscription_rules.disabled_lines;
  }
  std::vector<std::string> system;
  if (auto host = reload::PanelUrlHost(*app); host && subscription::HostFitsRuleLine(*host))
    system.push_back(subscription::DirectRuleForHost(*host));

  std::vector<std::string> lines;
  if (raw) {
    auto root = ParseRulesRoot(*raw);
    if (!root.ok()) {
      log::Warn(kTarget, "yaml parse failed; treating as no inline rules", {{"error", root.error()}});
    } else if (root->rules) {
      lines = std::move(*root->rules);
    }
  }
  auto f = FilterRuleLines(lines, query, EffectiveLimit(limit));
  json::Writer w;
  w.BeginObject().Key("available").Bool(raw.has_value()).Key("total").Uint(lines.size()).Key("matched").Uint(f.matched);
  w.Key("truncated").Bool(f.matched > f.entries.size()).Key("rules").Raw(RuleEntriesJson(f.entries));
  w.Key("lastSyncedMs");
  if (last_synced) {
    w.Int(*last_synced);
  } else {
    w.Null();
  }
  w.Key("master").Bool(master).Key("disabledLines").BeginArray();
  for (const auto& l : disabled) w.String(l);
  w.EndArray().Key("systemRules").BeginArray();
  for (const auto& l : system) w.String(l);
  w.EndArray().EndObject();
  co_return w.Take();
}

asio::awaitable<AppResult<ResourceInventory>> Inventory(AppHandle app) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return Fail(AppError::Path(work.error()));
  auto build = FreshInventory(app, *work);
  ResourceInventory inv = co_await std::move(build);
  if (inv.proxy_groups.empty()) {
    if (auto settings = app->state().Get<config::SettingsState>()) {
      std::lock_guard lk(settings->mu);
      inv.proxy_groups = settings->doc.last_known_proxy_groups;
    }
  }
  co_return inv;
}

asio::awaitable<AppResult<ProviderUpdateReport>> UpdateProviders(AppHandle app, std::optional<std::string> name) {
  auto work = paths::WorkDir(*app);
  if (!work) co_return Fail(AppError::Path(work.error()));
  auto read = MergedText(app);
  auto text = co_await std::move(read);
  std::vector<ProviderFileEntry> entries;
  if (text) {
    auto root = ParseConfigYamlRoot(*text);
    if (!root.ok()) {
      log::Warn(kTarget, "yaml parse failed; treating as no providers", {{"error", root.error()}});
    } else if (root->rule_providers) {
      for (const auto& [n, p] : *root->rule_providers) entries.push_back(InspectProviderFile(n, p, *work));
    }
  }
  std::vector<ProviderFileEntry> selected;
  for (auto& e : entries) {
    if (name ? e.name == *name : !e.is_file) selected.push_back(std::move(e));
  }
  if (name && selected.empty()) co_return Fail(AppError::Internal(NotFound(*name)));

  auto permits = std::make_shared<runtime::Semaphore>(8);
  auto finished = std::make_shared<Finished>();
  ProviderUpdateReport report;
  {
    runtime::TaskSet tasks(app->runtime().Executor());
    for (auto& e : selected) {
      std::string task_name = "provider download " + e.name;
      tasks.Spawn(ProviderTask(app, std::move(e), *work, permits, finished), std::move(task_name));
    }
    auto cache = ProviderCacheState(*app);
    for (size_t taken = 0; taken < selected.size();) {
      uint64_t seen = finished->done.Version();
      auto item = finished->Pop();
      if (!item) {
        auto wait = finished->done.WaitPast(seen);
        co_await std::move(wait);
        continue;
      }
      ++taken;
      if (!item->result) {
        log::Error(kTarget, "provider task join failed", {{"error", item->join_error}});
        report.failures.push_back({"(internal)", "task join: " + item->join_error});
      } else if (*item->result) {
        cache->Remove(item->name);
      } else {
        std::string msg = item->result->error().Display();
        log::Warn(kTarget, "provider download failed", {{"name", item->name}, {"error", msg}});
        report.failures.push_back({item->name, std::move(msg)});
      }
    }
  }
  auto build = FreshInventory(app, *work);
  report.inventory = co_await std::move(build);
  co_return report;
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
      std::string kind = row->local_name == "geosite.dat" ? "geosite" : row->local_name == "ASN.mmdb" ? "asn" : "mmdb";
      CheckFn check = [app, kind](std::string path) { return CheckGeoWithEngine(app, kind, std::move(path)); };
      auto dl = DownloadToFile(app, std::move(url), *work + "/" + std::string(row->local_name), std::move(progress),
                               std::move(check));
      r = co_await std::move(dl);
    }
    if (!r) {
      std::string text = r.error().Display();
      log::Warn(kTarget, "geo download failed", {{"name", n}, {"error", text}});
      report.failures.push_back({n, std::move(text)});
    }
  }
  auto build = FreshInventory(app, *work);
  report.inventory = co_await std::move(build);
  co_return report;
}

}  // namespace tamrix::resources
