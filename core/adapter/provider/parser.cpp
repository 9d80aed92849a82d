#include "core/adapter/provider/parser.h"
#include "core/component/age/age.h"

#include "core/adapter/parser/parser.h"
#include "core/common/convert/convert.h"
#include "core/common/regex/regex.h"
#include "core/common/yaml/value.h"
#include "core/log/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_set>

namespace veltrane::adapter::provider {

namespace {

std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool AnyMatch(const std::vector<regex::Regexp>& pats, const std::string& name) {
  return std::any_of(pats.begin(), pats.end(), [&](const regex::Regexp& r) { return r.MatchString(name); });
}

struct Captured {
  std::string pdName;
  constant::TunnelPtr tunnel;
  std::string filter;
  std::vector<regex::Regexp> filters;
  std::vector<regex::Regexp> excludeFilters;
  std::vector<std::string> excludeTypes;
  std::string dialerProxy;
  override::overrideSchema overrideSch;
  std::string ageSecretKey;
};

Result<std::vector<constant::ProxyPtr>> Run(const Captured& c, std::span<const uint8_t> bytes) {
  std::vector<std::string> keys;
  if (!c.ageSecretKey.empty()) keys.push_back(c.ageSecretKey);
  auto dec = age::DecryptBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), keys);
  if (!dec) return Error::Wrap("decrypt config error", dec.error());
  yaml::Sequence records;
  bool haveProxies = false;
  auto doc = yaml::Parse(*dec);
  Error yamlErr;
  if (doc && (doc->IsMapping() || doc->IsNull())) {
    yaml::Value* p = doc->IsMapping() ? doc->AsMapping().Find("proxies") : nullptr;
    if (p && !p->IsNull()) {
      if (!p->IsSequence()) {
        yamlErr = Error::New("yaml: `proxies` must be a list");
      } else {
        records = std::move(p->AsSequence());
        haveProxies = true;
      }
    }
  } else {
    yamlErr = doc ? Error::New(fmt::format("yaml: cannot read a {} as the provider document",
                                           yaml::KindName(doc->kind())))
                  : doc.error();
  }
  if (yamlErr) {
    auto conv = convert::ConvertsV2Ray(*dec, [](std::string_view w) { log::Warnln("{}", w); });
    if (!conv) return Error::New(fmt::format("{}, {}", yamlErr.Message(), conv.error().Message()));
    records.clear();
    for (auto& m : *conv) records.emplace_back(std::move(m));
    haveProxies = true;
  }
  if (!haveProxies) return Error::New("file must have a `proxies` field");

  std::unordered_set<std::string> taken;
  std::vector<constant::ProxyPtr> out;
  std::vector<parser::Option> opts{parser::WithProviderName(c.pdName)};
  if (c.tunnel) opts.push_back(parser::WithTunnelForAPI(c.tunnel));
  for (const auto& pat : c.filters) {
    for (size_t idx = 0; idx < records.size(); ++idx) {
      if (!records[idx].IsMapping()) continue;
      yaml::Mapping& rec = records[idx].AsMapping();
      if (!c.excludeTypes.empty()) {
        const yaml::Value* t = rec.Find("type");
        if (!t || t->kind() != yaml::Kind::kString) continue;
        if (std::any_of(c.excludeTypes.begin(), c.excludeTypes.end(),
                        [&](const std::string& x) { return EqualFold(x, t->AsString()); })) {
          continue;
        }
      }
      const yaml::Value* n = rec.Find("name");
      if (!n || n->kind() != yaml::Kind::kString) continue;
      const std::string name = n->AsString();
      if (!c.excludeFilters.empty() && AnyMatch(c.excludeFilters, name)) continue;
      if (!c.filter.empty() && !pat.MatchString(name)) continue;
      if (taken.contains(name)) continue;
      // Each record yields at most one proxy: a taken one is never looked
      // at again (its name is taken), so it is moved, not copied.
      yaml::Mapping m = std::move(rec);
      // Errors name the record, so a long list need not be counted by hand.
      std::string label = "[" + name + "]";
      if (const yaml::Value* t = m.Find("type"); t && t->kind() == yaml::Kind::kString)
        label += fmt::format(" ({})", t->AsString());
      if (!c.dialerProxy.empty()) m.Set("dialer-proxy", c.dialerProxy);
      if (Error e = c.overrideSch.Apply(m)) {
        return Error::WithCause(fmt::format("proxy {} override error: {}", label, e.Message()), e);
      }
      auto p = parser::ParseProxy(m, opts);
      if (!p) return Error::WithCause(fmt::format("proxy {} error: {}", label, p.error().Message()), p.error());
      taken.insert(name);
      out.push_back(*p);
    }
  }
  if (out.empty()) {
    if (!c.filter.empty()) return Error::New("doesn't match any proxy, please check your filter");
    return Error::New("file doesn't have any proxy");
  }
  return out;
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(std::string pdName, constant::TunnelPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       override::overrideSchema overrideSch, std::string ageSecretKey) {
  auto c = std::make_shared<Captured>();
  c->pdName = std::move(pdName);
  c->tunnel = std::move(tunnel);
  if (!excludeType.empty()) c->excludeTypes = SplitAll(excludeType, '|');
  if (!excludeFilter.empty()) {
    for (const auto& piece : SplitAll(excludeFilter, '`')) {
      auto r = regex::Regexp::Compile(piece);
      if (!r) return Error::WithCause(fmt::format("invalid excludeFilter regex: {}", r.error().Message()), r.error());
      c->excludeFilters.push_back(std::move(*r));
    }
  }
  for (const auto& piece : SplitAll(filter, '`')) {
    auto r = regex::Regexp::Compile(piece);
    if (!r) return Error::WithCause(fmt::format("invalid filter regex: {}", r.error().Message()), r.error());
    c->filters.push_back(std::move(*r));
  }
  if (!ageSecretKey.empty()) {
    if (Error e = age::VeritySecretKeys({ageSecretKey})) return Error::Wrap("invalid age-secret-key", e);
  }
  c->ageSecretKey = std::move(ageSecretKey);
  c->filter = std::move(filter);
  c->dialerProxy = std::move(dialerProxy);
  c->overrideSch = std::move(overrideSch);
  return ProxiesParser([c](std::span<const uint8_t> b) { return Run(*c, b); });
}

Result<int64_t> parseValue(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return v;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
  if (!s.empty() && end == s.c_str() + s.size()) {
    // Out of range, infinity and NaN: a fixed 0.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return int64_t{0};
    return static_cast<int64_t>(std::trunc(d));
  }
  return Error::New(fmt::format("failed to parse value '{}'", text));
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string h;
  h.reserve(header.size());
  for (char ch : header) {
    if (ch == ' ') continue;
    h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  SubscriptionInfo info;
  for (const auto& piece : SplitAll(h, ';')) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string key = piece.substr(0, eq);
    auto v = parseValue(std::string_view(piece).substr(eq + 1));
    if (!v) {
      log::Warnln("[Provider] get subscription-userinfo: {}", v.error().Message());
      continue;
    }
    if (key == "upload") info.Upload = *v;
    else if (key == "download") info.Download = *v;
    else if (key == "total") info.Total = *v;
    else if (key == "expire") info.Expire = *v;
  }
  return info;
}

}  // namespace veltrane::adapter::provider
