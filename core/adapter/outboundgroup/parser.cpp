#include "core/adapter/outboundgroup/parser.h"

#include "core/adapter/provider/compatible.h"
#include "core/common/structure/structure.h"
#include "core/log/log.h"

#include <algorithm>
#include <set>

namespace veltrane::adapter::outboundgroup {

const Error ErrFormat = Error::New("format error");
const Error ErrMissProxy = Error::New("`use` or `proxies` missing");
const Error ErrDuplicateProvider = Error::New("duplicate provider name");
const Error ErrUnsupportedType = Error::New("unsupported type");

namespace {

struct CommonRecord {
  static void Describe(structure::Record<CommonRecord>& r) {
    r.Field("Name", &CommonRecord::name, R"(group:"name")");
    r.Field("Type", &CommonRecord::type, R"(group:"type")");
    r.Field("Proxies", &CommonRecord::proxies, R"(group:"proxies,omitempty")");
    r.Field("Use", &CommonRecord::use, R"(group:"use,omitempty")");
    r.Field("URL", &CommonRecord::url, R"(group:"url,omitempty")");
    r.Field("Interval", &CommonRecord::interval, R"(group:"interval,omitempty")");
    r.Field("TestTimeout", &CommonRecord::timeout, R"(group:"timeout,omitempty")");
    r.Field("MaxFailedTimes", &CommonRecord::maxFailed, R"(group:"max-failed-times,omitempty")");
    r.Field("Lazy", &CommonRecord::lazy, R"(group:"lazy,omitempty")");
    r.Field("DisableUDP", &CommonRecord::disableUDP, R"(group:"disable-udp,omitempty")");
    r.Field("Filter", &CommonRecord::filter, R"(group:"filter,omitempty")");
    r.Field("ExcludeFilter", &CommonRecord::excludeFilter, R"(group:"exclude-filter,omitempty")");
    r.Field("ExcludeType", &CommonRecord::excludeType, R"(group:"exclude-type,omitempty")");
    r.Field("ExpectedStatus", &CommonRecord::expectedStatus, R"(group:"expected-status,omitempty")");
    r.Field("IncludeAll", &CommonRecord::includeAll, R"(group:"include-all,omitempty")");
    r.Field("IncludeAllProxies", &CommonRecord::includeAllProxies, R"(group:"include-all-proxies,omitempty")");
    r.Field("IncludeAllProviders", &CommonRecord::includeAllProviders, R"(group:"include-all-providers,omitempty")");
    r.Field("Hidden", &CommonRecord::hidden, R"(group:"hidden,omitempty")");
    r.Field("Icon", &CommonRecord::icon, R"(group:"icon,omitempty")");
    r.Field("EmptyFallback", &CommonRecord::emptyFallback, R"(group:"empty-fallback,omitempty")");
  }
  std::string name, type, url, filter, excludeFilter, excludeType, expectedStatus, icon, emptyFallback;
  std::vector<std::string> proxies, use;
  int64_t interval = 0, timeout = 0, maxFailed = 0;
  bool lazy = true, disableUDP = false, includeAll = false, includeAllProxies = false, includeAllProviders = false,
       hidden = false;
};

struct SelectorOption {
  std::string DefaultSelected;
  static void Describe(structure::Record<SelectorOption>& r) {
    r.Field("DefaultSelected", &SelectorOption::DefaultSelected, R"(group:"default-selected,omitempty")");
  }
};
struct URLTestOption {
  uint16_t Tolerance = 0;
  static void Describe(structure::Record<URLTestOption>& r) {
    r.Field("Tolerance", &URLTestOption::Tolerance, R"(group:"tolerance,omitempty")");
  }
};
struct LoadBalanceOption {
  std::string Strategy, HashKey;
  static void Describe(structure::Record<LoadBalanceOption>& r) {
    r.Field("Strategy", &LoadBalanceOption::Strategy, R"(group:"strategy,omitempty")");
    r.Field("HashKey", &LoadBalanceOption::HashKey, R"(group:"hash-key,omitempty")");
  }
};

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

Result<std::vector<constant::ProxyPtr>> getProxies(const std::map<std::string, constant::ProxyPtr>& mapping,
                                                   const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) {
    auto it = mapping.find(n);
    if (it == mapping.end()) return Error::Format("'{}' not found", n);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProviderPtr>> getProviders(const std::map<std::string, ProviderPtr>& mapping,
                                              const std::vector<std::string>& names) {
  std::vector<ProviderPtr> out;
  for (const auto& n : names) {
    auto it = mapping.find(n);
    if (it == mapping.end()) return Error::Format("'{}' not found", n);
    if (it->second->VehicleType() == constant::provider::VehicleType::kCompatible) {
      return Error::Format("proxy group {} can't contains in `use`", n);
    }
    out.push_back(it->second);
  }
  return out;
}

bool IsGroup(const constant::ProxyPtr& p) {
  if (dynamic_cast<ProxyGroup*>(p.get()) != nullptr) return true;
  auto a = p->Adapter();
  return a && dynamic_cast<ProxyGroup*>(a.get()) != nullptr;
}

Error Wrapped(const std::string& name, const Error& e) { return Error::Wrap(name, e); }

}  // namespace

Result<std::shared_ptr<GroupBase>> ParseProxyGroup(const yaml::Mapping& config,
                                                   const std::map<std::string, constant::ProxyPtr>& proxyMap,
                                                   std::map<std::string, ProviderPtr>& providersMap,
                                                   const std::vector<std::string>& allProxies,
                                                   const std::vector<std::string>& allProviders) {
  structure::Decoder decoder({.TagKey = "group", .WeakTyping = true});
  CommonRecord rec;
  if (Error e = decoder.Decode(config, &rec); e || rec.type.empty() || rec.name.empty()) return ErrFormat;
  const std::string& name = rec.name;

  if (config.Contains("routing-mark")) {
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy "
                 "instead",
                 name);
  }
  if (config.Contains("interface-name")) {
    log::Errorln("The group [{}] with interface-name configuration was removed, please set it directly on the proxy "
                 "instead",
                 name);
  }
  if (config.Contains("dialer-proxy")) {
    log::Errorln("The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy "
                 "instead",
                 name);
  }

  if (rec.emptyFallback.empty()) rec.emptyFallback = "COMPATIBLE";
  auto fb = proxyMap.find(rec.emptyFallback);
  if (fb == proxyMap.end() || IsGroup(fb->second)) {
    return Error::Format("{}: empty fallback proxy '{}' not found", name, rec.emptyFallback);
  }
  constant::ProxyPtr emptyFallback = fb->second;

  if (rec.includeAll) {
    rec.includeAllProxies = true;
    rec.includeAllProviders = true;
  }
  if (rec.includeAllProviders) rec.use = allProviders;
  if (rec.includeAllProxies) {
    std::vector<std::string> names = allProxies;
    std::sort(names.begin(), names.end());
    if (!rec.filter.empty()) {
      auto f = CompileGroupFilters(rec.filter, "", "");
      if (!f) return Wrapped(name, f.error());
      std::set<std::string> added;
      for (const auto& n : names) {
        bool match = std::any_of(f->filterRegs.begin(), f->filterRegs.end(),
                                 [&](const regex::Regexp& re) { return re.MatchString(n); });
        if (match && added.insert(n).second) rec.proxies.push_back(n);
      }
    } else {
      rec.proxies.insert(rec.proxies.end(), names.begin(), names.end());
    }
    if (rec.proxies.empty() && rec.use.empty()) rec.proxies = {rec.emptyFallback};
  }

  if (rec.proxies.empty() && rec.use.empty()) return Wrapped(name, ErrMissProxy);

  auto ranges = utils::NewUnsignedRanges<uint16_t>(rec.expectedStatus);
  if (!ranges) return Wrapped(name, ranges.error());
  rec.expectedStatus = Trim(rec.expectedStatus);
  if (rec.expectedStatus.empty()) rec.expectedStatus = "*";

  std::vector<ProviderPtr> providers;
  if (!rec.use.empty()) {
    auto used = getProviders(providersMap, rec.use);
    if (!used) return Wrapped(name, used.error());
    if (!rec.url.empty()) {
      for (auto& pd : *used) {
        pd->RegisterHealthCheckTask(rec.url, *ranges, rec.filter, static_cast<uint32_t>(rec.interval));
      }
    } else {
      for (auto& pd : *used) {
        std::string u = pd->HealthCheckURL();
        if (!u.empty()) {
          rec.url = u;
          break;
        }
      }
      if (rec.url.empty()) rec.url = DefaultTestURL;
    }
    providers = std::move(*used);
  }

  if (!rec.proxies.empty()) {
    auto members = getProxies(proxyMap, rec.proxies);
    if (!members) return Wrapped(name, members.error());
    if (providersMap.count(name) > 0) return Wrapped(name, ErrDuplicateProvider);
    if (rec.url.empty()) rec.url = DefaultTestURL;
    if (rec.type != "select" && rec.interval == 0) rec.interval = 300;
    auto hc = provider::NewHealthCheck(*members, rec.url, static_cast<uint32_t>(rec.timeout),
                                       static_cast<uint32_t>(rec.interval), rec.lazy, *ranges);
    auto pd = provider::NewCompatibleProvider(name, *members, hc);
    if (!pd) return Wrapped(name, pd.error());
    providers.insert(providers.begin(), *pd);
    providersMap[name] = *pd;
  }

  GroupCommonOption opt;
  opt.Name = rec.name;
  opt.Type = rec.type;
  opt.Proxies = rec.proxies;
  opt.Use = rec.use;
  opt.URL = rec.url;
  opt.ExpectedStatus = rec.expectedStatus;
  opt.Interval = rec.interval;
  opt.TestTimeout = rec.timeout;
  opt.MaxFailedTimes = rec.maxFailed;
  opt.Lazy = rec.lazy;
  opt.DisableUDP = rec.disableUDP;
  opt.Filter = rec.filter;
  opt.ExcludeFilter = rec.excludeFilter;
  opt.ExcludeType = rec.excludeType;
  opt.IncludeAll = rec.includeAll;
  opt.IncludeAllProxies = rec.includeAllProxies;
  opt.IncludeAllProviders = rec.includeAllProviders;
  opt.Hidden = rec.hidden;
  opt.Icon = rec.icon;

  auto filters = CompileGroupFilters(opt.Filter, opt.ExcludeFilter, opt.ExcludeType);
  if (!filters) return Wrapped(name, filters.error());
  GroupBaseOption base;
  base.Name = opt.Name;
  base.Hidden = opt.Hidden;
  base.Icon = opt.Icon;
  base.Filters = std::move(*filters);
  base.TestTimeout = opt.TestTimeout;
  base.MaxFailedTimes = opt.MaxFailedTimes;
  base.EmptyFallback = emptyFallback;
  base.Providers = std::move(providers);

  if (opt.Type == "select") {
    SelectorOption so;
    if (Error e = decoder.Decode(config, &so)) return e;
    return std::shared_ptr<GroupBase>(NewSelector(so.DefaultSelected, std::move(base), opt));
  }
  if (opt.Type == "url-test") {
    URLTestOption uo;
    if (Error e = decoder.Decode(config, &uo)) return e;
    auto g = NewURLTest(uo.Tolerance, std::move(base), opt);
    if (!g) return g.error();
    return std::shared_ptr<GroupBase>(*g);
  }
  if (opt.Type == "fallback") {
    return std::shared_ptr<GroupBase>(NewFallback(std::move(base), opt));
  }
  if (opt.Type == "load-balance") {
    LoadBalanceOption lo;
    if (Error e = decoder.Decode(config, &lo)) return e;
    auto g = NewLoadBalance(lo.Strategy, lo.HashKey, std::move(base), opt);
    if (!g) return g.error();
    return std::shared_ptr<GroupBase>(*g);
  }
  if (opt.Type == "relay") {
    return Error::WithCause(
        fmt::format("unsupported type: The group [{}] with relay type was removed, please using dialer-proxy instead",
                    name),
        ErrUnsupportedType);
  }
  return Error::WithCause(fmt::format("unsupported type: {}", opt.Type), ErrUnsupportedType);
}

}  // namespace veltrane::adapter::outboundgroup
