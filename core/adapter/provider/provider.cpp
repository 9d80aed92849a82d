#include "core/adapter/provider/provider.h"

#include "core/adapter/provider/compatible.h"
#include "core/common/textfmt/textfmt.h"

#include <boost/json.hpp>

#include "core/common/runtime/runtime.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/resource/vehicle.h"
#include "core/tunnel/statistic/manager.h"

#include <algorithm>
#include <cctype>

namespace veltrane::adapter::provider {

namespace {

// The payload as the document a provider's content would be.
Result<std::vector<constant::ProxyPtr>> parseProxyPayload(const ProxiesParser& parser, yaml::Sequence payload) {
  yaml::Mapping doc;
  doc.Set("proxies", yaml::Value(std::move(payload)));
  std::string text = yaml::Write(yaml::Value(std::move(doc)));
  return parser(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string HeaderValue(const http::Response& resp, std::string_view key) {
  for (const auto& [k, v] : resp.Headers) {
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      if (!v.empty()) return v.front();
    }
  }
  return {};
}

// Ends the live connections made through proxies of a provider of this
// name, so that a reloaded provider does not leave its predecessor's
// connections running.
void closeAllConnections(const std::string& name) {
  tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    const auto& chain = t->ProviderChains();
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) t->Close();
    return true;
  });
}

// Keep the health check alive for as long as its run lasts.
asio::awaitable<void> RunCheck(std::shared_ptr<HealthCheck> hc) { co_await hc->check(); }
asio::awaitable<void> RunProcess(std::shared_ptr<HealthCheck> hc) { co_await hc->process(); }

}  // namespace

Result<std::string> ProviderJSON(const constant::provider::ProxyProvider& p, const provider::HealthCheck& hc,
                                 std::chrono::system_clock::time_point updatedAt,
                                 const std::optional<SubscriptionInfo>& info) {
  boost::json::object o;
  o["name"] = p.Name();
  o["type"] = "Proxy";
  o["vehicleType"] = std::string(constant::provider::String(p.VehicleType()));
  boost::json::array proxies;
  for (const auto& px : p.Proxies()) {
    auto j = px->MarshalJSON();
    if (!j) return j.error();
    boost::system::error_code ec;
    auto v = boost::json::parse(*j, ec);
    if (ec) return Error::New(fmt::format("proxy {} json: {}", px->Name(), ec.message()));
    proxies.push_back(std::move(v));
  }
  o["proxies"] = std::move(proxies);
  o["testUrl"] = hc.url();
  o["expectedStatus"] = hc.expectedStatus().String();
  o["updatedAt"] = updatedAt == std::chrono::system_clock::time_point{}
                       ? std::string("0001-01-01T00:00:00Z")
                       : textfmt::FormatTime(updatedAt, textfmt::Fraction::kTrimmed);
  if (info) {
    o["subscriptionInfo"] = boost::json::object{
        {"Upload", info->Upload}, {"Download", info->Download}, {"Total", info->Total}, {"Expire", info->Expire}};
  }
  return boost::json::serialize(o);
}

Result<std::string> MarshalJSON(const CompatibleProvider& p) {
  return ProviderJSON(p, *p.GetHealthCheck(), {}, std::nullopt);
}

ProxySetProvider::~ProxySetProvider() { Close(); }

void ProxySetProvider::Close() {
  hc_->close();
  if (fetcher_) fetcher_->Close();
}

size_t ProxySetProvider::Count() const {
  std::shared_lock lk(mu_);
  return proxies_.size();
}

std::vector<constant::ProxyPtr> ProxySetProvider::Proxies() const {
  std::shared_lock lk(mu_);
  return proxies_;
}

uint32_t ProxySetProvider::Version() const {
  std::shared_lock lk(mu_);
  return version_;
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::shared_lock lk(mu_);
  return subInfo_;
}

void ProxySetProvider::setProxies(const std::vector<constant::ProxyPtr>& ps) {
  std::unique_lock lk(mu_);
  proxies_ = ps;
  ++version_;
  hc_->setProxies(ps);
  if (hc_->interval().count() > 0) runtime::Spawn(ex_, RunCheck(hc_), "provider health check");
}

asio::awaitable<Error> ProxySetProvider::Initial() {
  if (hc_->interval().count() > 0) runtime::Spawn(ex_, RunProcess(hc_), "provider health check");
  auto r = co_await fetcher_->Initial();
  if (!r) co_return r.error();
  if (auto c = cachefile::Cache()) {
    std::string stored = c->GetSubscriptionInfo(name_);
    if (!stored.empty()) {
      auto info = NewSubscriptionInfo(stored);
      std::unique_lock lk(mu_);
      subInfo_ = info;
    }
  }
  closeAllConnections(name_);
  co_return Error{};
}

asio::awaitable<Error> ProxySetProvider::Update() {
  auto r = co_await fetcher_->Update();
  co_return r ? Error{} : r.error();
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                              yaml::Sequence payload, ProxiesParser parser,
                                                              constant::provider::VehiclePtr vehicle,
                                                              std::shared_ptr<provider::HealthCheck> hc,
                                                              asio::any_io_executor ex) {
  std::shared_ptr<ProxySetProvider> p(new ProxySetProvider());
  p->name_ = name;
  p->hc_ = std::move(hc);
  p->ex_ = ex;
  if (!payload.empty()) {
    auto ps = parseProxyPayload(parser, std::move(payload));
    if (!ps) return ps.error();
    p->proxies_ = *ps;
    p->hc_->setProxies(*ps);
  }
  std::weak_ptr<ProxySetProvider> weak = p;
  p->fetcher_ = resource::Fetcher<std::vector<constant::ProxyPtr>>::NewFetcher(
      name, interval, vehicle, std::nullopt, std::move(parser),
      [weak](const std::vector<constant::ProxyPtr>& ps) {
        if (auto s = weak.lock()) s->setProxies(ps);
      },
      ex);
  if (auto* hv = dynamic_cast<resource::HTTPVehicle*>(vehicle.get())) {
    hv->SetInRead([weak, name](const http::Response& resp) {
      std::string h = HeaderValue(resp, "subscription-userinfo");
      if (h.empty()) return;
      if (auto c = cachefile::Cache()) c->SetSubscriptionInfo(name, h);
      if (auto s = weak.lock()) {
        auto info = NewSubscriptionInfo(h);
        std::unique_lock lk(s->mu_);
        s->subInfo_ = info;
      }
    });
  }
  return p;
}

InlineProvider::InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                               std::shared_ptr<provider::HealthCheck> hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)),
      updateAt_(std::chrono::system_clock::now()) {}

asio::awaitable<Error> InlineProvider::Initial() {
  if (hc_->interval().count() > 0) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, RunProcess(hc_), "provider health check");
  }
  co_return Error{};
}

asio::awaitable<Error> InlineProvider::Update() {
  std::lock_guard lk(mu_);
  updateAt_ = std::chrono::system_clock::now();
  co_return Error{};
}

std::chrono::system_clock::time_point InlineProvider::UpdatedAt() const {
  std::lock_guard lk(mu_);
  return updateAt_;
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, yaml::Sequence payload,
                                                          ProxiesParser parser,
                                                          std::shared_ptr<provider::HealthCheck> hc) {
  auto ps = parseProxyPayload(parser, std::move(payload));
  if (!ps) return ps.error();
  hc->setProxies(*ps);
  return std::make_shared<InlineProvider>(std::move(name), std::move(*ps), std::move(hc));
}

}  // namespace veltrane::adapter::provider
