// The resource commands of the web UI (log target "resources").
#pragma once

#include "app/errors/app_error.h"
#include "app/resources/inventory.h"
#include "app/runtime/asio.h"
#include "app/shell/app.h"

#include <optional>
#include <string>

namespace tamrix::resources {

// The geodata base address: VELTRANE_GEO_BASE_URL without trailing "/",
// else the built-in one.
std::string GeoBaseUrl();

// "resources_update_geo": the named file or all three, one after another.
asio::awaitable<AppResult<ProviderUpdateReport>> UpdateGeo(AppHandle app, std::optional<std::string> name);

}  // namespace tamrix::resources
