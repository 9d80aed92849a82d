#include "core/rules/common/misc.h"

#include "core/rules/common/text.h"

namespace veltrane::rules::common {

RuleMatch NetworkType::Match(Metadata& metadata, const RuleMatchHelper&) {
  return Answer(metadata.NetWork == network_, adapter_);
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload, std::string_view adapter) {
  std::string upper = ToUpper(payload);
  constant::NetWork network;
  if (upper == "TCP") {
    network = constant::NetWork::kTCP;
  } else if (upper == "UDP") {
    network = constant::NetWork::kUDP;
  } else {
    return Error::New("unsupported network type, only TCP/UDP");
  }
  return std::make_shared<NetworkType>(network, std::string(adapter));
}

std::shared_ptr<MatchAll> NewMatch(std::string_view adapter) { return std::make_shared<MatchAll>(std::string(adapter)); }

Result<RulePtr> NewUid(std::string_view, std::string_view) {
  return Error::New("uid rule not support this platform");
}

}  // namespace veltrane::rules::common
