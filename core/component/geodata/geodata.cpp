#include "core/component/geodata/geodata.h"

#include "core/common/contextutils/run_to_end.h"
#include "core/common/runtime/runtime.h"
#include "core/common/singleflight/singleflight.h"
#include "core/component/geodata/memconservative/memconservative.h"
#include "core/component/geodata/standard/standard.h"
#include "core/component/http/http.h"
#include "core/component/mmdb/mmdb.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <boost/url/parse.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::geodata {

namespace {

struct Settings {
  std::mutex mu;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  std::string geoip, geosite, mmdb, asn;
};
Settings& S() {
  static Settings s;
  return s;
}
std::atomic<bool> g_geodataMode{false};

std::string Get(std::string Settings::*field) {
  std::lock_guard lk(S().mu);
  return S().*field;
}
void Put(std::string Settings::*field, std::string v) {
  std::lock_guard lk(S().mu);
  S().*field = std::move(v);
}

std::atomic<bool> g_geoSiteEnable{false}, g_geoIpEnable{false}, g_asnEnable{false};

struct State {
  std::mutex siteMu, ipMu, asnMu;
  int geoSiteVerified = 0;  // 1 once tested
  int asnVerified = 0;
  int geoIpState = 0;  // 1: the GeoIP file verified, 2: the MaxMind database verified
};
State& St() {
  static State s;
  return s;
}

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;
struct Caches {
  singleflight::Group<DomainList> lists{true};
  singleflight::Group<router::DomainMatcherPtr> siteMatchers{true};
  singleflight::Group<router::IPRangeMatcherPtr> ipMatchers{true};
};
Caches& C() {
  static Caches c;
  return c;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<router::LoaderImplementationPtr()>, std::less<>> loaders{
      {"standard", &standard::New}, {"memconservative", &memconservative::New}};
};
Registry& R() {
  static Registry r;
  return r;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only a missing file counts as missing; other failures go on to the test.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::Format("remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

Result<router::DomainMatcherPtr> BuildSiteMatcher(const std::vector<router::Domain>& domains) {
  return SiteMatcher() == "mph" ? router::NewMphMatcherGroup(domains) : router::NewSuccinctMatcherGroup(domains);
}

// Downloaded files are tested the way the first rule will use them: the
// configured loader reads the "cn" entry and a matcher is built from it.
Error CheckSite(const std::string& tmpPath) {
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader) return loader.error();
  auto list = (*loader)->LoadSiteByPath(BaseName(tmpPath), "cn");
  if (!list) return list.error();
  auto m = BuildSiteMatcher(*list);
  return m ? Error() : m.error();
}

Error CheckIP(const std::string& tmpPath) {
  auto loader = GetGeoDataLoader(LoaderName());
  if (!loader) return loader.error();
  auto list = (*loader)->LoadIPByPath(BaseName(tmpPath), "cn");
  if (!list) return list.error();
  auto m = router::NewGeoIPMatcher(*list);
  return m ? Error() : m.error();
}

Error CheckMMDB(const std::string& tmpPath) {
  return mmdb::Verify(tmpPath) ? Error() : Error::New("not a MaxMind database");
}

asio::awaitable<Error> Fetch(Context::Ptr ctx, std::string url, std::string tmp) {
  // The header and options are named first: g++ 12 may destroy temporaries
  // built inside a co_await twice.
  http::Header header;
  std::vector<http::Option> options;
  auto resp = co_await http::HttpRequest(ctx, url, "GET", std::move(header), std::nullopt, std::move(options));
  if (!resp) co_return resp.error();
  std::shared_ptr<http::ResponseBody> body = resp->Body;
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    if (body) body->Close();
    co_return Error::Format("unexpected status {}", resp->Status);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (body) body->Close();
    co_return Error::Format("open {}: {}", tmp, std::strerror(errno));
  }
  std::vector<uint8_t> buf(64 << 10);
  Error failed;
  while (body && !failed) {
    net::IoResult r = co_await body->Read(buf);
    for (size_t off = 0; off < r.n && !failed;) {
      ssize_t w = ::write(fd, buf.data() + off, r.n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = Error::Format("write {}: {}", tmp, std::strerror(w < 0 ? errno : EIO));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (r.ec) {
      if (!IsEOFCode(r.ec)) failed = Error(r.ec);
      break;
    }
  }
  if (body) body->Close();
  if (::close(fd) != 0 && !failed) failed = Error::Format("close {}: {}", tmp, std::strerror(errno));
  co_return failed;
}

}  // namespace

void SetGeodataMode(bool on) { g_geodataMode.store(on); }
bool GeodataMode() { return g_geodataMode.load(); }
void SetLoader(std::string name) { Put(&Settings::loader, name == "memc" ? std::string("memconservative") : name); }
std::string LoaderName() { return Get(&Settings::loader); }
void SetSiteMatcher(std::string name) {
  Put(&Settings::siteMatcher, (name == "mph" || name == "hybrid") ? "mph" : "succinct");
}
std::string SiteMatcher() { return Get(&Settings::siteMatcher); }
void SetGeoIpUrl(std::string url) { Put(&Settings::geoip, std::move(url)); }
void SetGeoSiteUrl(std::string url) { Put(&Settings::geosite, std::move(url)); }
void SetMmdbUrl(std::string url) { Put(&Settings::mmdb, std::move(url)); }
void SetASNUrl(std::string url) { Put(&Settings::asn, std::move(url)); }
std::string GeoIpUrl() { return Get(&Settings::geoip); }
std::string GeoSiteUrl() { return Get(&Settings::geosite); }
std::string MmdbUrl() { return Get(&Settings::mmdb); }
std::string ASNUrl() { return Get(&Settings::asn); }

bool GeoSiteEnable() { return g_geoSiteEnable.load(); }
bool GeoIpEnable() { return g_geoIpEnable.load(); }
bool ASNEnable() { return g_asnEnable.load(); }

Error downloadToPath(const std::string& url, const std::string& path,
                     const std::function<Error(const std::string& tmpPath)>& check) {
  if (path.empty()) return Error::New("no file path: the home directory cannot be listed");
  // Names under .invalid never resolve; answer at once instead of asking a
  // resolver about them.
  if (auto u = boost::urls::parse_uri(url); u && (u->host() == "invalid" || u->host().ends_with(".invalid"))) {
    return Error::Format("lookup {}: no such host", std::string(u->host()));
  }
  const std::string tmp = path + ".tmp";
  // Rules are built outside the workers; the request runs on an event loop
  // of its own.
  Error result = RunToEnd(std::chrono::seconds(90), "download",
                          [&](Context::Ptr c) { return Fetch(std::move(c), url, tmp); });
  if (!result && check) {
    if (Error e = check(tmp)) result = Error::Wrap("downloaded file is invalid", e);
  }
  if (!result && ::rename(tmp.c_str(), path.c_str()) != 0) {
    result = Error::Format("rename {}: {}", path, std::strerror(errno));
  }
  if (result) ::unlink(tmp.c_str());
  return result;
}

namespace {

// An unknown loader name is a configuration error, not a bad file: it must
// not get a good file removed.
Error KnownLoader() {
  auto loader = GetGeoDataLoader(LoaderName());
  return loader ? Error() : loader.error();
}

// One data file: where it lies and comes from, how it is tested, and the
// texts of each step.
struct DataFile {
  std::string path, url;
  std::function<Error(const std::string&)> check;  // of a download, before it replaces anything
  std::function<Error()> verify;                   // of the file in place
  const char* missing;                             // info when absent
  const char* finished;                            // info after the first download, or none
  const char* downloadFailed;
  const char* invalid;  // warning; the cause follows when withCause
  bool withCause;
  const char* removeFailed;
  const char* redownloadFailed;
};

// Downloads a missing file, tests it once (state reaches target), and
// replaces it when the test fails.
Error Ensure(const DataFile& f, int& state, int target, bool downloadResets) {
  if (Missing(f.path)) {
    log::Infoln("{}", f.missing);
    if (Error e = downloadToPath(f.url, f.path, f.check)) return Error::Format("{}: {}", f.downloadFailed, e.Message());
    if (f.finished) log::Infoln("{}", f.finished);
    if (downloadResets) state = 0;
  }
  if (state == target) return {};
  if (Error e = f.verify()) {
    if (f.withCause) {
      log::Warnln("{}: {}", f.invalid, e.Message());
    } else {
      log::Warnln("{}", f.invalid);
    }
    if (Error r = Remove(f.path)) return Error::Format("{}: {}", f.removeFailed, r.Message());
    if (Error d = downloadToPath(f.url, f.path, f.check)) {
      return Error::Format("{}: {}", f.redownloadFailed, d.Message());
    }
  }
  state = target;
  return {};
}

std::function<Error()> VerifyNamed(std::string (constant::PathSettings::*name)() const) {
  return [name] { return Verify((constant::Path().*name)()); };
}

std::function<Error()> VerifyMMDB(std::string path) {
  return [path] { return mmdb::Verify(path) ? Error() : Error::New("not a MaxMind database"); };
}

}  // namespace

Error InitGeoSite() {
  g_geoSiteEnable.store(true);
  std::lock_guard lk(St().siteMu);
  if (Error e = KnownLoader()) return e;
  return Ensure({constant::Path().GeoSite(), GeoSiteUrl(), CheckSite, VerifyNamed(&constant::PathSettings::GeoSiteFileName),
                 "Can't find GeoSite.dat, start download", "Download GeoSite.dat finish",
                 "can't download GeoSite.dat", "GeoSite.dat invalid, remove and download", true,
                 "can't remove invalid GeoSite.dat", "can't download GeoSite.dat"},
                St().geoSiteVerified, 1, true);
}

Error InitGeoIP() {
  g_geoIpEnable.store(true);
  std::lock_guard lk(St().ipMu);
  if (GeodataMode()) {
    if (Error e = KnownLoader()) return e;
    return Ensure({constant::Path().GeoIP(), GeoIpUrl(), CheckIP, VerifyNamed(&constant::PathSettings::GeoIPFileName),
                   "Can't find GeoIP.dat, start download", "Download GeoIP.dat finish", "can't download GeoIP.dat",
                   "GeoIP.dat invalid, remove and download", true, "can't remove invalid GeoIP.dat",
                   "can't download GeoIP.dat"},
                  St().geoIpState, 1, true);
  }
  const std::string path = constant::Path().MMDB();
  return Ensure({path, MmdbUrl(), CheckMMDB, VerifyMMDB(path), "Can't find MMDB, start download", nullptr,
                 "can't download MMDB", "MMDB invalid, remove and download", false, "can't remove invalid MMDB",
                 "can't download MMDB"},
                St().geoIpState, 2, false);
}

Error InitASN() {
  g_asnEnable.store(true);
  std::lock_guard lk(St().asnMu);
  const std::string path = constant::Path().ASN();
  return Ensure({path, ASNUrl(), CheckMMDB, VerifyMMDB(path), "Can't find ASN.mmdb, start download",
                 "Download ASN.mmdb finish", "can't download ASN.mmdb", "ASN invalid, remove and download", false,
                 "can't remove invalid ASN", "can't download ASN"},
                St().asnVerified, 1, true);
}

Error Verify(std::string_view name) {
  if (name == constant::Path().GeoSiteFileName()) {
    auto m = LoadGeoSiteMatcher("CN");
    return m ? Error() : m.error();
  }
  if (name == constant::Path().GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    return m ? Error() : m.error();
  }
  return Error::New("not support name");
}

bool BooleanMatcher::Match(const router::Domain& d) const {
  for (const auto& a : d.attribute) {
    if (router::EqualFold(a.key, name)) return true;
  }
  return false;
}

std::string AttributeList::String() const {
  std::string out;
  for (size_t i = 0; i < matcher.size(); ++i) {
    if (i > 0) out += ',';
    out += matcher[i].name;
  }
  return out;
}

AttributeList parseAttrs(const std::vector<std::string>& attrs) {
  AttributeList out;
  for (const auto& a : attrs) {
    std::string name = Lower(Trim(a));
    if (!name.empty()) out.matcher.push_back({std::move(name)});
  }
  return out;
}

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty()) return Error::New("country code could not be empty");
  bool no = false;
  if (code[0] == '!') {
    no = true;
    code.remove_prefix(1);
    if (code.empty()) return Error::New("country code could not be empty");
  }
  const std::string text = Lower(code);
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t at = text.find('@', from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  const std::string listName(Trim(parts[0]));
  const AttributeList attrs = parseAttrs(std::vector<std::string>(parts.begin() + 1, parts.end()));
  if (listName.empty()) return Error::Format("empty listname in rule: {}", text);
  const std::string key = attrs.IsEmpty() ? listName : listName + "@" + attrs.String();

  auto [matcher, err, shared] = C().siteMatchers.Do(key, [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: {}", key);
    auto [list, lerr, lshared] = C().lists.Do(listName, [&]() -> Result<DomainList> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return loader.error();
      auto domains = (*loader)->LoadGeoSite(listName);
      if (!domains) return domains.error();
      return DomainList(std::make_shared<const std::vector<router::Domain>>(std::move(*domains)));
    });
    if (lerr) {
      if (!lshared) C().lists.Forget(listName);
      return lerr;
    }
    if (!attrs.IsEmpty()) {
      std::vector<router::Domain> kept;
      for (const auto& d : *list) {
        if (std::all_of(attrs.matcher.begin(), attrs.matcher.end(),
                        [&](const BooleanMatcher& m) { return m.Match(d); })) {
          kept.push_back(d);
        }
      }
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: {}", text);
      return BuildSiteMatcher(kept);
    }
    if (text.find('@') != std::string::npos) log::Warnln("empty attribute list: {}", text);
    return BuildSiteMatcher(*list);
  });
  if (err) {
    if (!shared) C().siteMatchers.Forget(key);
    return err;
  }
  return no ? router::NewNotDomainMatcher(matcher) : matcher;
}

Result<router::IPRangeMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Error::New("country code could not be empty");
  bool no = false;
  if (code[0] == '!') {
    no = true;
    code.remove_prefix(1);
  }
  const std::string key = Lower(code);
  auto [matcher, err, shared] = C().ipMatchers.Do(key, [&]() -> Result<router::IPRangeMatcherPtr> {
    log::Infoln("Load GeoIP rule: {}", key);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return loader.error();
    auto cidrs = (*loader)->LoadGeoIP(key);
    if (!cidrs) return cidrs.error();
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (err) {
    if (!shared) {
      C().ipMatchers.Forget(key);
      log::Warnln("Load GeoIP rule: {}", key);
    }
    return err;
  }
  return no ? router::NewNotIPMatcher(matcher) : matcher;
}

void ClearGeoSiteCache() {
  C().lists.Reset();
  C().siteMatchers.Reset();
}

void ClearGeoIPCache() { C().ipMatchers.Reset(); }

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(std::string_view country) {
  return impl_->LoadIPByPath(constant::Path().GeoIPFileName(), country);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::Path().GeoSiteFileName(), list);
}

Result<std::shared_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  std::function<router::LoaderImplementationPtr()> make;
  {
    std::lock_guard lk(R().mu);
    auto it = R().loaders.find(name);
    if (it == R().loaders.end()) return Error::Format("unable to locate GeoData loader {}", name);
    make = it->second;
  }
  return std::make_shared<Loader>(make());
}

void RegisterLoader(std::string name, std::function<router::LoaderImplementationPtr()> make) {
  std::lock_guard lk(R().mu);
  R().loaders[std::move(name)] = std::move(make);
}

void ResetState() {
  {
    std::scoped_lock lk(St().siteMu, St().ipMu, St().asnMu);
    St().geoSiteVerified = 0;
    St().asnVerified = 0;
    St().geoIpState = 0;
  }
  ClearGeoSiteCache();
  ClearGeoIPCache();
}

}  // namespace veltrane::geodata
