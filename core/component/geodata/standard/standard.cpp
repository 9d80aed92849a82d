#include "core/component/geodata/standard/standard.h"

#include "core/constant/path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::geodata::standard {

namespace {

class standardLoader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) override {
    return loadIP(b, country);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view country) override {
    auto b = ReadAsset(filename);
    if (!b) return Error::Format("failed to open file: {}, base error: {}", filename, b.error().Message());
    return loadIP(*b, country);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) override {
    return loadSite(b, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view list) override {
    auto b = ReadAsset(filename);
    if (!b) return Error::Format("failed to open file: {}, base error: {}", filename, b.error().Message());
    return loadSite(*b, list);
  }
};

Error SysError(const char* what, const std::string& path) {
  return Error::WithCause(fmt::format("{} {}: {}", what, path, std::strerror(errno)),
                          Error(std::error_code(errno, std::generic_category())));
}

}  // namespace

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  std::vector<uint8_t> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<std::vector<uint8_t>> ReadAsset(std::string_view name) {
  return ReadFile(constant::Path().HomeDir() + "/" + std::string(name));
}

Result<std::vector<router::Domain>> loadSite(std::span<const uint8_t> geositeBytes, std::string_view list) {
  router::GeoSiteList sites;
  if (Error e = router::Unmarshal(geositeBytes, &sites)) return e;
  for (auto& s : sites.entry) {
    if (router::EqualFold(s.country_code, list)) return std::move(s.domain);
  }
  return Error::Format("list {} not found", list);
}

Result<std::vector<router::CIDR>> loadIP(std::span<const uint8_t> geoipBytes, std::string_view country) {
  router::GeoIPList ips;
  if (Error e = router::Unmarshal(geoipBytes, &ips)) return e;
  for (auto& g : ips.entry) {
    if (router::EqualFold(g.country_code, country)) return std::move(g.cidr);
  }
  return Error::Format("country {} not found", country);
}

router::LoaderImplementationPtr New() {
  static auto shared = std::make_shared<standardLoader>();
  return shared;
}

}  // namespace veltrane::geodata::standard
