#include "core/rules/common/names.h"

#include "core/rules/common/text.h"

#include <algorithm>

namespace veltrane::rules::common {
namespace {

// The "/"-separated names, blanks trimmed; an empty one fails with empty_error.
Result<std::vector<std::string>> SplitNames(std::string_view payload, std::string_view empty_error) {
  std::vector<std::string> names;
  for (size_t from = 0;;) {
    size_t slash = payload.find('/', from);
    std::string_view name =
        TrimSpace(payload.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (name.empty()) return Error::New(std::string(empty_error));
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return names;
}

template <NameField F>
Result<std::shared_ptr<NameRule<F>>> NewNameRule(std::string_view payload, std::string_view adapter,
                                                 std::string_view empty_error) {
  auto names = SplitNames(payload, empty_error);
  if (!names) return names.error();
  return std::make_shared<NameRule<F>>(std::move(*names), std::string(adapter), std::string(payload));
}

}  // namespace

template <NameField F>
RuleMatch NameRule<F>::Match(Metadata& metadata, const RuleMatchHelper&) {
  const std::string& value = F == NameField::kInName   ? metadata.InName
                             : F == NameField::kInUser ? metadata.InUser
                                                       : metadata.RematchName;
  return Answer(std::find(names_.begin(), names_.end(), value) != names_.end(), adapter_);
}

template <NameField F>
constant::RuleType NameRule<F>::RuleType() const {
  if constexpr (F == NameField::kInName) return constant::RuleType::kInName;
  if constexpr (F == NameField::kInUser) return constant::RuleType::kInUser;
  return constant::RuleType::kRematchName;
}

template class NameRule<NameField::kInName>;
template class NameRule<NameField::kInUser>;
template class NameRule<NameField::kRematchName>;

Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string_view adapter) {
  return NewNameRule<NameField::kInName>(payload, adapter, "in name couldn't be empty");
}

Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string_view adapter) {
  return NewNameRule<NameField::kInUser>(payload, adapter, "in user couldn't be empty");
}

Result<std::shared_ptr<RematchName>> NewRematchName(std::string_view payload, std::string_view adapter) {
  return NewNameRule<NameField::kRematchName>(payload, adapter, "rematch name couldn't be empty");
}

RuleMatch InType::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_);
}

Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter) {
  auto names = SplitNames(payload, "in type couldn't be empty");
  if (!names) return names.error();
  std::vector<constant::Type> types;
  for (const auto& name : *names) {
    std::string upper = ToUpper(name);
    if (upper == "SOCKS") {
      types.push_back(constant::Type::kSocks4);
      types.push_back(constant::Type::kSocks5);
      continue;
    }
    auto t = constant::ParseType(upper);
    if (!t) return t.error();
    types.push_back(*t);
  }
  return std::make_shared<InType>(std::move(types), std::string(adapter), ToUpper(payload));
}

}  // namespace veltrane::rules::common
