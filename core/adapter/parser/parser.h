// Turns one proxy record of the configuration into a ready Proxy: the type
// registry by configuration name, the record decoder, the constructor, the
// auto-close wrapper and the health record.
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/registry.h"
#include "core/adapter/proxy/proxy.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"
#include "core/constant/tunnel.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::adapter::parser {

// What a caller may pass besides the record.
struct proxyOption {
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
// An option function: fills one field of a fresh proxyOption.
using Option = std::function<void(proxyOption&)>;

Option WithTunnelForAPI(constant::TunnelPtr tunnel);
Option WithProviderName(std::string name);
proxyOption applyProxyOptions(const std::vector<Option>& options);

using outbound::Constructor;
using outbound::MakeConstructor;

// Adds a proxy type by its configuration name (compared exactly); a later
// registration of a name replaces the earlier one.
void RegisterProxyType(std::string type, Constructor ctor);

// "missing type" when type is absent or not a text; "unsupport proxy type:
// <type>" for a name outside the registry; decoder and constructor errors
// unchanged.
Result<std::shared_ptr<proxy::Proxy>> ParseProxy(const yaml::Mapping& mapping,
                                                 const std::vector<Option>& options = {});

}  // namespace veltrane::adapter::parser
