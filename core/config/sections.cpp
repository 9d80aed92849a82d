#include "core/config/sections.h"

#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/parser/parser.h"
#include "core/adapter/provider/compatible.h"
#include "core/adapter/provider/healthcheck.h"
#include "core/adapter/provider/parse.h"
#include "core/adapter/proxy/proxy.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/ranges.h"
#include "core/listener/base/listen.h"
#include "core/listener/inbound/registry.h"
#include "core/log/log.h"
#include "core/rules/bundle/bundle.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/rules/wrapper/wrapper.h"
#include "core/tunnel/tunnel.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

namespace veltrane::config {

namespace {

// The implicit provider over every proxy and group.
constexpr char kReservedProvider[] = "default";

void AddBuiltins(ProxyTable& proxies) {
  using namespace adapter;
  proxies["DIRECT"] = proxy::NewProxy(outbound::NewDirect());
  proxies["REJECT"] = proxy::NewProxy(outbound::NewReject());
  proxies["REJECT-DROP"] = proxy::NewProxy(outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = proxy::NewProxy(outbound::NewCompatible());
  proxies["PASS"] = proxy::NewProxy(outbound::NewPass());
  proxies["PASS-RULE"] = proxy::NewProxy(outbound::NewPassRule());
}

// Entries of a list section as mappings; anything else in the list is
// handed on as an empty mapping so that the entry's own parser rejects it.
std::vector<const yaml::Mapping*> Entries(const yaml::Value& list) {
  static const yaml::Mapping kEmpty;
  std::vector<const yaml::Mapping*> out;
  if (!list.IsSequence()) return out;
  for (const yaml::Value& v : list.AsSequence()) out.push_back(v.IsMapping() ? &v.AsMapping() : &kEmpty);
  return out;
}

// The port ranges of a listeners entry, read as the listener reads them,
// so that a bad one is refused naming its key.
Error CheckListenerPort(const yaml::Mapping& entry) {
  const yaml::Value* v = entry.Find("port");
  if (v == nullptr) return {};
  std::string text;
  switch (v->kind()) {
    case yaml::Kind::kInt: text = std::to_string(v->AsInt()); break;
    case yaml::Kind::kUint: text = std::to_string(v->AsUint()); break;
    case yaml::Kind::kString: text = v->AsString(); break;
    default: return {};  // the listener's own decoder names the type
  }
  auto ports = utils::NewUnsignedRanges<uint16_t>(text);
  if (!ports) return Error::Wrap("port", ports.error());
  return {};
}

const std::string* TextKey(const yaml::Mapping& m, std::string_view key) {
  const yaml::Value* v = m.Find(key);
  if (v == nullptr || v->kind() != yaml::Kind::kString) return nullptr;
  return &v->AsString();
}

// How an error names a proxies or listeners entry: by its name, else by its
// index, with its type when it has one.
std::string EntryLabel(std::string_view kind, size_t i, const yaml::Mapping& entry) {
  const std::string* name = TextKey(entry, "name");
  const std::string* type = TextKey(entry, "type");
  std::string out = name && !name->empty() ? fmt::format("{} [{}]", kind, *name) : fmt::format("{} {}", kind, i);
  if (type && !type->empty()) out += fmt::format(" ({})", *type);
  return out;
}

// What a listener would refuse only when it starts: REALITY serves its own
// certificate and takes no client certificates.
Error CheckListenerSecurity(const yaml::Mapping& entry) {
  const yaml::Value* reality = entry.Find("reality-config");
  if (reality == nullptr || !reality->IsMapping()) return {};
  const std::string* realityKey = TextKey(reality->AsMapping(), "private-key");
  if (realityKey == nullptr || realityKey->empty()) return {};
  const std::string* cert = TextKey(entry, "certificate");
  const std::string* key = TextKey(entry, "private-key");
  if (cert && !cert->empty() && key && !key->empty())
    return Error::New("certificate and private-key cannot be used with reality-config: keep one of the two");
  const std::string* authType = TextKey(entry, "client-auth-type");
  const std::string* authCert = TextKey(entry, "client-auth-cert");
  const bool asksClientCert = authType && (*authType == "request" || *authType == "require-any" ||
                                           *authType == "verify-if-given" || *authType == "require-and-verify");
  if (asksClientCert || (authCert && !authCert->empty()))
    return Error::New("client-auth-type and client-auth-cert cannot be used with reality-config");
  return {};
}

std::vector<std::string> Members(const yaml::Mapping& m) {
  std::vector<std::string> out;
  const yaml::Value* v = m.Find("proxies");
  if (v == nullptr || !v->IsSequence()) return out;
  for (const yaml::Value& e : v->AsSequence()) {
    if (e.kind() == yaml::Kind::kString) out.push_back(e.AsString());
  }
  return out;
}

Error VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                      std::vector<std::string> path) {
  path.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const constant::RulePtr& rule = it->second[i];
    if (rule->RuleType() != constant::RuleType::kSubRules) continue;
    std::string t = rule->Adapter();
    if (!table.contains(t)) return Error::Format("sub-rule[{}:{}] error: [{}] not found", i, name, t);
    if (std::find(path.begin(), path.end(), t) != path.end()) {
      path.push_back(t);
      std::string joined;
      for (size_t k = 0; k < path.size(); ++k) joined += (k ? "->" : "") + path[k];
      return Error::Format("sub-rule error: circular references [{}]", joined);
    }
    if (Error err = VerifySubRuleCircularReferences(t, table, path)) return err;
  }
  return {};
}

// Every dialer proxy named must exist, and no chain of them may come back
// to where it started.
Error ValidateDialerProxies(const ProxyTable& proxies) {
  std::map<std::string, std::string> edges;
  for (const auto& [name, p] : proxies) {
    std::string via = p->ProxyInfo().DialerProxy;
    if (via.empty()) continue;
    if (!proxies.contains(via)) return Error::Format("proxy [{}] dialer-proxy [{}] not found", name, via);
    edges[name] = via;
  }
  std::set<std::string> finished;
  for (const auto& [start, next] : edges) {
    std::set<std::string> visited;
    std::vector<std::string> walk;
    for (std::string at = start;;) {
      if (finished.contains(at)) break;
      if (visited.contains(at)) return Error::Format("proxy [{}] has circular dialer-proxy dependency", start);
      visited.insert(at);
      walk.push_back(at);
      auto e = edges.find(at);
      if (e == edges.end()) break;
      at = e->second;
    }
    finished.insert(walk.begin(), walk.end());
  }
  return {};
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<netip::Prefix> ReadPrefix(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p || !p->IsValid()) return Error::Format("invalid IP prefix {}", textfmt::Quote(text));
  return *p;
}

Result<std::vector<netip::Prefix>> ReadPrefixes(std::string_view key, const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto p = ReadPrefix(texts[i]);
    if (!p) return Error::Wrap(fmt::format("{}[{}]", key, i), p.error());
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<const yaml::Mapping*>> ProxyGroupsDagSort(const std::vector<const yaml::Mapping*>& groups) {
  struct Node {
    int indegree = 0;
    int outdegree = 0;
    const yaml::Mapping* data = nullptr;
    std::vector<std::string> members;
    std::vector<std::string> from;
  };
  std::map<std::string, Node> graph;
  for (const yaml::Mapping* g : groups) {
    adapter::outboundgroup::GroupCommonOption option;
    if (Error err = adapter::outboundgroup::DecodeGroupCommonOption(*g, option)) {
      return Error::Format("ProxyGroup {}: {}", option.Name, err.Message());
    }
    const std::string* name = TextKey(*g, "name");
    std::string n = name ? *name : "";
    auto it = graph.find(n);
    if (it != graph.end() && it->second.data != nullptr) {
      return Error::Format("ProxyGroup {}: duplicate group name", n);
    }
    Node& node = graph[n];
    node.data = g;
    node.members = Members(*g);
    for (const std::string& member : node.members) graph[member].indegree++;
  }
  std::deque<std::string> queue;
  for (auto& [name, node] : graph) {
    if (node.indegree == 0) queue.push_back(name);
  }
  std::vector<const yaml::Mapping*> sorted(groups.size());
  size_t placed = 0;
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.data != nullptr) {
      ++placed;
      sorted[groups.size() - placed] = it->second.data;
      for (const std::string& member : it->second.members) {
        if (--graph[member].indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) return sorted;

  // What is left holds a loop; peel off the nodes that only lead into it.
  for (auto& [name, node] : graph) {
    if (node.data == nullptr) continue;
    for (const std::string& member : node.members) {
      node.outdegree++;
      graph[member].from.push_back(name);
    }
  }
  for (auto& [name, node] : graph) {
    if (node.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    for (const std::string& f : it->second.from) {
      auto fit = graph.find(f);
      if (fit != graph.end() && --fit->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::string names;
  for (auto& [name, node] : graph) names += (names.empty() ? "" : " ") + name;
  return Error::Format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", names);
}

Result<ProxiesResult> ParseProxies(const yaml::Value& proxyList, const yaml::Value& groupList,
                                   const yaml::Value& providerMap) {
  ProxiesResult out;
  AddBuiltins(out.proxies);
  // The names the implicit provider and group are built from, in order.
  std::vector<std::string> globalNames{"DIRECT", "REJECT"};
  std::vector<std::string> proxyNames;
  auto entries = Entries(proxyList);
  auto tunnel = tunnel::DefaultTunnel();
  std::vector<adapter::parser::Option> options{adapter::parser::WithTunnelForAPI(tunnel)};
  for (size_t i = 0; i < entries.size(); ++i) {
    auto p = adapter::parser::ParseProxy(*entries[i], options);
    if (!p) return Error::Wrap(EntryLabel("proxy", i, *entries[i]), p.error());
    std::string name = (*p)->Name();
    if (out.proxies.contains(name)) return Error::Format("proxy {} is the duplicate name", name);
    out.proxies[name] = *p;
    proxyNames.push_back(name);
    globalNames.push_back(name);
  }

  auto groups = Entries(groupList);
  bool globalGroupExists = false;
  for (size_t k = 0; k < groups.size(); ++k) {
    const std::string* name = TextKey(*groups[k], "name");
    if (name == nullptr) return Error::Format("proxy group {}: missing name", k);
    if (*name == "GLOBAL") globalGroupExists = true;
    globalNames.push_back(*name);
  }
  auto sorted = ProxyGroupsDagSort(groups);
  if (!sorted) return sorted.error();

  std::vector<std::string> providerNames;
  if (providerMap.IsMapping()) {
    static const yaml::Mapping kEmpty;
    for (const auto& [name, entry] : providerMap.AsMapping()) {
      if (name == kReservedProvider) {
        return Error::Format("can not defined a provider called `{}`", kReservedProvider);
      }
      auto pd = adapter::provider::ParseProxyProvider(name, entry.IsMapping() ? entry.AsMapping() : kEmpty, tunnel,
                                                      listener::PickExecutor());
      if (!pd) return Error::Wrap(fmt::format("parse proxy provider {} error", name), pd.error());
      out.providers[name] = *pd;
      providerNames.push_back(name);
    }
  }

  std::sort(proxyNames.begin(), proxyNames.end());
  std::sort(providerNames.begin(), providerNames.end());
  for (size_t m = 0; m < sorted->size(); ++m) {
    auto g = adapter::outboundgroup::ParseProxyGroup(*(*sorted)[m], out.proxies, out.providers, proxyNames,
                                                    providerNames);
    if (!g) return Error::Wrap(fmt::format("proxy group[{}]", m), g.error());
    std::string name = (*g)->Name();
    if (out.proxies.contains(name)) return Error::Format("proxy group {}: the duplicate name", name);
    out.proxies[name] = adapter::proxy::NewProxy(*g);
  }

  std::vector<constant::ProxyPtr> all;
  for (const std::string& name : globalNames) {
    const constant::ProxyPtr& p = out.proxies.at(name);
    if (p->Type() == constant::AdapterType::kPass || p->Type() == constant::AdapterType::kPassRule) continue;
    all.push_back(p);
  }
  auto hc = adapter::provider::NewHealthCheck(all, "", 5000, 0, true, {});
  auto pd = adapter::provider::NewCompatibleProvider(kReservedProvider, all, hc);
  if (!pd) return Error::Wrap("new GLOBAL proxy group error", pd.error());
  out.providers[kReservedProvider] = *pd;
  if (!globalGroupExists) {
    adapter::outboundgroup::GroupCommonOption option;
    option.Name = "GLOBAL";
    adapter::outboundgroup::GroupBaseOption base;
    base.Name = "GLOBAL";
    base.EmptyFallback = out.proxies.at("COMPATIBLE");
    base.Providers = {*pd};
    out.proxies["GLOBAL"] = adapter::proxy::NewProxy(adapter::outboundgroup::NewSelector("", std::move(base), option));
  }

  if (Error err = ValidateDialerProxies(out.proxies)) return err;
  return out;
}

Result<ListenerTable> ParseListeners(const yaml::Value& section) {
  ListenerTable out;
  auto entries = Entries(section);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Error err = CheckListenerPort(*entries[i])) return Error::Wrap(EntryLabel("listener", i, *entries[i]), err);
    auto l = listener::inbound::ParseListener(*entries[i]);
    if (!l) return Error::Wrap(EntryLabel("listener", i, *entries[i]), l.error());
    if (Error err = CheckListenerSecurity(*entries[i])) return Error::Wrap(EntryLabel("listener", i, *entries[i]), err);
    std::string name = (*l)->Name();
    if (out.contains(name)) return Error::Format("listener {} is the duplicate name", name);
    out[name] = *l;
  }
  return out;
}

Result<RuleProviderTable> ParseRuleProviders(const yaml::Value& section) {
  rules::provider::SetTunnel(tunnel::DefaultTunnel());
  RuleProviderTable out;
  if (!section.IsMapping()) return out;
  static const yaml::Mapping kEmpty;
  for (const auto& [name, entry] : section.AsMapping()) {
    auto rp = rules::provider::ParseRuleProvider(name, entry.IsMapping() ? entry.AsMapping() : kEmpty,
                                                 rules::ParseRuleFunction(), rules::bundle::MakeBundleFile,
                                                 listener::PickExecutor());
    if (!rp) return rp.error();
    out[name] = *rp;
  }
  return out;
}

Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& ruleProviders,
                                                  const std::shared_ptr<SubRuleTable>& subRules,
                                                  const std::string& label) {
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    if (p.Target.empty()) return Error::Format("{}[{}] [{}] error: format invalid", label, i, line);
    if (!proxies.contains(p.Target)) {
      if (p.Type != "SUB-RULE") {
        return Error::Format("{}[{}] [{}] error: proxy [{}] not found", label, i, line, p.Target);
      }
      if (!subRules || !subRules->contains(p.Target)) {
        return Error::Format("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line, p.Target);
      }
    }
    auto rule = rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, subRules);
    if (!rule) return Error::Format("{}[{}] [{}] error: {}", label, i, line, rule.error().Message());
    for (const std::string& name : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(name)) {
        return Error::Format("{}[{}] [{}] error: rule set [{}] not found", label, i, line, name);
      }
    }
    if (label == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(*rule));
    } else {
      out.push_back(*rule);
    }
  }
  return out;
}

Error ParseSubRules(const yaml::Value& section, const ProxyTable& proxies, const RuleProviderTable& ruleProviders,
                    const std::shared_ptr<SubRuleTable>& subRules) {
  if (!section.IsMapping()) return {};
  const yaml::Mapping& m = section.AsMapping();
  for (const auto& [name, lines] : m) (*subRules)[name];
  for (const auto& [name, value] : m) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    std::vector<std::string> lines;
    if (value.IsSequence()) {
      for (const yaml::Value& v : value.AsSequence()) {
        if (v.kind() == yaml::Kind::kString) lines.push_back(v.AsString());
      }
    }
    auto list = ParseRules(lines, proxies, ruleProviders, subRules, "sub-rules[" + name + "]");
    if (!list) return list.error();
    (*subRules)[name] = std::move(*list);
  }
  for (const auto& [name, list] : *subRules) {
    if (Error err = VerifySubRuleCircularReferences(name, *subRules, {})) return err;
  }
  return {};
}

}  // namespace veltrane::config
