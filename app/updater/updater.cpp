#include "app/updater/updater.h"

#include "app/http/stream.h"
#include "app/updater/install.h"
#include "app/updater/minisign.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cstdlib>

namespace tamrix::updater {
namespace {

constexpr size_t kMaxManifest = 1 << 20;
constexpr uint64_t kMaxArtefact = uint64_t{1} << 30;

std::string Quoted(std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); }

std::string StreamError(const http::StreamFailure& f, std::string_view url) {
  using Stage = http::StreamFailure::Stage;
  switch (f.stage) {
    case Stage::Status:
      return fmt::format("GET {}: HTTP {}", http::RedactUrl(url), f.status);
    case Stage::Sink:
      return f.text;
    default:
      return fmt::format("GET {}: {}", http::RedactUrl(url), f.text);
  }
}

http::StreamOptions Options(const Settings& s, std::chrono::milliseconds timeout) {
  http::StreamOptions o;
  o.user_agent = s.user_agent.empty() ? "veltrane/" + s.current_version : s.user_agent;
  o.timeout = timeout;
  o.protocols = s.policy.allow_loopback_http ? "http,https" : "https";
  return o;
}

}  // namespace

Settings SettingsFrom(const boost::json::object& plugins, std::string current_version, bool test_overrides) {
  Settings s;
  s.current_version = std::move(current_version);
  if (auto it = plugins.find("updater"); it != plugins.end() && it->value().is_object()) {
    const auto& u = it->value().get_object();
    if (auto ep = u.find("endpoints"); ep != u.end() && ep->value().is_array() && !ep->value().get_array().empty() &&
                                       ep->value().get_array()[0].is_string()) {
      s.endpoint = std::string(ep->value().get_array()[0].get_string());
    }
    if (auto pk = u.find("pubkey"); pk != u.end() && pk->value().is_string()) s.pubkey = std::string(pk->value().get_string());
  }
  if (test_overrides) {
    if (const char* e = std::getenv("VELTRANE_UPDATER_ENDPOINT"); e && *e) s.endpoint = e;
    if (const char* k = std::getenv("VELTRANE_UPDATER_PUBKEY"); k && *k) s.pubkey = k;
    s.policy.allow_loopback_http = true;
  }
  return s;
}

asio::awaitable<Expected<std::optional<std::string>, std::string>> Updater::Check(asio::any_io_executor ex,
                                                                                 std::chrono::milliseconds timeout) {
  if (settings_.endpoint.empty()) co_return Fail(std::string("no update endpoint configured"));
  if (auto ok = CheckUrl(settings_.endpoint, settings_.policy); !ok) co_return Fail(ok.error());
  auto body = std::make_shared<std::string>();
  http::StreamSink sink{[](std::optional<uint64_t> total) { return !total || *total <= kMaxManifest; },
                        [body](std::string_view chunk) {
                          if (body->size() + chunk.size() > kMaxManifest) return false;
                          body->append(chunk);
                          return true;
                        }};
  std::string url = settings_.endpoint;
  auto get = http::StreamGet(ex, url, Options(settings_, timeout), std::move(sink));
  auto r = co_await std::move(get);
  if (!r) {
    auto e = r.error();
    if (e.stage == http::StreamFailure::Stage::Sink) e.text = "release manifest is larger than 1 MiB";
    co_return Fail(StreamError(e, url));
  }
  auto release = ParseManifest(*body);
  if (!release) co_return Fail(release.error());
  if (!IsNewer(release->version, settings_.current_version)) co_return std::optional<std::string>{};
  if (auto ok = CheckUrl(release->url, settings_.policy); !ok) co_return Fail(ok.error());
  uint32_t rid;
  {
    std::lock_guard lock(mu_);
    rid = next_rid_++;
    held_[rid] = Held{*release, nullptr, false};
  }
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string date = "null";
  if (!release->pub_date.empty()) date = Quoted(release->pub_date);
  std::string out = fmt::format(R"({{"rid":{},"currentVersion":{},"version":{},"date":{},"body":{},"rawJson":{}}})", rid,
                                Quoted(settings_.current_version), Quoted(release->version), date,
                                Quoted(release->notes), release->raw_json);
  co_return std::optional<std::string>(std::move(out));
}

asio::awaitable<Expected<void, std::string>> Updater::Download(asio::any_io_executor ex, uint32_t rid, Emit emit) {
  Release release;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(rid);
    if (it == held_.end()) co_return Fail(fmt::format("unknown update resource {}", rid));
    if (it->second.downloading) co_return Fail(std::string("this update is already downloading"));
    it->second.downloading = true;
    release = it->second.release;
  }
  auto done = [this, rid](std::shared_ptr<const std::string> bytes) {
    std::lock_guard lock(mu_);
    auto it = held_.find(rid);
    if (it == held_.end()) return;
    it->second.downloading = false;
    if (bytes) it->second.bytes = std::move(bytes);
  };
  // The key and the signature parse before a byte is fetched.
  auto key = ParsePublicKey(settings_.pubkey);
  if (!key) {
    done(nullptr);
    co_return Fail("the build's update key is unusable: " + key.error());
  }
  auto sig = ParseSignature(release.signature);
  if (!sig) {
    done(nullptr);
    co_return Fail(sig.error());
  }
  if (auto ok = CheckUrl(release.url, settings_.policy); !ok) {
    done(nullptr);
    co_return Fail(ok.error());
  }
  auto bytes = std::make_shared<std::string>();
  http::StreamSink sink{[emit](std::optional<uint64_t> total) {
                          if (total && *total > kMaxArtefact) return false;
                          emit(total ? fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", *total)
                                     : std::string(R"({"event":"Started","data":{"contentLength":null}})"));
                          return true;
                        },
                        [emit, bytes](std::string_view chunk) {
                          if (bytes->size() + chunk.size() > kMaxArtefact) return false;
                          bytes->append(chunk);
                          emit(fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", chunk.size()));
                          return true;
                        }};
  auto get = http::StreamGet(ex, release.url, Options(settings_, std::chrono::minutes(30)), std::move(sink));
  auto r = co_await std::move(get);
  if (!r) {
    done(nullptr);
    auto e = r.error();
    if (e.stage == http::StreamFailure::Stage::Sink) e.text = "update artefact is larger than 1 GiB";
    co_return Fail(StreamError(e, release.url));
  }
  if (auto v = Verify(*key, *sig, *bytes); !v) {
    done(nullptr);
    co_return Fail("signature verification failed: " + v.error());
  }
  emit(R"({"event":"Finished"})");
  done(std::move(bytes));
  co_return Expected<void, std::string>{};
}

Expected<std::vector<std::string>, std::string> Updater::Install(uint32_t rid, const std::string& dir) {
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(rid);
    if (it == held_.end()) return Fail(fmt::format("unknown update resource {}", rid));
    bytes = it->second.bytes;
  }
  // Only bytes whose signature verified are ever held.
  if (!bytes) return Fail(std::string("the update has not been downloaded"));
  return InstallArchive(*bytes, dir);
}

bool Updater::Close(uint32_t rid) {
  std::lock_guard lock(mu_);
  return held_.erase(rid) > 0;
}

}  // namespace tamrix::updater
