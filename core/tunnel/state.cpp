#include "core/tunnel/state.h"

#include <mutex>

namespace veltrane::tunnel {
namespace {

struct State {
  atomic::Int32Enum<TunnelStatus> status{TunnelStatus::kSuspend};
  std::atomic<int64_t> admitWaitMs{30000};
  atomic::Int32Enum<TunnelMode> mode{TunnelMode::kRule};
  atomic::Int32Enum<FindProcessMode> findProcessMode{FindProcessMode::kStrict};
  atomic::TypedValue<TablesPtr> tables{std::make_shared<const Tables>()};
  // Serialises the writers; readers never take it.
  std::mutex writeMu;
  utils::Callback<constant::provider::RuleProviderPtr> ruleUpdateCallback;
  atomic::TypedValue<std::shared_ptr<const ProcessLookup>> processLookup{std::make_shared<const ProcessLookup>()};
};

State& S() {
  // Never destroyed: tasks may still read it while the process exits.
  static State* s = new State();
  return *s;
}

// Copies the tables in force, lets edit change the copy and publishes it.
template <typename Edit>
void Replace(Edit edit) {
  std::lock_guard lk(S().writeMu);
  auto next = std::make_shared<Tables>(*S().tables.Load());
  edit(*next);
  S().tables.Store(std::move(next));
}

}  // namespace

constant::ProxyPtr Tables::Proxy(const std::string& name) const {
  auto it = proxies->find(name);
  return it == proxies->end() ? nullptr : it->second;
}

TablesPtr LoadTables() { return S().tables.Load(); }

void OnSuspend() { S().status.Store(TunnelStatus::kSuspend); }
void OnInnerLoading() { S().status.Store(TunnelStatus::kInner); }
void OnRunning() { S().status.Store(TunnelStatus::kRunning); }
TunnelStatus Status() { return S().status.Load(); }

bool isHandle(constant::Type t) {
  const TunnelStatus s = Status();
  return s == TunnelStatus::kRunning || (s == TunnelStatus::kInner && t == constant::Type::kInner);
}

void SetAdmitWait(std::chrono::milliseconds d) { S().admitWaitMs.store(d.count()); }
std::chrono::milliseconds AdmitWait() { return std::chrono::milliseconds(S().admitWaitMs.load()); }

void SetMode(TunnelMode m) { S().mode.Store(m); }
TunnelMode Mode() { return S().mode.Load(); }

void SetFindProcessMode(FindProcessMode m) { S().findProcessMode.Store(m); }
FindProcessMode GetFindProcessMode() { return S().findProcessMode.Load(); }

void UpdateRules(RuleList rules, std::shared_ptr<const SubRules> subRules, RuleProviderMap ruleProviders) {
  auto r = std::make_shared<const RuleList>(std::move(rules));
  auto sr = subRules ? std::move(subRules) : std::make_shared<const SubRules>();
  auto rp = std::make_shared<const RuleProviderMap>(std::move(ruleProviders));
  Replace([&](Tables& t) {
    t.rules = std::move(r);
    t.subRules = std::move(sr);
    t.ruleProviders = std::move(rp);
  });
}

void UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  auto p = std::make_shared<const ProxyMap>(std::move(proxies));
  auto pp = std::make_shared<const ProviderMap>(std::move(providers));
  Replace([&](Tables& t) {
    t.proxies = std::move(p);
    t.providers = std::move(pp);
  });
}

void UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  Replace([&](Tables& t) {
    t.sniffingEnable = dispatcher && dispatcher->Enable();
    t.sniffer = std::move(dispatcher);
  });
}

void SetSniffing(bool enable) {
  auto cur = LoadTables();
  if (!cur->sniffer || !cur->sniffer->Enable()) return;
  Replace([&](Tables& t) { t.sniffingEnable = enable; });
}

bool IsSniffing() { return LoadTables()->sniffingEnable; }

std::shared_ptr<const RuleList> Rules() { return LoadTables()->rules; }
std::shared_ptr<const ProxyMap> Proxies() { return LoadTables()->proxies; }
std::shared_ptr<const ProviderMap> Providers() { return LoadTables()->providers; }
std::shared_ptr<const RuleProviderMap> RuleProviders() { return LoadTables()->ruleProviders; }
utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() { return S().ruleUpdateCallback; }

void SetProcessLookup(ProcessLookup lookup) {
  S().processLookup.Store(std::make_shared<const ProcessLookup>(std::move(lookup)));
}
std::shared_ptr<const ProcessLookup> GetProcessLookup() { return S().processLookup.Load(); }

}  // namespace veltrane::tunnel
