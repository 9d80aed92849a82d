#include "core/common/contextutils/run_to_end.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/component/resource/vehicle.h"
#include "core/component/updater/updater.h"
#include "core/constant/path.h"
#include "core/log/log.h"


#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace veltrane::updater {
namespace {

std::atomic<bool> g_updating{false};
std::atomic<bool> g_autoUpdate{false};
std::atomic<int64_t> g_interval{0};

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One database: where it comes from, where it lives, how it is checked and
// what follows a write.
struct Database {
  const char* name;
  std::string url;
  std::string path;
  std::function<Error(const std::vector<uint8_t>&)> check;
  std::function<void()> after;
};

// Fetches through a vehicle of its own on an event loop of its own: the
// updaters run off the engine's workers.
Result<constant::provider::VehicleContent> Fetch(const Database& db, utils::HashType oldHash) {
  resource::HTTPVehicle vehicle(db.url, db.path, "", std::nullopt, std::chrono::seconds(90), 0, nullptr);
  return RunToEnd(std::chrono::seconds(90), "download",
                  [&](Context::Ptr c) -> asio::awaitable<Result<constant::provider::VehicleContent>> {
                    co_return co_await vehicle.Read(c, oldHash);
                  });
}

Error Update(const Database& db) {
  auto old = ReadFile(db.path);
  utils::HashType oldHash;
  if (old) oldHash = utils::MakeHash(std::span<const uint8_t>(*old));
  auto got = Fetch(db, oldHash);
  if (!got) return Error::Format("can't download {} database file: {}", db.name, got.error().Message());
  if (old && got->Hash == oldHash) return {};
  if (got->Content.empty()) return Error::Format("can't download {} database file: no data", db.name);
  if (Error e = db.check(got->Content)) return Error::Format("invalid {} database file: {}", db.name, e.Message());
  // safeWrite renames a complete file over the old one, so a failure keeps
  // the old file and readers holding it open.
  Error werr = resource::safeWrite(db.path, got->Content);
  db.after();
  if (werr) return Error::Format("can't save {} database file: {}", db.name, werr.Message());
  return {};
}

std::function<Error(const std::vector<uint8_t>&)> ListCheck(bool site) {
  return [site](const std::vector<uint8_t>& b) -> Error {
    auto loader = geodata::GetGeoDataLoader("standard");
    if (!loader) return loader.error();
    std::span<const uint8_t> s(b);
    if (site) {
      auto r = (*loader)->LoadSiteByBytes(s, "cn");
      return r ? Error() : r.error();
    }
    auto r = (*loader)->LoadIPByBytes(s, "cn");
    return r ? Error() : r.error();
  };
}

// The MaxMind reader opens files only: the bytes are tried from a file
// beside the database, removed afterwards.
std::function<Error(const std::vector<uint8_t>&)> MmdbCheck(const std::string& path) {
  return [path](const std::vector<uint8_t>& b) -> Error {
    const std::string tmp = path + ".check";
    if (Error e = resource::safeWrite(tmp, b)) return e;
    auto r = mmdb::Reader::Open(tmp);
    ::unlink(tmp.c_str());
    return r ? Error() : r.error();
  };
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  return out + buf;
}

void PeriodicTask(int64_t hours) {
  const auto interval = std::chrono::hours(hours);
  const auto start = std::chrono::steady_clock::now();
  auto last = getUpdateTime();
  if (!last) {
    log::Errorln("[GEO] Get GEO database update time error: {}", last.error().Message());
    return;
  }
  log::Infoln("[GEO] last update time {}", LocalTimeText(*last));
  if (*last + interval < std::chrono::system_clock::now()) {
    log::Infoln("[GEO] Database has not been updated for {}, update now", textfmt::FormatDuration(interval));
    if (Error e = UpdateGeoDatabases()) {
      log::Errorln("[GEO] Failed to update GEO database: {}", e.Message());
      return;
    }
  }
  for (auto next = start + interval;; next += interval) {
    std::this_thread::sleep_until(next);
    log::Infoln("[GEO] updating database every {} hours", g_interval.load());
    if (Error e = UpdateGeoDatabases()) log::Errorln("[GEO] Failed to update GEO database: {}", e.Message());
  }
}

}  // namespace

Error CheckGeoFile(std::string_view kind, const std::string& path) {
  if (kind == "mmdb" || kind == "asn") {
    auto r = mmdb::Reader::Open(path);
    return r ? Error() : r.error();
  }
  if (kind != "geosite" && kind != "geoip") return Error::Format("unknown geodata kind {}", kind);
  auto bytes = ReadFile(path);
  if (!bytes) return Error::Format("open {}: {}", path, std::strerror(errno));
  if (bytes->empty()) return Error::New("the file is empty");
  return ListCheck(kind == "geosite")(*bytes);
}

Error UpdateGeoIp() {
  const std::string path = constant::Path().GeoIP();
  return Update({"GeoIP", geodata::GeoIpUrl(), path, ListCheck(false), [] { geodata::ClearGeoIPCache(); }});
}

Error UpdateMMDB() {
  const std::string path = constant::Path().MMDB();
  return Update({"MMDB", geodata::MmdbUrl(), path, MmdbCheck(path), [] { mmdb::ReloadIP(); }});
}

Error UpdateASN() {
  const std::string path = constant::Path().ASN();
  return Update({"ASN", geodata::ASNUrl(), path, MmdbCheck(path), [] { mmdb::ReloadASN(); }});
}

Error UpdateGeoSite() {
  const std::string path = constant::Path().GeoSite();
  return Update({"GeoSite", geodata::GeoSiteUrl(), path, ListCheck(true), [] { geodata::ClearGeoSiteCache(); }});
}

Error UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (g_updating.exchange(true)) return Error::New("GEO database is updating, skip");
  struct Clear {
    ~Clear() { g_updating.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  std::vector<std::function<Error()>> jobs;
  if (geodata::GeoIpEnable()) jobs.emplace_back(geodata::GeodataMode() ? UpdateGeoIp : UpdateMMDB);
  if (geodata::ASNEnable()) jobs.emplace_back(UpdateASN);
  if (geodata::GeoSiteEnable()) jobs.emplace_back(UpdateGeoSite);
  std::mutex mu;
  Error first;
  std::vector<std::thread> threads;
  for (auto& job : jobs) {
    threads.emplace_back([&, job] {
      Error e = job();
      std::lock_guard lk(mu);
      if (e && !first) first = e;
    });
  }
  for (auto& t : threads) t.join();
  if (first) {
    log::Errorln("[GEO] update GEO database error: {}", first.Message());
    return first;
  }
  return {};
}

Result<std::chrono::system_clock::time_point> getUpdateTime() {
  const auto& p = constant::Path();
  Error last;
  for (const std::string& f : {p.GeoIP(), p.MMDB(), p.ASN(), p.GeoSite()}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
    last = Error::Format("stat {}: {}", f, std::strerror(errno));
  }
  return last;
}

void SetGeoAutoUpdate(bool on) { g_autoUpdate.store(on); }
void SetGeoUpdateInterval(int64_t hours) { g_interval.store(hours); }
bool GeoAutoUpdate() { return g_autoUpdate.load(); }

void RegisterGeoUpdater() {
  const int64_t hours = g_interval.load();
  if (hours <= 0) {
    log::Errorln("[GEO] Invalid update interval: {}", hours);
    return;
  }
  std::thread(PeriodicTask, hours).detach();
}

}  // namespace veltrane::updater
