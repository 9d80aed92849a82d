// A proxy group from its configuration record: member and provider lookup,
// the group's own compatible provider over its inline members, and the
// group type's constructor.
#pragma once

#include "core/adapter/outboundgroup/group.h"
#include "core/common/yaml/value.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::outboundgroup {

// "format error", "`use` or `proxies` missing", "duplicate provider name",
// "unsupported type"
extern const Error ErrFormat;
extern const Error ErrMissProxy;
extern const Error ErrDuplicateProvider;
extern const Error ErrUnsupportedType;

// proxyMap holds the proxies, built-ins and groups parsed so far; the
// group's own provider is added to providersMap under the group's name.
Result<std::shared_ptr<GroupBase>> ParseProxyGroup(const yaml::Mapping& config,
                                                   const std::map<std::string, constant::ProxyPtr>& proxyMap,
                                                   std::map<std::string, ProviderPtr>& providersMap,
                                                   const std::vector<std::string>& allProxies,
                                                   const std::vector<std::string>& allProviders);

}  // namespace veltrane::adapter::outboundgroup
