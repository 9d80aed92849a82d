// The memory-conservative geodata loader: walks the file entry by entry
// through a 16 KiB buffer, reads only each entry's name, skips the others
// without copying them, and decodes only the wanted entry. A file it
// cannot walk (damaged, or with fields in another order) is read whole
// instead, with a warning.
#pragma once

#include "core/component/geodata/router/loader.h"

#include <map>
#include <string>

namespace veltrane::geodata::memconservative {

// The decoder's errors, compared by identity.
extern const Error errFailedToReadBytes;            // "failed to read bytes"
extern const Error errFailedToReadExpectedLenBytes;  // "failed to read expected length of bytes"
extern const Error errInvalidGeodataFile;            // "invalid geodata file"
extern const Error errInvalidGeodataVarintLength;    // "invalid geodata varint length"
extern const Error errCodeNotFound;                  // "code not found"

// The serialised bytes of the entry named code (case ignored) in the file
// at path.
Result<std::vector<uint8_t>> Decode(const std::string& path, std::string_view code);

class GeoIPCache {
 public:
  const router::GeoIP* Get(const std::string& key) const;
  // The country's record from the file (a name in the home directory).
  Result<router::GeoIP> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, router::GeoIP> m_;
};

class GeoSiteCache {
 public:
  const router::GeoSite* Get(const std::string& key) const;
  Result<router::GeoSite> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, router::GeoSite> m_;
};

// A new loader with empty caches on every call.
router::LoaderImplementationPtr New();

}  // namespace veltrane::geodata::memconservative
