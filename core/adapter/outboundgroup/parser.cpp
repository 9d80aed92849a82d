#include "core/adapter/outboundgroup/parser.h"

#include "core/adapter/outboundgroup/registry.h"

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

void GroupCommonOption::Describe(structure::Record<GroupCommonOption>& r) {
  using O = GroupCommonOption;
  r.Field("Name", &O::Name, R"(group:"name")");
  r.Field("Type", &O::Type, R"(group:"type")");
  r.Field("Proxies", &O::Proxies, R"(group:"proxies,omitempty")");
  r.Field("Use", &O::Use, R"(group:"use,omitempty")");
  r.Field("URL", &O::URL, R"(group:"url,omitempty")");
  r.Field("Interval", &O::Interval, R"(group:"interval,omitempty")");
  r.Field("TestTimeout", &O::TestTimeout, R"(group:"timeout,omitempty")");
  r.Field("MaxFailedTimes", &O::MaxFailedTimes, R"(group:"max-failed-times,omitempty")");
  r.Field("Lazy", &O::Lazy, R"(group:"lazy,omitempty")");
  r.Field("DisableUDP", &O::DisableUDP, R"(group:"disable-udp,omitempty")");
  r.Field("Filter", &O::Filter, R"(group:"filter,omitempty")");
  r.Field("ExcludeFilter", &O::ExcludeFilter, R"(group:"exclude-filter,omitempty")");
  r.Field("ExcludeType", &O::ExcludeType, R"(group:"exclude-type,omitempty")");
  r.Field("ExpectedStatus", &O::ExpectedStatus, R"(group:"expected-status,omitempty")");
  r.Field("IncludeAll", &O::IncludeAll, R"(group:"include-all,omitempty")");
  r.Field("IncludeAllProxies", &O::IncludeAllProxies, R"(group:"include-all-proxies,omitempty")");
  r.Field("IncludeAllProviders", &O::IncludeAllProviders, R"(group:"include-all-providers,omitempty")");
  r.Field("Hidden", &O::Hidden, R"(group:"hidden,omitempty")");
  r.Field("Icon", &O::Icon, R"(group:"icon,omitempty")");
  r.Field("EmptyFallback", &O::EmptyFallback, R"(group:"empty-fallback,omitempty")");
}

namespace {

const structure::Decoder& GroupDecoder() {
  static const structure::Decoder d({.TagKey = "group", .WeakTyping = true});
  return d;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

Result<std::vector<constant::ProxyPtr>> lookupProxies(const std::map<std::string, constant::ProxyPtr>& mapping,
                                                      const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) {
    auto it = mapping.find(n);
    if (it == mapping.end()) return Error::Format("'{}' not found", n);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProviderPtr>> lookupProviders(const std::map<std::string, ProviderPtr>& mapping,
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

Error DecodeGroupCommonOption(const yaml::Mapping& config, GroupCommonOption& option) {
  return GroupDecoder().Decode(config, &option);
}

Result<std::shared_ptr<GroupBase>> ParseProxyGroup(const yaml::Mapping& config,
                                                   const std::map<std::string, constant::ProxyPtr>& proxyMap,
                                                   std::map<std::string, ProviderPtr>& providersMap,
                                                   const std::vector<std::string>& allProxies,
                                                   const std::vector<std::string>& allProviders) {
  GroupCommonOption rec;
  if (Error e = DecodeGroupCommonOption(config, rec); e || rec.Type.empty() || rec.Name.empty()) return ErrFormat;
  const std::string& name = rec.Name;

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

  if (rec.EmptyFallback.empty()) rec.EmptyFallback = "COMPATIBLE";
  auto fb = proxyMap.find(rec.EmptyFallback);
  if (fb == proxyMap.end() || IsGroup(fb->second)) {
    return Error::Format("{}: empty fallback proxy '{}' not found", name, rec.EmptyFallback);
  }
  constant::ProxyPtr emptyFallback = fb->second;

  if (rec.IncludeAll) {
    rec.IncludeAllProxies = true;
    rec.IncludeAllProviders = true;
  }
  if (rec.IncludeAllProviders) rec.Use = allProviders;
  if (rec.IncludeAllProxies) {
    std::vector<std::string> names = allProxies;
    std::sort(names.begin(), names.end());
    if (!rec.Filter.empty()) {
      auto f = CompileGroupFilters(rec.Filter, "", "");
      if (!f) return Wrapped(name, f.error());
      std::set<std::string> added;
      for (const auto& n : names) {
        bool match = std::any_of(f->filterRegs.begin(), f->filterRegs.end(),
                                 [&](const regex::Regexp& re) { return re.MatchString(n); });
        if (match && added.insert(n).second) rec.Proxies.push_back(n);
      }
    } else {
      rec.Proxies.insert(rec.Proxies.end(), names.begin(), names.end());
    }
    if (rec.Proxies.empty() && rec.Use.empty()) rec.Proxies = {rec.EmptyFallback};
  }

  if (rec.Proxies.empty() && rec.Use.empty()) return Wrapped(name, ErrMissProxy);

  auto ranges = utils::NewUnsignedRanges<uint16_t>(rec.ExpectedStatus);
  if (!ranges) return Wrapped(name, ranges.error());
  std::string status = Trim(rec.ExpectedStatus);
  rec.ExpectedStatus = status.empty() ? std::string("*") : std::move(status);

  std::vector<ProviderPtr> providers;
  if (!rec.Use.empty()) {
    auto used = lookupProviders(providersMap, rec.Use);
    if (!used) return Wrapped(name, used.error());
    if (!rec.URL.empty()) {
      for (auto& pd : *used) {
        pd->RegisterHealthCheckTask(rec.URL, *ranges, rec.Filter, static_cast<uint32_t>(rec.Interval));
      }
    } else {
      for (auto& pd : *used) {
        std::string u = pd->HealthCheckURL();
        if (!u.empty()) {
          rec.URL = u;
          break;
        }
      }
      if (rec.URL.empty()) rec.URL = DefaultTestURL;
    }
    providers = std::move(*used);
  }

  if (!rec.Proxies.empty()) {
    auto members = lookupProxies(proxyMap, rec.Proxies);
    if (!members) return Wrapped(name, members.error());
    if (providersMap.count(name) > 0) return Wrapped(name, ErrDuplicateProvider);
    if (rec.URL.empty()) rec.URL = DefaultTestURL;
    if (rec.Type != "select" && rec.Interval == 0) rec.Interval = 300;
    auto hc = provider::NewHealthCheck(*members, rec.URL, static_cast<uint32_t>(rec.TestTimeout),
                                       static_cast<uint32_t>(rec.Interval), rec.Lazy, *ranges);
    auto pd = provider::NewCompatibleProvider(name, *members, hc);
    if (!pd) return Wrapped(name, pd.error());
    providers.insert(providers.begin(), *pd);
    providersMap[name] = *pd;
  }

  auto filters = CompileGroupFilters(rec.Filter, rec.ExcludeFilter, rec.ExcludeType);
  if (!filters) return Wrapped(name, filters.error());
  GroupBaseOption base;
  base.Name = rec.Name;
  base.Hidden = rec.Hidden;
  base.Icon = rec.Icon;
  base.Filters = std::move(*filters);
  base.TestTimeout = rec.TestTimeout;
  base.MaxFailedTimes = rec.MaxFailedTimes;
  base.EmptyFallback = emptyFallback;
  base.Providers = std::move(providers);

  auto ctor = registry::Table<GroupKind>::Find(rec.Type);
  if (!ctor) return Error::WithCause(fmt::format("unsupported type: {}", rec.Type), ErrUnsupportedType);
  return (*ctor)(GroupDecoder(), config, std::move(base), rec);
}

// Kept as a type so that its records get the reason.
VELTRANE_REGISTER(GroupKind, "relay",
                  [](const structure::Decoder&, const yaml::Mapping&, GroupBaseOption,
                     const GroupCommonOption& option) -> Result<std::shared_ptr<GroupBase>> {
                    return Error::WithCause(fmt::format("unsupported type: The group [{}] with relay type was "
                                                        "removed, please using dialer-proxy instead",
                                                        option.Name),
                                            ErrUnsupportedType);
                  });

}  // namespace veltrane::adapter::outboundgroup
