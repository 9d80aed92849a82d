// The standard geodata loader: reads and decodes the whole file for every
// load.
#pragma once

#include "core/component/geodata/router/loader.h"

#include <string>

namespace veltrane::geodata::standard {

// The whole file, or the error of opening or reading it.
Result<std::vector<uint8_t>> ReadFile(const std::string& path);
// ReadFile of the home directory joined with name.
Result<std::vector<uint8_t>> ReadAsset(std::string_view name);

// "list %s not found" when no entry has the name (case ignored).
Result<std::vector<router::Domain>> loadSite(std::span<const uint8_t> geositeBytes, std::string_view list);
// "country %s not found" likewise.
Result<std::vector<router::CIDR>> loadIP(std::span<const uint8_t> geoipBytes, std::string_view country);

router::LoaderImplementationPtr New();

}  // namespace veltrane::geodata::standard
