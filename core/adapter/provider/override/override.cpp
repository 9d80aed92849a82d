#include "core/adapter/provider/override/override.h"

#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

namespace veltrane::adapter::provider::override {

Error overrideProxyNamePattern::UnmarshalText(std::string_view text) {
  auto re = regex::Regexp::Compile(text);
  if (!re) return re.error();
  re_ = std::move(*re);
  return {};
}

const std::string& overrideProxyNamePattern::String() const {
  static const std::string kEmpty;
  return re_ ? re_->String() : kEmpty;
}

Result<std::string> overrideProxyNamePattern::ReplaceAll(std::string_view subject, std::string_view target) const {
  if (!re_) return std::string(subject);
  return re_->ReplaceAll(subject, target);
}

void overrideProxyNameSchema::Describe(structure::Record<overrideProxyNameSchema>& r) {
  r.Field("Pattern", &overrideProxyNameSchema::Pattern, R"(provider:"pattern")");
  r.Field("Target", &overrideProxyNameSchema::Target, R"(provider:"target")");
}

void overrideSchema::Describe(structure::Record<overrideSchema>& r) {
  using S = overrideSchema;
  r.Field("TFO", &S::TFO, R"(provider:"tfo,omitempty")");
  r.Field("MPTcp", &S::MPTcp, R"(provider:"mptcp,omitempty")");
  r.Field("UDP", &S::UDP, R"(provider:"udp,omitempty")");
  r.Field("UDPOverTCP", &S::UDPOverTCP, R"(provider:"udp-over-tcp,omitempty")");
  r.Field("Up", &S::Up, R"(provider:"up,omitempty")");
  r.Field("Down", &S::Down, R"(provider:"down,omitempty")");
  r.Field("DialerProxy", &S::DialerProxy, R"(provider:"dialer-proxy,omitempty")");
  r.Field("SkipCertVerify", &S::SkipCertVerify, R"(provider:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &S::NameCertVerify, R"(provider:"name-cert-verify,omitempty")");
  r.Field("Interface", &S::Interface, R"(provider:"interface-name,omitempty")");
  r.Field("RoutingMark", &S::RoutingMark, R"(provider:"routing-mark,omitempty")");
  r.Field("IPVersion", &S::IPVersion, R"(provider:"ip-version,omitempty")");
  r.Field("AdditionalPrefix", &S::AdditionalPrefix, R"(provider:"additional-prefix,omitempty")");
  r.Field("AdditionalSuffix", &S::AdditionalSuffix, R"(provider:"additional-suffix,omitempty")");
  r.Field("ProxyName", &S::ProxyName, R"(provider:"proxy-name,omitempty")");
  r.Field("Expressions", &S::Expressions, R"(provider:"override-expr,omitempty")");
}

Error overrideSchema::Apply(yaml::Mapping& record) const {
  auto set = [&record](const char* key, const auto& opt) {
    if (opt) record.Set(key, Value(*opt));
  };
  set("tfo", TFO);
  set("mptcp", MPTcp);
  set("udp", UDP);
  set("udp-over-tcp", UDPOverTCP);
  set("up", Up);
  set("down", Down);
  set("dialer-proxy", DialerProxy);
  set("skip-cert-verify", SkipCertVerify);
  set("name-cert-verify", NameCertVerify);
  set("interface-name", Interface);
  set("routing-mark", RoutingMark);
  set("ip-version", IPVersion);

  if (Value* name = record.Find("name"); name != nullptr && name->kind() == yaml::Kind::kString) {
    std::string n = name->AsString();
    for (const overrideProxyNameSchema& e : ProxyName) {
      auto r = e.Pattern.ReplaceAll(n, e.Target);
      if (!r) return Error::Wrap("proxy name replace error", r.error());
      n = std::move(*r);
    }
    if (AdditionalPrefix) n = *AdditionalPrefix + n;
    if (AdditionalSuffix) n += *AdditionalSuffix;
    *name = Value(std::move(n));
  }

  if (Expressions.empty()) return {};
  // Statements work on the record as a value; it goes back whatever happens.
  Value work(std::move(record));
  Error failed;
  for (size_t i = 0; i < Expressions.size() && !failed; ++i) {
    for (const auto& st : Expressions[i].statements()) {
      if (Error err = st->apply(work)) {
        failed = Error::Wrap(fmt::format("override-expr[{}] {}", i, textfmt::Quote(Expressions[i].source())), err);
        break;
      }
    }
  }
  record = work.IsMapping() ? std::move(work.AsMapping()) : yaml::Mapping{};
  return failed;
}

}  // namespace veltrane::adapter::provider::override
