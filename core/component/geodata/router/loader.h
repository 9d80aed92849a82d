// What a geodata loader does: read one list out of a GeoSite file or one
// country out of a GeoIP file, given the file's bytes or its name in the
// home directory. The loaders themselves live in geodata/standard and
// geodata/memconservative; geodata keeps the registry of them.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/geodata/router/config.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::geodata::router {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> geoipBytes, std::string_view country) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> geositeBytes,
                                                      std::string_view list) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) = 0;
};
using LoaderImplementationPtr = std::shared_ptr<LoaderImplementation>;

// ASCII letters compared without regard to case, as list names and
// country codes are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace veltrane::geodata::router
