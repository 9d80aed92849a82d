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

// The keys every group type takes (tag group, weak typing). Decoding goes
// on past a bad value, so on failure option holds what was read (the name
// as far as decoded).
Error DecodeGroupCommonOption(const yaml::Mapping& config, GroupCommonOption& option);

// The group type comes from the registry (registry.h); "unsupported type:
// <type>" for a word outside it.
// proxyMap holds the proxies, built-ins and groups parsed so far; the
// group's own provider is added to providersMap under the group's name.
Result<std::shared_ptr<GroupBase>> ParseProxyGroup(const yaml::Mapping& config,
                                                   const std::map<std::string, constant::ProxyPtr>& proxyMap,
                                                   std::map<std::string, ProviderPtr>& providersMap,
                                                   const std::vector<std::string>& allProxies,
                                                   const std::vector<std::string>& allProviders);

}  // namespace veltrane::adapter::outboundgroup
