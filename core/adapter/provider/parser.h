// Turns provider content (a YAML document with a `proxies` list, or a text
// of share links) into proxies, and reads the subscription-userinfo header.
#pragma once

#include "core/adapter/provider/override/override.h"
#include "core/common/errors/error.h"
#include "core/constant/adapters.h"
#include "core/constant/tunnel.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::provider {

using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::span<const uint8_t>)>;

// Builds the parser of one provider; the patterns are compiled here, once.
Result<ProxiesParser> NewProxiesParser(std::string pdName, constant::TunnelPtr tunnel, std::string filter,
                                       std::string excludeFilter, std::string excludeType, std::string dialerProxy,
                                       override::overrideSchema overrideSch, std::string ageSecretKey);

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: a value that is not a number is logged and left at 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);
Result<int64_t> parseValue(std::string_view text);

}  // namespace veltrane::adapter::provider
