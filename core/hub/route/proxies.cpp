// Proxies, groups, proxy providers and rule providers.
#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/provider/compatible.h"
#include "core/adapter/provider/provider.h"
#include "core/common/utils/ranges.h"
#include "core/component/cachefile/cachefile.h"
#include "core/hub/route/jsonbody.h"
#include "core/hub/route/render.h"
#include "core/hub/route/router.h"
#include "core/tunnel/state.h"

#include <boost/json.hpp>

#include <charconv>
#include <limits>

namespace veltrane::hub::route {

namespace {

namespace json = boost::json;
namespace group = adapter::outboundgroup;
using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;

constant::ProxyPtr findProxyByName(const Request& req) {
  auto proxies = tunnel::Proxies();
  auto it = proxies->find(getEscapeParam(req.Param("name")));
  return it == proxies->end() ? nullptr : it->second;
}

ProxyProviderPtr findProviderByName(const Request& req) {
  auto providers = tunnel::Providers();
  auto it = providers->find(getEscapeParam(req.Param("providerName")));
  return it == providers->end() ? nullptr : it->second;
}

constant::ProxyPtr findProviderProxyByName(const ProxyProviderPtr& p, const Request& req) {
  if (!p) return nullptr;
  const std::string name = getEscapeParam(req.Param("name"));
  for (const auto& px : p->Proxies()) {
    if (px->Name() == name) return px;
  }
  return nullptr;
}

RuleProviderPtr findRuleProviderByName(const Request& req) {
  auto providers = tunnel::RuleProviders();
  auto it = providers->find(getEscapeParam(req.Param("name")));
  return it == providers->end() ? nullptr : it->second;
}

Result<std::string> ProviderRecord(const ProxyProviderPtr& p) {
  if (auto* s = dynamic_cast<const adapter::provider::ProxySetProvider*>(p.get())) return s->MarshalJSON();
  if (auto* i = dynamic_cast<const adapter::provider::InlineProvider*>(p.get())) return i->MarshalJSON();
  if (auto* c = dynamic_cast<const adapter::provider::CompatibleProvider*>(p.get())) {
    return adapter::provider::MarshalJSON(*c);
  }
  return Error::Format("provider {} has no JSON form", p->Name());
}

// A JSON answer, or 500 with the encoder's error as plain text.
asio::awaitable<void> SendRecord(ResponseWriter& w, const Result<std::string>& rec) {
  if (!rec) {
    co_await SendText(w, 500, rec.error().Message());
    co_return;
  }
  co_await SendJSON(w, 200, *rec);
}

asio::awaitable<void> NotFound(ResponseWriter& w) { co_await SendError(w, 404, kNotFound); }

// Update of a proxy or rule provider: 204, or 503 with the failure.
template <typename P>
asio::awaitable<void> UpdateOf(const P& p, ResponseWriter& w) {
  if (!p) co_return co_await NotFound(w);
  if (Error err = co_await p->Update()) {
    co_await SendError(w, 503, err.Message());
    co_return;
  }
  co_await SendNoContent(w);
}

// {key: {name: record, ...}}, names in the map's (sorted) order.
template <typename Map, typename F>
Result<std::string> ObjectOf(std::string_view key, const Map& m, F record) {
  json::object inner;
  for (const auto& [name, v] : m) {
    auto rec = record(v);
    if (!rec) return rec.error();
    auto value = ParseRecord(*rec);
    if (!value) return value.error();
    inner[name] = std::move(*value);
  }
  json::object o;
  o[key] = std::move(inner);
  return JSONText(o);
}

asio::awaitable<void> getProxies(Request&, ResponseWriter& w) {
  auto proxies = tunnel::Proxies();
  auto rec = ObjectOf("proxies", *proxies, [](const constant::ProxyPtr& p) { return p->MarshalJSON(); });
  co_await SendRecord(w, rec);
}

asio::awaitable<void> getProxy(Request& req, ResponseWriter& w) {
  auto p = findProxyByName(req);
  if (!p) co_return co_await NotFound(w);
  auto rec = p->MarshalJSON();
  co_await SendRecord(w, rec);
}

asio::awaitable<void> updateProxy(Request& req, ResponseWriter& w) {
  auto p = findProxyByName(req);
  if (!p) co_return co_await NotFound(w);
  auto raw = co_await req.ReadBody(kMaxBodyBytes, nullptr);
  std::optional<json::value> body;
  if (raw) body = DecodeFirstValue(*raw);
  std::string member;
  bool ok = body && body->is_object();
  if (ok) {
    if (const json::value* n = body->as_object().if_contains("name")) {
      if (n->is_string()) {
        member = std::string(n->as_string());
      } else {
        ok = n->is_null();
      }
    }
  }
  if (!ok) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  auto adapter = p->Adapter();
  auto* selector = dynamic_cast<group::SelectAble*>(adapter.get());
  if (selector == nullptr) {
    co_await SendError(w, 400, "Must be a Selector");
    co_return;
  }
  if (Error err = co_await selector->Set(member)) {
    const std::string msg = "Selector update error: " + err.Message();
    co_await SendError(w, 400, msg);
    co_return;
  }
  cachefile::Cache()->SetSelected(p->Name(), member);
  co_await SendNoContent(w);
}

// Clears the fixed choice of a url-test or fallback group; false for any
// other proxy.
bool Unfix(const constant::ProxyPtr& p) {
  auto adapter = p->Adapter();
  auto* selector = dynamic_cast<group::SelectAble*>(adapter.get());
  if (selector == nullptr || p->Type() == constant::AdapterType::kSelector) return false;
  selector->ForceSet("");
  cachefile::Cache()->SetSelected(p->Name(), "");
  return true;
}

asio::awaitable<void> unfixedProxy(Request& req, ResponseWriter& w) {
  auto p = findProxyByName(req);
  if (!p) co_return co_await NotFound(w);
  if (!Unfix(p)) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  co_await SendNoContent(w);
}

template <typename T>
std::optional<T> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct DelayQuery {
  std::string url;
  int64_t timeout = 0;
  utils::IntRanges<uint16_t> expected;
};

template <typename T>
std::optional<DelayQuery> ReadDelayQuery(const Request& req) {
  DelayQuery q;
  q.url = req.Query("url");
  auto t = ParseInt<T>(req.Query("timeout"));
  if (!t) return std::nullopt;
  q.timeout = *t;
  auto e = utils::NewUnsignedRanges<uint16_t>(req.Query("expected"));
  if (!e) return std::nullopt;
  q.expected = std::move(*e);
  return q;
}

asio::awaitable<void> ProxyDelay(const constant::ProxyPtr& p, const Request& req, ResponseWriter& w) {
  auto q = ReadDelayQuery<int16_t>(req);
  if (!q) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(q->timeout));
  auto delay = co_await p->URLTest(ctx, q->url, q->expected);
  const bool late = ctx->Err().Is(ErrDeadlineExceeded);
  cancel();
  if (late) {
    co_await SendError(w, 504, kTimeout);
  } else if (!delay || *delay == 0) {
    co_await SendError(w, 503, "An error occurred in the delay test");
  } else {
    const json::value body = json::object{{"delay", *delay}};
    co_await SendValue(w, 200, body);
  }
}

asio::awaitable<void> getProxyDelay(Request& req, ResponseWriter& w) {
  auto p = findProxyByName(req);
  if (!p) co_return co_await NotFound(w);
  co_await ProxyDelay(p, req, w);
}

group::ProxyGroup* AsGroup(const std::shared_ptr<constant::ProxyAdapter>& a) {
  return dynamic_cast<group::ProxyGroup*>(a.get());
}

// {"proxies": [group record, ...]}
Result<std::string> GroupsRecord(const tunnel::ProxyMap& proxies) {
  json::array groups;
  for (const auto& [name, p] : proxies) {
    if (AsGroup(p->Adapter()) == nullptr) continue;
    auto rec = p->MarshalJSON();
    if (!rec) return rec.error();
    auto value = ParseRecord(*rec);
    if (!value) return value.error();
    groups.push_back(std::move(*value));
  }
  json::object o;
  o["proxies"] = std::move(groups);
  return JSONText(o);
}

asio::awaitable<void> getGroups(Request&, ResponseWriter& w) {
  auto proxies = tunnel::Proxies();
  auto rec = GroupsRecord(*proxies);
  co_await SendRecord(w, rec);
}

asio::awaitable<void> getGroup(Request& req, ResponseWriter& w) {
  auto p = findProxyByName(req);
  if (!p || AsGroup(p->Adapter()) == nullptr) co_return co_await NotFound(w);
  auto rec = p->MarshalJSON();
  co_await SendRecord(w, rec);
}

asio::awaitable<void> getGroupDelay(Request& req, ResponseWriter& w) {
  auto p = findProxyByName(req);
  auto adapter = p ? p->Adapter() : nullptr;
  group::ProxyGroup* g = adapter ? AsGroup(adapter) : nullptr;
  if (g == nullptr) co_return co_await NotFound(w);
  // A test of a url-test or fallback group lets it choose anew.
  Unfix(p);
  auto q = ReadDelayQuery<int32_t>(req);
  if (!q) {
    co_await SendError(w, 400, kBodyInvalid);
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(q->timeout));
  auto [delays, err] = co_await g->URLTest(ctx, q->url, q->expected);
  cancel();
  if (err) {
    co_await SendError(w, 504, err.Message());
    co_return;
  }
  json::object o;
  for (const auto& [name, d] : delays) o[name] = d;  // sorted: a std::map
  const std::string body = json::serialize(o);
  co_await SendJSON(w, 200, body);
}

asio::awaitable<void> getProviders(Request&, ResponseWriter& w) {
  auto providers = tunnel::Providers();
  auto rec = ObjectOf("providers", *providers, ProviderRecord);
  co_await SendRecord(w, rec);
}

asio::awaitable<void> getProvider(Request& req, ResponseWriter& w) {
  auto p = findProviderByName(req);
  if (!p) co_return co_await NotFound(w);
  auto rec = ProviderRecord(p);
  co_await SendRecord(w, rec);
}

asio::awaitable<void> updateProvider(Request& req, ResponseWriter& w) {
  auto p = findProviderByName(req);
  co_await UpdateOf(p, w);
}

asio::awaitable<void> healthCheckProvider(Request& req, ResponseWriter& w) {
  auto p = findProviderByName(req);
  if (!p) co_return co_await NotFound(w);
  co_await p->HealthCheck();
  co_await SendNoContent(w);
}

asio::awaitable<void> getProviderProxy(Request& req, ResponseWriter& w) {
  auto px = findProviderProxyByName(findProviderByName(req), req);
  if (!px) co_return co_await NotFound(w);
  auto rec = px->MarshalJSON();
  co_await SendRecord(w, rec);
}

asio::awaitable<void> getProviderProxyDelay(Request& req, ResponseWriter& w) {
  auto px = findProviderProxyByName(findProviderByName(req), req);
  if (!px) co_return co_await NotFound(w);
  co_await ProxyDelay(px, req, w);
}

asio::awaitable<void> getRuleProviders(Request&, ResponseWriter& w) {
  auto providers = tunnel::RuleProviders();
  auto rec = ObjectOf("providers", *providers,
                      [](const RuleProviderPtr& p) -> Result<std::string> { return p->MarshalJSON(); });
  co_await SendRecord(w, rec);
}

asio::awaitable<void> updateRuleProvider(Request& req, ResponseWriter& w) {
  auto p = findRuleProviderByName(req);
  co_await UpdateOf(p, w);
}

}  // namespace

void AddProxyRoutes(RouteTable& t) {
  t.Add("GET", "/proxies", getProxies);
  t.Add("GET", "/proxies/{name}", getProxy);
  t.Add("PUT", "/proxies/{name}", updateProxy);
  t.Add("DELETE", "/proxies/{name}", unfixedProxy);
  t.Add("GET", "/proxies/{name}/delay", getProxyDelay);
  t.Add("GET", "/group", getGroups);
  t.Add("GET", "/group/{name}", getGroup);
  t.Add("GET", "/group/{name}/delay", getGroupDelay);
  t.Add("GET", "/providers/proxies", getProviders);
  t.Add("GET", "/providers/proxies/{providerName}", getProvider);
  t.Add("PUT", "/providers/proxies/{providerName}", updateProvider);
  t.Add("GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider);
  t.Add("GET", "/providers/proxies/{providerName}/{name}", getProviderProxy);
  t.Add("GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProviderProxyDelay);
  t.Add("GET", "/providers/rules", getRuleProviders);
  t.Add("PUT", "/providers/rules/{name}", updateRuleProvider);
}

}  // namespace veltrane::hub::route
