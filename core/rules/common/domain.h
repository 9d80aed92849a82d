// Rules on the connection's host name: the sniffed host when there is one,
// else the requested host. Plain rules lower-case only their own payload,
// so a host written with capitals does not match them.
#pragma once

#include "core/rules/common/base.h"
#include "core/rules/common/text.h"

#include <memory>
#include <string>
#include <string_view>

namespace veltrane::rules::common {

// The host equals the name.
class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }

 private:
  std::string domain_;
  std::string adapter_;
};

// The host is the suffix or ends with "." and the suffix.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

// The keyword occurs anywhere in the host.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// The case-insensitive expression finds a match anywhere in the host.
class DomainRegex final : public Base {
 public:
  DomainRegex(Regexp regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return regex_.String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainRegex; }

 private:
  Regexp regex_;
  std::string adapter_;
};

// The host matches the glob pattern ("*" also across dots).
class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter);
std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter);
// Fails with the expression engine's compile error.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string_view adapter);

}  // namespace veltrane::rules::common
