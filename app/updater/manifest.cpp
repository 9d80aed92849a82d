#include "app/updater/manifest.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace tamrix::updater {
namespace {

constexpr size_t kMaxManifest = 1 << 20;

std::optional<std::string> Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

struct Version {
  std::vector<uint64_t> core;
  std::vector<std::string> pre;
};

bool Numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s, pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  while (true) {
    auto dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    if (!Numeric(part) || part.size() > 18) return std::nullopt;
    uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (v.core.size() != 3) return std::nullopt;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = Numeric(a[i]), nb = Numeric(b[i]);
    if (na && nb) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i])) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  for (std::string_view rest = host; !rest.empty();) {
    auto dot = rest.find('.');
    std::string_view p = rest.substr(0, dot);
    if (!Numeric(p) || p.size() > 3 || std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

Expected<Release, std::string> ParseManifest(std::string_view json, std::string_view platform) {
  if (json.size() > kMaxManifest) return Fail(std::string("manifest: too large"));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Fail("manifest: invalid JSON: " + ec.message());
  if (!v.is_object()) return Fail(std::string("manifest: not a JSON object"));
  const auto& o = v.get_object();
  Release r;
  auto version = Text(o, "version");
  if (!version) return Fail(std::string("manifest: missing `version`"));
  std::string_view vv = *version;
  if (!vv.empty() && (vv[0] == 'v' || vv[0] == 'V')) vv.remove_prefix(1);
  if (!ParseVersion(vv)) return Fail(fmt::format("manifest: `version` \"{}\" is not a version", *version));
  r.version = std::string(vv);
  r.notes = Text(o, "notes").value_or("");
  r.pub_date = Text(o, "pub_date").value_or("");
  auto pl = o.find("platforms");
  if (pl == o.end() || !pl->value().is_object()) return Fail(std::string("manifest: missing `platforms`"));
  auto entry = pl->value().get_object().find(platform);
  if (entry == pl->value().get_object().end() || !entry->value().is_object()) {
    return Fail(fmt::format("manifest: no entry for platform {}", platform));
  }
  const auto& e = entry->value().get_object();
  auto url = Text(e, "url");
  auto sig = Text(e, "signature");
  if (!url || url->empty()) return Fail(fmt::format("manifest: {} has no `url`", platform));
  if (!sig || sig->empty()) return Fail(fmt::format("manifest: {} has no `signature`", platform));
  r.url = *url;
  r.signature = *sig;
  r.raw_json = boost::json::serialize(v);
  return r;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va || !vb) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  }
  return ComparePre(va->pre, vb->pre);
}

bool IsNewer(std::string_view candidate, std::string_view current) {
  auto c = CompareVersions(candidate, current);
  return c && *c > 0;
}

Expected<void, std::string> CheckUrl(std::string_view url, const UrlPolicy& policy) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Fail(fmt::format("update address is not a URL: {}", url));
  std::string scheme(url.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail(fmt::format("update address has no host: {}", url));
  if (scheme == "https") return {};
  if (scheme == "http" && policy.allow_loopback_http && LoopbackHost(host)) return {};
  return Fail(fmt::format("update address must use https: {}", url));
}

}  // namespace tamrix::updater
