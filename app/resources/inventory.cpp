#include "app/resources/inventory.h"

#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/resources/files.h"
#include "app/resources/views.h"

namespace tamrix::resources {

std::vector<GeoFileEntry> GeoEntries(const std::string& work_dir) {
  std::vector<GeoFileEntry> out;
  for (const auto& g : GEO_FILES) {
    GeoFileEntry e{std::string(g.local_name), std::string(g.desc), false, std::nullopt, std::nullopt};
    if (auto m = StatFile(work_dir + "/" + std::string(g.local_name))) {
      e.exists = true;
      e.size_bytes = m->size;
      e.modified_ms = m->modified_ms;
    }
    out.push_back(std::move(e));
  }
  return out;
}

ProviderFileEntry InspectProviderFile(const std::string& name, const YamlProvider& p, const std::string& work_dir) {
  ProviderFileEntry e;
  e.name = name;
  e.is_file = p.type && *p.type == "file";
  e.behavior = p.behavior;
  e.url = p.url;
  e.path = p.path;
  e.interval_secs = p.interval;
  if (!p.path) return e;
  auto file = ContainedProviderFile(work_dir, *p.path);
  if (!file) return e;
  auto meta = StatFile(*file);
  if (!meta) return e;
  e.size_bytes = meta->size;
  e.modified_ms = meta->modified_ms;
  if (auto text = ReadUtf8File(*file)) e.rules_count = RuleSetCount(*text);
  return e;
}

InventoryBlocks BuildInventory(const std::optional<std::string>& text, const std::string& work_dir) {
  InventoryBlocks out;
  if (!text) return out;
  auto root = ParseCombinedRoot(*text);
  if (!root.ok()) {
    log::Warn("resources", "yaml parse failed; treating as empty inventory blocks", {{"error", root.error()}});
    return out;
  }
  if (root->rule_providers) {
    for (const auto& [name, p] : *root->rule_providers) out.providers.push_back(InspectProviderFile(name, p, work_dir));
  }
  if (root->proxy_groups) {
    for (const auto& g : *root->proxy_groups) {
      if (g.name && !g.name->empty()) out.proxy_groups.push_back(*g.name);
    }
  }
  return out;
}

namespace {

template <typename T>
void Opt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else if constexpr (std::is_signed_v<T>) {
    w.Int(*v);
  } else {
    w.Uint(*v);
  }
}

void WriteInventory(json::Writer& w, const ResourceInventory& inv) {
  w.BeginObject().Key("geo").BeginArray();
  for (const auto& g : inv.geo) {
    w.BeginObject().Key("name").String(g.name).Key("desc").String(g.desc).Key("exists").Bool(g.exists);
    Opt(w, "sizeBytes", g.size_bytes);
    Opt(w, "modifiedMs", g.modified_ms);
    w.EndObject();
  }
  w.EndArray().Key("providers").BeginArray();
  for (const auto& p : inv.providers) {
    w.BeginObject().Key("name").String(p.name).Key("kind").String(p.is_file ? "file" : "http");
    Opt(w, "behavior", p.behavior);
    Opt(w, "url", p.url);
    Opt(w, "path", p.path);
    Opt(w, "intervalSecs", p.interval_secs);
    Opt(w, "sizeBytes", p.size_bytes);
    Opt(w, "modifiedMs", p.modified_ms);
    Opt(w, "rulesCount", p.rules_count);
    w.EndObject();
  }
  w.EndArray().Key("proxyGroups").BeginArray();
  for (const auto& n : inv.proxy_groups) w.String(n);
  w.EndArray().EndObject();
}

}  // namespace

std::string InventoryJson(const ResourceInventory& inv) {
  json::Writer w;
  WriteInventory(w, inv);
  return w.Take();
}

std::string ReportJson(const ProviderUpdateReport& r) {
  json::Writer w;
  w.BeginObject().Key("inventory");
  WriteInventory(w, r.inventory);
  w.Key("failures").BeginArray();
  for (const auto& f : r.failures) w.BeginObject().Key("name").String(f.name).Key("message").String(f.message).EndObject();
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace tamrix::resources
