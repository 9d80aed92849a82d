// A proxy provider's override record: fixed connection keys, name
// rewrites and override expressions applied to every proxy record the
// provider supplies, before the record becomes a proxy.
//
//   structure::Decoder d({.TagKey = "provider", .WeakTyping = true});
//   override::overrideSchema o;
//   Error err = d.Decode(*provider_map.Find("override"), &o);
//   ...
//   if (Error e = o.Apply(record)) ...  // the caller discards the record
#pragma once

#include "core/adapter/provider/override/expr.h"
#include "core/common/regex/regex.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::provider::override {

// A backtracking regular expression (PCRE2) compiled from its text, with
// match and depth limits; a limit hit counts as no match.
class overrideProxyNamePattern {
 public:
  overrideProxyNamePattern() = default;
  Error UnmarshalText(std::string_view text);
  bool empty() const { return !re_; }
  const std::string& String() const;

  // Every match in subject replaced by target, where $1, ${1}, $name,
  // ${name} insert groups (nothing for a group that is absent or took no
  // part) and $$ a dollar sign.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view target) const;

 private:
  std::optional<regex::Regexp> re_;
};

struct overrideProxyNameSchema {
  overrideProxyNamePattern Pattern;
  std::string Target;
  static void Describe(structure::Record<overrideProxyNameSchema>& r);
};

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<overrideProxyNameSchema> ProxyName;
  std::vector<OverrideExpr> Expressions;

  static void Describe(structure::Record<overrideSchema>& r);

  // Rewrites record in place: the connection keys, the proxy-name rewrites
  // of "name", prefix, suffix, then every expression's statements. The
  // record's "name" is a text. On an error the record is partly rewritten
  // and must be discarded.
  Error Apply(yaml::Mapping& record) const;
};

}  // namespace veltrane::adapter::provider::override
