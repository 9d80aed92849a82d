#include "core/rules/common/port.h"

namespace veltrane::rules::common {

RuleMatch Port::Match(Metadata& metadata, const RuleMatchHelper&) {
  uint16_t port = 0;
  switch (ruleType_) {
    case constant::RuleType::kSrcPort:
      port = metadata.SrcPort;
      break;
    case constant::RuleType::kInPort:
      port = metadata.InPort;
      break;
    case constant::RuleType::kDstPort:
      port = metadata.DstPort;
      break;
    default:
      return {};
  }
  return Answer(portRanges_.Check(port), adapter_);
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType ruleType) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) {
    return Error::WithCause(fmt::format("{}, {}", ErrPayload.Message(), ranges.error().Message()),
                            Error::Join({ErrPayload, ranges.error()}));
  }
  // An empty list would admit every port; a port rule must name some.
  if (ranges->empty()) return ErrPayload;
  return std::make_shared<Port>(std::string(adapter), std::string(port), ruleType, std::move(*ranges));
}

RuleMatch DSCP::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(ranges_.Check(metadata.DSCP), adapter_);
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter) {
  // Read wide so that a value above 63 is refused as out of range whatever
  // its size, instead of as a parse error of the 8-bit reader.
  auto wide = utils::NewUnsignedRanges<uint64_t>(payload);
  if (!wide) return Error::Wrap("parse DSCP rule fail", wide.error());
  std::vector<utils::Range<uint8_t>> ranges;
  ranges.reserve(wide->size());
  for (const auto& r : wide->Items()) {
    if (r.end > 63) return Error::New("DSCP couldn't be negative or exceed 63");
    ranges.push_back(utils::Range<uint8_t>{static_cast<uint8_t>(r.start), static_cast<uint8_t>(r.end)});
  }
  return std::make_shared<DSCP>(utils::IntRanges<uint8_t>(std::move(ranges)), std::string(payload),
                                std::string(adapter));
}

}  // namespace veltrane::rules::common
