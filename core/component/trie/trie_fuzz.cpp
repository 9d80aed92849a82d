// Names from outside (sniffed hosts, DNS questions) go through validation
// and search; patterns from configuration through Insert. Both must hold on
// any bytes, and a name found must validate.
#include "core/component/trie/domain_trie.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltrane::trie::DomainTrie;
  static DomainTrie<int>* trie = [] {
    auto* t = new DomainTrie<int>();
    for (const char* p : {"example.com", "+.example.org", ".example.net", "*.example.edu", "a.*.test", "*", "+.x"}) {
      (void)t->Insert(p, 1);
    }
    t->Optimize();
    return t;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto labels = veltrane::trie::ValidAndSplitDomain(in);
  if (trie->Search(in) && !labels) __builtin_trap();
  // A lookup cuts names exactly as validation does.
  veltrane::trie::LookupLabels lookup;
  if (lookup.Split(in) != static_cast<bool>(labels)) __builtin_trap();
  if (labels && !std::equal(labels->begin(), labels->end(), lookup.Labels().begin(), lookup.Labels().end()))
    __builtin_trap();

  // The input as a pattern of its own, then searched for.
  DomainTrie<int> own;
  if (!own.Insert(in, 2) && in.substr(0, 2) != "+." && in[0] != '.' && !own.Search(in)) {
    // A plain pattern (no wildcard label) always finds itself.
    if (in.find('*') == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
