// Binary rule sets come from downloads and bundles: the reader must refuse
// what is not a well-formed set, and a set it accepts must answer lookups,
// list its entries and write itself out again without touching memory
// outside its arrays. The input is tried both as a compressed file and as
// the bodies inside one.
#include "core/component/cidr/ipcidr_set.h"
#include "core/component/trie/succinct/domain_set.h"
#include "core/log/log.h"
#include "core/rules/provider/parse.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace veltrane;

namespace {

void Probe(const trie::succinct::DomainSet& s) {
  for (const char* n : {"example.com", "a.b.example.com", "", ".", "x", "ÄBC.example", "*.*", "a..b", "+.x"}) {
    (void)s.Has(n);
  }
  int n = 0;
  s.Foreach([&](const std::string& p) {
    (void)s.Has(p);
    return ++n < 1000;
  });
  std::vector<uint8_t> out;
  s.WriteBin(out);
  std::span<const uint8_t> again(out);
  if (!trie::succinct::ReadDomainSetBin(again)) __builtin_trap();
}

void Probe(const cidr::IpCidrSet& s) {
  for (const char* ip : {"10.0.0.1", "::1", "::ffff:10.0.0.1", "255.255.255.255", "ffff::"}) {
    (void)s.IsContain(*netip::IPAddr::Parse(ip));
  }
  int n = 0;
  s.Foreach([&](const netip::Prefix&) { return ++n < 1000; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::LogLevel::kSilent), true);
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  for (auto behavior : {constant::provider::RuleBehavior::kDomain, constant::provider::RuleBehavior::kIPCIDR}) {
    auto s = rules::provider::rulesParse(in, rules::provider::NewStrategy(behavior, nullptr),
                                         constant::provider::RuleFormat::kMrsRule);
    if (!s) continue;
    auto* mrs = dynamic_cast<rules::provider::MrsRuleStrategy*>(s->get());
    mrs->DumpMrs([](const std::string&) { return true; });
  }
  std::span<const uint8_t> body = in;
  if (auto d = trie::succinct::ReadDomainSetBin(body)) Probe(**d);
  body = in;
  if (auto c = cidr::ReadIpCidrSet(body)) Probe(**c);
  return 0;
}
