// GeoSite and GeoIP files are downloaded: the protocol-buffer reader, the
// memory-conservative walk over a file and the matcher builders must hold
// on any bytes.
#include "core/component/geodata/memconservative/memconservative.h"
#include "core/component/geodata/router/condition.h"
#include "core/component/geodata/router/config.h"
#include "core/component/geodata/standard/standard.h"
#include "core/log/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace veltrane::geodata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (veltrane::log::SetLevel(veltrane::log::LogLevel::kSilent), true);
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  router::GeoSiteList sites;
  if (!router::Unmarshal(in, &sites)) {
    for (const auto& s : sites.entry) {
      if (auto m = router::NewSuccinctMatcherGroup(s.domain)) (void)(*m)->ApplyDomain("a.example.com");
      if (auto m = router::NewMphMatcherGroup(s.domain)) (void)(*m)->ApplyDomain("a.example.com");
    }
  }
  router::GeoIPList ips;
  if (!router::Unmarshal(in, &ips)) {
    for (const auto& g : ips.entry) {
      if (auto m = router::NewGeoIPMatcher(g.cidr)) (void)(*m)->Match(*veltrane::netip::IPAddr::Parse("10.0.0.1"));
    }
  }

  // The walk reads a file; a memory file stands in for it.
  static int fd = memfd_create("geodata", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  lseek(fd, 0, SEEK_SET);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const char* code : {"cn", "CN", ""}) {
    auto walked = memconservative::Decode(path, code);
    if (walked) {
      router::GeoSite one;
      (void)router::Unmarshal(*walked, &one);
    }
    (void)standard::loadSite(in, code);
  }
  return 0;
}
