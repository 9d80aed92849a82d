#include "core/rules/common/domain.h"

#include "core/component/wildcard/wildcard.h"
#include "core/rules/common/text.h"

namespace veltrane::rules::common {

RuleMatch Domain::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(metadata.RuleHost() == domain_, adapter_);
}

RuleMatch DomainSuffix::Match(Metadata& metadata, const RuleMatchHelper&) {
  std::string_view host = metadata.RuleHost();
  bool ok = host == suffix_ || (host.size() > suffix_.size() && host.ends_with(suffix_) &&
                                host[host.size() - suffix_.size() - 1] == '.');
  return Answer(ok, adapter_);
}

RuleMatch DomainKeyword::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(metadata.RuleHost().find(keyword_) != std::string::npos, adapter_);
}

RuleMatch DomainRegex::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(regex_.MatchString(metadata.RuleHost()), adapter_);
}

RuleMatch DomainWildcard::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(wildcard::Match(pattern_, metadata.RuleHost()), adapter_);
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<Domain>(ToLower(domain), std::string(adapter));
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainSuffix>(ToLower(suffix), std::string(adapter));
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_shared<DomainKeyword>(ToLower(keyword), std::string(adapter));
}

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
  return std::make_shared<DomainWildcard>(ToLower(pattern), std::string(adapter));
}

Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string_view adapter) {
  auto re = CompileRuleRegexp(regex);
  if (!re) return re.error();
  return std::make_shared<DomainRegex>(std::move(*re), std::string(adapter));
}

}  // namespace veltrane::rules::common
