// The geodata behind GEOSITE, GEOIP and ASN rules: making sure the data
// files are present and readable before the first rule is built
// (downloading a missing or unreadable one), the named loaders that read
// one list or country from a file, and caches of the matchers built from
// them that share one load among concurrent callers.
#pragma once

#include "core/common/errors/error.h"
#include "core/component/geodata/router/condition.h"
#include "core/component/geodata/router/loader.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::geodata {

// Settings, written by the configuration apply.
void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" is stored as "memconservative"; any other word as it is.
void SetLoader(std::string name);
std::string LoaderName();
// "mph" and "hybrid" are stored as "mph", anything else as "succinct".
void SetSiteMatcher(std::string name);
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetGeoSiteUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetASNUrl(std::string url);
std::string GeoIpUrl();
std::string GeoSiteUrl();
std::string MmdbUrl();
std::string ASNUrl();

// Whether a rule has asked for the file since the process started; the
// updater refreshes only these.
bool GeoSiteEnable();
bool GeoIpEnable();
bool ASNEnable();

// Make the file available: download it when missing, test it once, and
// replace it when the test fails. Errors name the file and the cause.
Error InitGeoSite();
Error InitGeoIP();
Error InitASN();

// A test load of the GeoSite or GeoIP file of that name ("not support
// name" for another).
Error Verify(std::string_view name);

// The matcher of a GeoSite code: "[!]list[@attr...]". Fails with "country
// code could not be empty", "empty listname in rule: %s" or the loader's
// and builder's errors.
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
// The matcher of a GeoIP code: "[!]country".
Result<router::IPRangeMatcherPtr> LoadGeoIPMatcher(std::string_view code);

void ClearGeoSiteCache();
void ClearGeoIPCache();

// A loader: the four operations of its implementation, plus the loads from
// the current GeoSite and GeoIP files.
class Loader {
 public:
  explicit Loader(router::LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view country);
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list);
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) {
    return impl_->LoadIPByBytes(b, country);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view country) {
    return impl_->LoadIPByPath(file, country);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) {
    return impl_->LoadSiteByBytes(b, list);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) {
    return impl_->LoadSiteByPath(file, list);
  }

 private:
  router::LoaderImplementationPtr impl_;
};

// A new loader of the registered name ("standard", "memconservative");
// "unable to locate GeoData loader %s" otherwise.
Result<std::shared_ptr<Loader>> GetGeoDataLoader(std::string_view name);
void RegisterLoader(std::string name, std::function<router::LoaderImplementationPtr()> make);

// GET of url into path within 90 s. A status outside 2xx, a failed
// transfer, or content that fails check (given the temporary file's path)
// is an error and leaves path as it was: the body goes to path + ".tmp",
// which replaces path only when complete and checked. Hosts under
// ".invalid" fail at once.
Error downloadToPath(const std::string& url, const std::string& path,
                     const std::function<Error(const std::string& tmpPath)>& check = nullptr);

struct BooleanMatcher {
  std::string name;
  // Whether one of the record's attributes has this key (case ignored).
  bool Match(const router::Domain& d) const;
};
struct AttributeList {
  std::vector<BooleanMatcher> matcher;
  // The names joined by ",".
  std::string String() const;
  bool IsEmpty() const { return matcher.empty(); }
};
// Trimmed, lower-cased names; empty ones dropped.
AttributeList parseAttrs(const std::vector<std::string>& attrs);

// Forgets verifications and cached lists and matchers, as after a change
// of home directory.
void ResetState();

}  // namespace veltrane::geodata
