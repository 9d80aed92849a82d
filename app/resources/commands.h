// The resource commands of the web UI (log target "resources"). They read
// the composed engine configuration only through the sync link's merged
// text, and degrade instead of failing: a missing or unreadable file or an
// undecodable configuration gives null values or empty lists.
#pragma once

#include "app/errors/app_error.h"
#include "app/resources/inventory.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tamrix::resources {

// The geodata base address: VELTRANE_GEO_BASE_URL without trailing "/",
// else the built-in one.
std::string GeoBaseUrl();

// "resources_read_provider": the ProviderRulesView JSON.
asio::awaitable<AppResult<std::string>> ReadProvider(AppHandle app, std::string name, std::optional<std::string> query,
                                                     std::optional<uint64_t> limit);
// "resources_read_default_rules": the DefaultRulesView JSON.
asio::awaitable<std::string> ReadDefaultRules(AppHandle app, std::optional<std::string> query,
                                              std::optional<uint64_t> limit);
// "resources_inventory", with the saved proxy-group names as fallback.
asio::awaitable<AppResult<ResourceInventory>> Inventory(AppHandle app);
// "resources_update_providers": every provider not of type "file", or the
// named one; at most 8 downloads at a time.
asio::awaitable<AppResult<ProviderUpdateReport>> UpdateProviders(AppHandle app, std::optional<std::string> name);
// "resources_update_geo": the named file or all three, one after another.
asio::awaitable<AppResult<ProviderUpdateReport>> UpdateGeo(AppHandle app, std::optional<std::string> name);

}  // namespace tamrix::resources
