// One registry per kind of pluggable thing (proxy types, inbound types,
// rule types, group types, share-link schemes): a table of factories by
// configuration name. An implementation registers itself with one line
// beside its code:
//
//   VELTRANE_REGISTER(adapter::ProxyKind, "http", MakeConstructor<HTTPOutboundOption>(NewHTTPOutbound));
//
// The line runs during static initialisation, so the unit that holds it is
// linked whole (veltrane_unit(... REGISTERS) in cmake/Veltrane.cmake);
// otherwise the linker would drop the unreferenced object and the name
// would silently be unknown.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::registry {

// Kind is a tag type naming the factory type: struct ProxyKind { using Factory = ...; };
template <typename Kind>
class Table {
 public:
  using Factory = typename Kind::Factory;

  // Adds name, or replaces what an earlier registration of it holds.
  static void Add(std::string name, Factory factory) {
    Table& t = Get();
    std::unique_lock lock(t.mu_);
    t.items_.insert_or_assign(std::move(name), std::move(factory));
  }

  // The factory of name (compared exactly), copied out so that the caller
  // runs it without the table's lock.
  static std::optional<Factory> Find(std::string_view name) {
    Table& t = Get();
    std::shared_lock lock(t.mu_);
    auto it = t.items_.find(name);
    if (it == t.items_.end()) return std::nullopt;
    return it->second;
  }

  static bool Has(std::string_view name) {
    Table& t = Get();
    std::shared_lock lock(t.mu_);
    return t.items_.find(name) != t.items_.end();
  }

  // Every registered name, in order.
  static std::vector<std::string> Names() {
    Table& t = Get();
    std::shared_lock lock(t.mu_);
    std::vector<std::string> out;
    out.reserve(t.items_.size());
    for (const auto& [name, _] : t.items_) out.push_back(name);
    return out;
  }

 private:
  // Built on first use, so registrations in any translation unit find it
  // whatever the order of static initialisation.
  static Table& Get() {
    static Table* t = new Table();  // never destroyed: lookups may run during exit
    return *t;
  }

  std::shared_mutex mu_;
  std::map<std::string, Factory, std::less<>> items_;
};

}  // namespace veltrane::registry

#define VELTRANE_REGISTRY_CAT2(a, b) a##b
#define VELTRANE_REGISTRY_CAT(a, b) VELTRANE_REGISTRY_CAT2(a, b)

// Registers a factory under name in Kind's table at start-up.
#define VELTRANE_REGISTER(Kind, name, ...)                                                 \
  [[maybe_unused]] static const bool VELTRANE_REGISTRY_CAT(veltrane_registration_, __COUNTER__) = \
      (::veltrane::registry::Table<Kind>::Add(name, __VA_ARGS__), true)
