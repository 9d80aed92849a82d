// The rule lines read from rule-provider files, by provider name, valid
// while the file's modification time is unchanged. Registered empty at
// set-up; never written to disk, never bounded.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamrix {
class App;
}

namespace tamrix::resources {

using RuleList = std::shared_ptr<const std::vector<std::string>>;

class ProviderCache {
 public:
  // The stored list when its entry was read at exactly modified_ms.
  RuleList Lookup(std::string_view name, int64_t modified_ms) const;
  void Store(std::string name, RuleList rules, int64_t modified_ms);
  void Remove(std::string_view name);

 private:
  struct Entry {
    RuleList rules;
    int64_t modified_ms = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

// The registered cache; a lookup before set-up is a programming error and
// stops the program with a message naming the type.
std::shared_ptr<ProviderCache> ProviderCacheState(App& app);

}  // namespace tamrix::resources
