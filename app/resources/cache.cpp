#include "app/resources/cache.h"

#include "app/shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tamrix::resources {

RuleList ProviderCache::Lookup(std::string_view name, int64_t modified_ms) const {
  std::shared_lock lk(mu_);
  auto it = map_.find(name);
  if (it == map_.end() || it->second.modified_ms != modified_ms) return nullptr;
  return it->second.rules;
}

void ProviderCache::Store(std::string name, RuleList rules, int64_t modified_ms) {
  std::unique_lock lk(mu_);
  map_.insert_or_assign(std::move(name), Entry{std::move(rules), modified_ms});
}

void ProviderCache::Remove(std::string_view name) {
  std::unique_lock lk(mu_);
  if (auto it = map_.find(name); it != map_.end()) map_.erase(it);
}

std::shared_ptr<ProviderCache> ProviderCacheState(App& app) {
  auto c = app.state().Get<ProviderCache>();
  if (!c) {
    std::fprintf(stderr, "state() called before manage() for tamrix::resources::ProviderCache\n");
    std::abort();
  }
  return c;
}

}  // namespace tamrix::resources
