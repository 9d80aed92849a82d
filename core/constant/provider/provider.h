// Proxy and rule providers, the sources of their content, and the tunnel as
// the providers see it. Providers are shared between tasks and are safe for
// concurrent use.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/common/utils/callback.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/provider/enums.h"
#include "core/constant/rule.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::constant::provider {

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  virtual size_t Count() const = 0;
  // Runs a health check of all its proxies now.
  virtual asio::awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The first load, from the cached file or the source.
  virtual asio::awaitable<Error> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // An extra health check that a group using the provider asks for; the
  // interval is in seconds.
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected_status,
                                       std::string filter, uint32_t interval) = 0;
  // Marks the provider as used, which starts a lazy health check.
  virtual void Touch() = 0;
  virtual ProviderType Type() const = 0;
  // Fetches from the source now.
  virtual asio::awaitable<Error> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // Changes whenever the list of proxies changes.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider {
 public:
  virtual ~RuleProvider() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual size_t Count() const = 0;
  virtual asio::awaitable<Error> Initial() = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Name() const = 0;
  // The matching structure behind the provider; its type is the provider's.
  virtual std::shared_ptr<void> Strategy() const = 0;
  virtual ProviderType Type() const = 0;
  virtual asio::awaitable<Error> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // The record the control API lists: behavior, format, name, ruleCount,
  // type, vehicleType, updatedAt and, for an inline provider, payload.
  virtual std::string MarshalJSON() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// What a vehicle read: the content and its hash.
struct VehicleContent {
  std::vector<uint8_t> Content;
  utils::HashType Hash;
};

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file that caches the content.
  virtual std::string Path() const = 0;
  // The proxy to fetch through; "" for direct.
  virtual std::string Proxy() const = 0;
  // The content now at the source, given the hash of the content held now.
  virtual asio::awaitable<Result<VehicleContent>> Read(Context::Ptr ctx, utils::HashType old_hash) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores content at Path.
  virtual asio::awaitable<Error> Write(std::vector<uint8_t> content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// The tunnel as the providers see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // A rule provider emits itself here after each update.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace veltrane::constant::provider
