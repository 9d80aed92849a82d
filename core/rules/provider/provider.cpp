#include "core/rules/provider/provider.h"

#include "core/common/structure/structure.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"

#include <boost/json.hpp>

#include <mutex>

namespace veltrane::rules::provider {

namespace {

std::mutex g_tunnel_mu;
std::shared_ptr<constant::provider::Tunnel> g_tunnel;

using Clock = std::chrono::system_clock;

std::string TimeJSON(Clock::time_point t) {
  return t == Clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                  : textfmt::FormatTime(t, textfmt::Fraction::kTrimmed);
}

int64_t Count(const std::shared_ptr<RuleStrategy>& s) { return s ? s->Count() : 0; }

struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
  static void Describe(structure::Record<ruleProviderSchema>& r) {
    using S = ruleProviderSchema;
    r.Field("Type", &S::Type, R"(provider:"type")");
    r.Field("Behavior", &S::Behavior, R"(provider:"behavior")");
    r.Field("Path", &S::Path, R"(provider:"path,omitempty")");
    r.Field("URL", &S::URL, R"(provider:"url,omitempty")");
    r.Field("Proxy", &S::Proxy, R"(provider:"proxy,omitempty")");
    r.Field("Format", &S::Format, R"(provider:"format,omitempty")");
    r.Field("Interval", &S::Interval, R"(provider:"interval,omitempty")");
    r.Field("SizeLimit", &S::SizeLimit, R"(provider:"size-limit,omitempty")");
    r.Field("Payload", &S::Payload, R"(provider:"payload,omitempty")");
    r.Field("Header", &S::Header, R"(provider:"header,omitempty")");
    r.Field("PathInBundle", &S::PathInBundle, R"(provider:"path-in-bundle,omitempty")");
  }
};

boost::json::object BaseJSON(const constant::provider::RuleProvider& p, std::string_view format, int64_t count,
                             Clock::time_point updatedAt) {
  boost::json::object o;
  o["behavior"] = std::string(constant::provider::String(p.Behavior()));
  o["format"] = std::string(format);
  o["name"] = p.Name();
  o["ruleCount"] = count;
  o["type"] = std::string(constant::provider::String(p.Type()));
  o["vehicleType"] = std::string(constant::provider::String(p.VehicleType()));
  o["updatedAt"] = TimeJSON(updatedAt);
  return o;
}

// Restores a record swapped for a source match, however the match ends.
struct SwapBack {
  constant::Metadata& m;
  ~SwapBack() { m.SwapSrcDst(); }
};

}  // namespace

void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel) {
  std::lock_guard lk(g_tunnel_mu);
  g_tunnel = std::move(tunnel);
}

std::shared_ptr<constant::provider::Tunnel> GetTunnel() {
  std::lock_guard lk(g_tunnel_mu);
  return g_tunnel;
}

RuleStrategyPtr rulesParseInline(const std::vector<std::string>& payload, RuleStrategyPtr strategy) {
  strategy->Reset();
  for (const auto& entry : payload) {
    if (!entry.empty()) strategy->Insert(entry);
  }
  strategy->FinishInsert();
  return strategy;
}

size_t RuleSetProvider::Count() const { return static_cast<size_t>(std::max<int64_t>(0, provider::Count(strategy_.load()))); }

asio::awaitable<Error> RuleSetProvider::Initial() {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->Initial();
  co_return r ? Error() : r.error();
}

asio::awaitable<Error> RuleSetProvider::Update() {
  auto fetcher = fetcher_;
  auto r = co_await fetcher->Update();
  co_return r ? Error() : r.error();
}

bool RuleSetProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  auto s = strategy_.load();
  return s && s->Match(metadata, helper);
}

std::string RuleSetProvider::MarshalJSON() const {
  return boost::json::serialize(
      BaseJSON(*this, constant::provider::String(format_), provider::Count(strategy_.load()), fetcher_->UpdatedAt()));
}

RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                   std::optional<resource::BundleFile> bundleFile, common::ParseRuleFunc parse,
                                   const std::vector<std::string>& payload, asio::any_io_executor ex) {
  auto rp = std::shared_ptr<RuleSetProvider>(new RuleSetProvider(behavior, format));
  if (RuleStrategyPtr s = NewStrategy(behavior, parse)) {
    if (!payload.empty()) s = rulesParseInline(payload, s);
    rp->strategy_.store(std::move(s));
  }
  // A failed parse never touches the strategy in use: each parse fills a
  // fresh one.
  auto parser = [behavior, format, parse](std::span<const uint8_t> bytes) -> Result<RuleStrategyPtr> {
    RuleStrategyPtr fresh = NewStrategy(behavior, parse);
    if (!fresh) return Error::New("invalid behavior");
    return rulesParse(bytes, std::move(fresh), format);
  };
  std::weak_ptr<RuleSetProvider> weak = rp;
  auto onUpdate = [weak](const RuleStrategyPtr& s) {
    auto self = weak.lock();
    if (!self) return;
    self->strategy_.store(s);
    if (auto t = GetTunnel()) t->RuleUpdateCallback().Emit(RuleProviderPtr(self));
  };
  rp->fetcher_ = RuleSetProvider::Fetcher::NewFetcher(std::move(name), interval, std::move(vehicle),
                                                       std::move(bundleFile), parser, onUpdate, std::move(ex));
  return rp;
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const common::ParseRuleFunc& parse)
    : name_(std::move(name)),
      behavior_(behavior),
      payload_(std::move(payload)),
      updateAt_(Clock::now().time_since_epoch().count()) {
  if (RuleStrategyPtr s = NewStrategy(behavior, parse)) strategy_ = rulesParseInline(payload_, s);
}

size_t InlineProvider::Count() const { return static_cast<size_t>(std::max<int64_t>(0, provider::Count(strategy_))); }

bool InlineProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  return strategy_ && strategy_->Match(metadata, helper);
}

asio::awaitable<Error> InlineProvider::Update() {
  updateAt_.store(Clock::now().time_since_epoch().count());
  co_return Error();
}

std::string InlineProvider::MarshalJSON() const {
  auto at = Clock::time_point(Clock::duration(updateAt_.load()));
  boost::json::object o = BaseJSON(*this, "", provider::Count(strategy_), at);
  if (!payload_.empty()) {
    boost::json::array a;
    for (const auto& p : payload_) a.emplace_back(p);
    o["payload"] = std::move(a);
  }
  return boost::json::serialize(o);
}

std::string MarshalJSON(const constant::provider::RuleProvider& p) { return p.MarshalJSON(); }

Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const yaml::Mapping& mapping,
                                          common::ParseRuleFunc parse, const BundleFileFor& bundleFileFor,
                                          asio::any_io_executor ex) {
  ruleProviderSchema schema;
  structure::Decoder d({.TagKey = "provider", .WeakTyping = true});
  if (Error e = d.Decode(mapping, &schema)) return e;
  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior) return behavior.error();
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format) return format.error();

  if (schema.Type == "inline") {
    return RuleProviderPtr(std::make_shared<InlineProvider>(name, *behavior, std::move(schema.Payload), parse));
  }
  if (schema.Type != "file" && schema.Type != "http") return Error::Format("unsupported vehicle type: {}", schema.Type);
  auto made = resource::NewProviderVehicle({.http = schema.Type == "http", .path = schema.Path, .url = schema.URL,
                                            .proxy = schema.Proxy, .header = schema.Header,
                                            .sizeLimit = schema.SizeLimit, .hashDir = "rules"});
  if (!made) return made.error();
  constant::provider::VehiclePtr vehicle = std::move(*made);
  std::optional<resource::BundleFile> bundle;
  if (bundleFileFor) bundle = bundleFileFor(schema.PathInBundle);
  return NewRuleSetProvider(name, *behavior, *format, std::chrono::seconds(schema.Interval), std::move(vehicle),
                            std::move(bundle), std::move(parse), schema.Payload, std::move(ex));
}

constant::RuleMatch RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  return matchSet(metadata, helper);
}

constant::RuleMatch RuleSet::matchSet(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  auto tunnel = GetTunnel();
  if (!tunnel) return {};
  auto providers = tunnel->RuleProviders();
  auto it = providers.find(ruleProviderName_);
  if (it == providers.end() || !it->second) return {};
  bool matched = false;
  if (isSrc_ || noResolveIP_) {
    constant::RuleMatchHelper h = helper;
    h.ResolveIP = nullptr;
    if (isSrc_) {
      metadata.SwapSrcDst();
      SwapBack back{metadata};
      matched = it->second->Match(metadata, h);
    } else {
      matched = it->second->Match(metadata, h);
    }
  } else {
    matched = it->second->Match(metadata, helper);
  }
  return constant::RuleMatch{matched, adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  return matchSet(m, {}).Matched;
}

bool RuleSet::MatchIp(const netip::IPAddr& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return matchSet(m, {}).Matched;
}

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc,
                                    bool noResolveIP) {
  return std::make_shared<RuleSet>(std::string(ruleProviderName), std::string(adapter), isSrc, noResolveIP);
}

}  // namespace veltrane::rules::provider
