#include "core/adapter/provider/parse.h"

#include "core/adapter/provider/provider.h"
#include "core/common/structure/structure.h"
#include "core/common/utils/ranges.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"

namespace veltrane::adapter::provider {

namespace {

struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int Interval = 0;
  int TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  static void Describe(structure::Record<healthCheckSchema>& r) {
    r.Field("Enable", &healthCheckSchema::Enable, R"(provider:"enable")");
    r.Field("URL", &healthCheckSchema::URL, R"(provider:"url,omitempty")");
    r.Field("Interval", &healthCheckSchema::Interval, R"(provider:"interval,omitempty")");
    r.Field("TestTimeout", &healthCheckSchema::TestTimeout, R"(provider:"timeout,omitempty")");
    r.Field("Lazy", &healthCheckSchema::Lazy, R"(provider:"lazy,omitempty")");
    r.Field("ExpectedStatus", &healthCheckSchema::ExpectedStatus, R"(provider:"expected-status,omitempty")");
  }
};

struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  yaml::Value Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  override::overrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
  static void Describe(structure::Record<proxyProviderSchema>& r) {
    using S = proxyProviderSchema;
    r.Field("Type", &S::Type, R"(provider:"type")");
    r.Field("Path", &S::Path, R"(provider:"path,omitempty")");
    r.Field("URL", &S::URL, R"(provider:"url,omitempty")");
    r.Field("Proxy", &S::Proxy, R"(provider:"proxy,omitempty")");
    r.Field("Interval", &S::Interval, R"(provider:"interval,omitempty")");
    r.Field("Filter", &S::Filter, R"(provider:"filter,omitempty")");
    r.Field("ExcludeFilter", &S::ExcludeFilter, R"(provider:"exclude-filter,omitempty")");
    r.Field("ExcludeType", &S::ExcludeType, R"(provider:"exclude-type,omitempty")");
    r.Field("DialerProxy", &S::DialerProxy, R"(provider:"dialer-proxy,omitempty")");
    r.Field("SizeLimit", &S::SizeLimit, R"(provider:"size-limit,omitempty")");
    r.Field("Payload", &S::Payload, R"(provider:"payload,omitempty")");
    r.Field("AgeSecretKey", &S::AgeSecretKey, R"(provider:"age-secret-key,omitempty")");
    r.Field("HealthCheck", &S::HealthCheck, R"(provider:"health-check,omitempty")");
    r.Field("Override", &S::Override, R"(provider:"override,omitempty")");
    r.Field("Header", &S::Header, R"(provider:"header,omitempty")");
  }
};

}  // namespace

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name, const yaml::Mapping& mapping,
                                                                constant::TunnelPtr tunnel,
                                                                asio::any_io_executor ex) {
  proxyProviderSchema schema;
  structure::Decoder d({.TagKey = "provider", .WeakTyping = true});
  if (Error e = d.Decode(mapping, &schema)) return e;
  auto status = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!status) return status.error();
  uint32_t hcInterval = 0;
  if (schema.HealthCheck.Enable) {
    if (schema.HealthCheck.Interval == 0) schema.HealthCheck.Interval = 300;
    hcInterval = static_cast<uint32_t>(std::max(schema.HealthCheck.Interval, 0));
  }
  auto timeout = static_cast<uint32_t>(std::max(schema.HealthCheck.TestTimeout, 0));
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, timeout, hcInterval, schema.HealthCheck.Lazy, *status);
  auto parser = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override, schema.AgeSecretKey);
  if (!parser) return parser.error();
  yaml::Sequence payload;
  if (schema.Payload.IsSequence()) payload = schema.Payload.AsSequence();

  if (schema.Type == "inline") {
    auto ip = NewInlineProvider(name, std::move(payload), std::move(*parser), hc);
    if (!ip) return ip.error();
    return constant::provider::ProxyProviderPtr(*ip);
  }
  if (schema.Type != "file" && schema.Type != "http") {
    return Error::New(fmt::format("unsupport vehicle type: {}", schema.Type));
  }
  auto made = resource::NewProviderVehicle({.http = schema.Type == "http", .path = schema.Path, .url = schema.URL,
                                            .proxy = schema.Proxy, .header = schema.Header,
                                            .sizeLimit = schema.SizeLimit, .hashDir = "proxies"});
  if (!made) return made.error();
  constant::provider::VehiclePtr vehicle = std::move(*made);
  auto sp = NewProxySetProvider(name, std::chrono::seconds(schema.Interval), std::move(payload), std::move(*parser),
                                vehicle, hc, std::move(ex));
  if (!sp) return sp.error();
  return constant::provider::ProxyProviderPtr(*sp);
}

}  // namespace veltrane::adapter::provider
