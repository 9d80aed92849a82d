// Rule lines from configurations and downloaded rule sets: cutting, building
// and matching must never crash, whatever the line.
#include "core/rules/parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace veltrane;

namespace {

void MatchAll(const constant::RulePtr& rule) {
  constant::Metadata records[3];
  records[0].Host = "a.example.com";
  records[0].DstIP = netip::IPAddr::V4(10, 0, 0, 1);
  records[0].DstPort = 443;
  records[1].NetWork = constant::NetWork::kUDP;
  records[1].SniffHost = std::string(300, 'a') + ".example";
  records[1].SrcIP = *netip::IPAddr::Parse("2001:db8::1");
  records[1].Process = "App.exe";
  records[1].ProcessPath = "C:\\Program Files\\App.exe";
  records[2].Type = constant::Type::kSocks5;
  records[2].InName = "in";
  records[2].DSCP = 46;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [] {};
  helper.FindProcess = [] {};
  helper.CheckPassRule = [](std::string_view adapter) { return adapter.size() % 2 == 0; };
  for (auto& m : records) (void)rule->Match(m, helper);
  (void)rule->Payload();
  (void)rule->ProviderNames();
  (void)rule->Adapter();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  bool withTarget = data[0] & 1;
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  rules::common::RulePayload cut = rules::common::ParseRulePayload(line, withTarget);
  static const std::vector<constant::RulePtr> kSet = {
      *rules::ParseRule("DOMAIN-SUFFIX", "example.com", "PASS-RULE", {}, nullptr),
      *rules::ParseRule("NETWORK", "udp", "ab", {}, nullptr),
      *rules::ParseRule("MATCH", "", "PROXY", {}, nullptr),
  };
  // Whatever set a SUB-RULE names exists, so its matching runs too. The set
  // holds no SUB-RULE: the loader refuses cycles before anything matches.
  auto table = std::make_shared<rules::common::SubRules>();
  (*table)[cut.Target] = kSet;
  auto rule = rules::ParseRule(cut.Type, cut.Payload, cut.Target, cut.Params, table);
  if (!rule) return 0;
  MatchAll(*rule);
  return 0;
}
