// The section parsers that turn the entry lists into the engine's named
// objects: proxies (with the built-ins), proxy providers and groups (with
// the implicit provider "default" and group "GLOBAL"), named listeners,
// rules and sub-rules.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/common/yaml/value.h"
#include "core/constant/adapters.h"
#include "core/constant/listener.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::config {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;
using SubRuleTable = std::map<std::string, std::vector<constant::RulePtr>>;
using ListenerTable = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

// ASCII letters lower-cased, for the configuration's case-insensitive words.
std::string Lower(std::string_view s);

// One IP prefix as written ("invalid IP prefix "<text>"" otherwise), and a
// list of them whose first bad entry fails with "<key>[<i>]: " before that.
Result<netip::Prefix> ReadPrefix(std::string_view text);
Result<std::vector<netip::Prefix>> ReadPrefixes(std::string_view key, const std::vector<std::string>& texts);

struct ProxiesResult {
  ProxyTable proxies;
  ProviderTable providers;
};

// The built-ins, then `proxies` in order, the `proxy-providers`, then
// `proxy-groups` in dependency order, the provider "default" over every
// proxy and group, and the group "GLOBAL" over it unless the document has
// one. The arguments are the raw section values (null, a sequence of
// mappings, a mapping of name to mapping).
Result<ProxiesResult> ParseProxies(const yaml::Value& proxyList, const yaml::Value& groupList,
                                   const yaml::Value& providerMap);

// `listeners`: named inbounds that have not opened anything yet.
Result<ListenerTable> ParseListeners(const yaml::Value& section);

// `rule-providers`: their entries are built where rule sets live; this
// build has none, so the table stays empty and the section is kept as
// written.
Result<RuleProviderTable> ParseRuleProviders(const yaml::Value& section);

// Orders group entries so that every group comes after the groups it lists.
Result<std::vector<const yaml::Mapping*>> ProxyGroupsDagSort(const std::vector<const yaml::Mapping*>& groups);

// `sub-rules`: every list, then the check of the references between them.
// The table is filled in place: SUB-RULE rules keep a weak reference to it.
Error ParseSubRules(const yaml::Value& section, const ProxyTable& proxies, const RuleProviderTable& ruleProviders,
                    const std::shared_ptr<SubRuleTable>& subRules);

// One rule list; label is "rules" (whose rules are wrapped for the control
// API) or "sub-rules[<name>]".
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& ruleProviders,
                                                  const std::shared_ptr<SubRuleTable>& subRules,
                                                  const std::string& label);

}  // namespace veltrane::config
