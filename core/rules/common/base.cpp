#include "core/rules/common/base.h"

#include "core/rules/common/text.h"

#include <algorithm>

namespace veltrane::rules::common {

const Error ErrPayload = Error::New("payloadRule error");

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string_view>& fields, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += fields[i];
  }
  return out;
}

bool PayloadMayHoldCommas(std::string_view tp) {
  static constexpr std::string_view kTypes[] = {"AND",         "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX",
                                               "PROCESS-PATH-REGEX"};
  return std::find(std::begin(kTypes), std::end(kTypes), tp) != std::end(kTypes);
}

}  // namespace

const netip::IPAddr& RuleAddress(Metadata& metadata, const RuleMatchHelper& helper, bool isSource, bool noResolve) {
  if (!isSource && !noResolve && helper.ResolveIP) helper.ResolveIP();
  return isSource ? metadata.SrcIP : metadata.DstIP;
}

RulePayload ParseRulePayload(std::string_view line, bool withTarget) {
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    size_t comma = line.find(',', from);
    fields.push_back(TrimBlanks(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }

  RulePayload out;
  out.Type = ToUpper(fields[0]);
  if (fields.size() < 2) return out;
  if (out.Type == "MATCH") {
    out.Target = fields[1];
    return out;
  }
  if (PayloadMayHoldCommas(out.Type)) {
    if (withTarget) {
      out.Target = fields.back();
      out.Payload = Join(fields, 1, fields.size() - 1);
    } else {
      out.Payload = Join(fields, 1, fields.size());
    }
    return out;
  }
  out.Payload = fields[1];
  size_t params_from = 2;
  if (withTarget) {
    if (fields.size() > 2) out.Target = fields[2];
    params_from = 3;
  }
  for (size_t i = params_from; i < fields.size(); ++i) out.Params.emplace_back(fields[i]);
  return out;
}

ParsedParams ParseParams(std::span<const std::string> params) {
  ParsedParams out;
  for (const auto& p : params) {
    if (p == "src") out.isSource = true;
    if (p == "no-resolve") out.noResolve = true;
  }
  if (out.isSource) out.noResolve = true;
  return out;
}

}  // namespace veltrane::rules::common
